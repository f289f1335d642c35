#include "fu/qt/services.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <optional>

#include "fu/qt/table_view.h"

namespace fu::qt {
namespace {

QString from_utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

void message(QWidget* parent, QMessageBox::Icon icon, std::string_view title, std::string_view text) {
  MessageBox box(icon, from_utf8(title), from_utf8(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // the handlers' texts are shown as they are, never as markup
  box.exec();
  // Back to the form window: not every window manager gives it back after a modal window.
  if (parent) parent->activateWindow();
}

// While the progress window shows, the form window takes no input: no gesture, no shortcut, no
// context menu. Its close button still reaches it (a close request is no input event), and asks
// whether to stop the scan. A modal progress window would do the first, but Qt drops the close
// request of a window that a modal window blocks.
class InputBlock : public QObject {
 public:
  explicit InputBlock(QWidget* window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (!window_ || !is_input(e->type())) return false;
    const auto* widget = qobject_cast<QWidget*>(watched);
    if ((widget && widget->window() == window_) || watched == window_->windowHandle()) {
      e->accept();  // a ShortcutOverride accepted: the key would be the widget's, no shortcut fires
      return true;
    }
    return false;
  }

 private:
  static bool is_input(QEvent::Type t) {
    switch (t) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::ContextMenu:
      case QEvent::InputMethod:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletMove:
      case QEvent::TabletRelease:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
        return true;
      default:
        return false;
    }
  }
  QPointer<QWidget> window_;
};

}  // namespace

void MessageBox::showEvent(QShowEvent* e) {
  QMessageBox::showEvent(e);
  if (QWidget* p = parentWidget(); p && p->isVisible()) {
    QRect r = frameGeometry();
    r.moveCenter(p->window()->frameGeometry().center());
    move(r.topLeft());
  }
}

DesktopServices::DesktopServices(std::unique_ptr<sound::Player> player, std::chrono::milliseconds progress_delay)
    : player_(std::move(player)), progress_delay_(progress_delay) {}

DesktopServices::~DesktopServices() { end_progress(); }

void DesktopServices::msg_info(std::string_view title, std::string_view text) {
  // The entry is written again after the box closes, so it must outlive the modal loop.
  Repeat& r = repeats_[{std::string(title), std::string(text)}];
  if (r.hidden) {
    ++r.not_shown;  // the progress window, if it shows, stays
    return;
  }
  end_progress();
  report_hidden();
  if (++r.shown < 2) {
    message(window_, QMessageBox::Information, title, text);
    return;
  }
  MessageBox box(QMessageBox::Information, from_utf8(title), from_utf8(text), QMessageBox::Ok, window_);
  box.setTextFormat(Qt::PlainText);
  QPushButton* stop = box.addButton("Stop", QMessageBox::RejectRole);
  QPushButton* hide = box.addButton("Don't show again", QMessageBox::ActionRole);
  stop->setObjectName("stop_scan");
  hide->setObjectName("dont_show_again");
  box.setDefaultButton(QMessageBox::Ok);
  // Escape and the close button count as OK; otherwise Qt would take Stop, the one button with
  // RejectRole, as the escape button.
  box.setEscapeButton(box.button(QMessageBox::Ok));
  box.exec();
  if (box.clickedButton() == stop) {
    request_stop();
  } else if (box.clickedButton() == hide) {
    r.hidden = true;
  }
  if (window_) window_->activateWindow();
}

void DesktopServices::error_show(std::string_view text) {
  end_progress();
  report_hidden();
  message(window_, QMessageBox::Warning, "fmtutil", text);
}

void DesktopServices::report_hidden() {
  for (auto& [key, r] : repeats_) {
    if (r.not_shown == 0) continue;
    const uint64_t n = r.not_shown;
    // Zeroed before the box opens, so a call that comes back here from the box's event loop does
    // not report the same count twice.
    r.not_shown = 0;
    message(window_, QMessageBox::Information, key.first,
            "The message \"" + key.first + "\" was not shown " + std::to_string(n) +
                (n == 1 ? " more time." : " more times."));
  }
}

void DesktopServices::end_gesture() {
  end_progress();
  report_hidden();
  repeats_.clear();
  stop_pending_ = false;
  progress_title_.clear();
}

void DesktopServices::beep() {
  if (player_) player_->beep();
}

void DesktopServices::sound(int hz, int ms) {
  if (player_) player_->tone(hz, ms);
}

void DesktopServices::play_cue(const std::filesystem::path& path) {
  if (player_) player_->play_cue(path);
}

void DesktopServices::show_table(std::string_view name, TableStore& table) { show_changed_table(name, table, {}); }

void DesktopServices::show_changed_table(std::string_view name, TableStore& table, std::string_view changed_field) {
  end_progress();
  report_hidden();
  // A count still being taken arrives while the dialog shows its first rows; one that fails
  // then closes it, and the host says why (TableView::wait).
  std::optional<uint64_t> records;
  if (table.record_count_ready()) {
    const Result<uint64_t> n = table.record_count();
    if (!n) return error_show(n.status().message());
    records = *n;
  }
  TableDialog dialog(name, table, records, window_, changed_field);
  dialog.exec();
  if (window_) window_->activateWindow();
}

void DesktopServices::show_progress_window(const QString& text) {
  auto* w = new QDialog(window_);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(progress_title_.isEmpty() ? QString("fmtutil") : progress_title_);
  progress_label_ = new QLabel(w);
  progress_bar_ = new QProgressBar(w);
  auto* stop = new QPushButton("Stop", w);
  stop->setObjectName("stop");
  auto* layout = new QVBoxLayout(w);
  layout->addWidget(progress_label_);
  layout->addWidget(progress_bar_);
  layout->addWidget(stop, 0, Qt::AlignRight);
  // Stop, Escape and the window's close button all ask the work to stop.
  QObject::connect(stop, &QPushButton::clicked, w, [this] { stop_requested_ = true; });
  QObject::connect(w, &QDialog::rejected, w, [this] { stop_requested_ = true; });
  w->setMinimumWidth(320);
  progress_window_ = w;
  progress_label_->setText(text);  // before the window takes its size
  place_progress_window(*w);
  input_block_ = std::make_unique<InputBlock>(window_);
  w->show();
  w->activateWindow();
}

// Below the pickers, centred under them; where the screen has no room there, above them; else
// as low as the screen allows.
void DesktopServices::place_progress_window(QWidget& w) const {
  if (!window_ || !window_->isVisible()) return;
  w.adjustSize();
  const QRect area = clear_of_.isValid() ? clear_of_ : window_->rect();
  const QRect pickers(window_->mapToGlobal(area.topLeft()), area.size());
  // The window manager's frame around the window (the form window's, as an estimate before the
  // progress window has one of its own).
  const QMargins frame(window_->geometry().left() - window_->frameGeometry().left(),
                       window_->geometry().top() - window_->frameGeometry().top(),
                       window_->frameGeometry().right() - window_->geometry().right(),
                       window_->frameGeometry().bottom() - window_->geometry().bottom());
  const QSize outer = w.size().grownBy(frame);
  constexpr int kGap = 8;
  const QScreen* screen = window_->screen();
  const QRect room = screen ? screen->availableGeometry() : QRect();
  QRect r(QPoint(pickers.center().x() - outer.width() / 2, pickers.bottom() + 1 + kGap), outer);
  if (room.isValid()) {
    if (r.bottom() > room.bottom() && pickers.top() - kGap - outer.height() >= room.top())
      r.moveBottom(pickers.top() - 1 - kGap);
    r.moveBottom(std::min(r.bottom(), room.bottom()));
    r.moveLeft(std::clamp(r.left(), room.left(), std::max(room.left(), room.right() + 1 - r.width())));
  }
  w.move(r.topLeft());  // a window's position is that of its frame
}

bool DesktopServices::progress(uint64_t done, uint64_t total) {
  if (stop_pending_) {  // Stop in a message shown during the scan
    stop_pending_ = false;
    end_progress();
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!scan_ || done <= scan_->last_done) {
    // A new scan (a count that does not go on from the last one).
    end_progress();
    scan_ = Scan{now, 0};
  }
  scan_->last_done = done;
  if (!progress_window_ && now - scan_->start < progress_delay_) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return true;
  }
  const QString text = QString("%1 of %2 records").arg(grouped(done), grouped(total));
  if (!progress_window_) show_progress_window(text);
  const int percent = total == 0 ? 0 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
  progress_label_->setText(text);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(percent);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (stop_requested_) {
    end_progress();
    return false;
  }
  return true;
}

void DesktopServices::end_progress() {
  scan_.reset();
  stop_requested_ = false;
  input_block_.reset();
  if (progress_window_) {
    QDialog* w = progress_window_.data();
    progress_window_ = nullptr;
    progress_label_ = nullptr;
    progress_bar_ = nullptr;
    w->disconnect();
    w->hide();
    w->deleteLater();
    if (window_) window_->activateWindow();  // it was the active window
  }
}

}  // namespace fu::qt
