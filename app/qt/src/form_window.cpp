#include "fu/qt/form_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>

#include "fu/qt/services.h"

namespace fu::qt {
namespace {

using frame::ObjClass;
using frame::Object;

QColor to_qcolor(frame::Rgb c) { return {c.r, c.g, c.b}; }

QString from_utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Text a key press types: printable characters only, without Ctrl (AltGr's characters count).
QString typed_text(const QKeyEvent* e) {
  if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) return {};
  QString t = e->text();
  if (t.isEmpty()) return {};
  for (QChar c : t)
    if (c.category() == QChar::Other_Control) return {};
  return t;
}

// The page: the window's background; a click on it (or on the box and the labels, which let
// mouse presses through) leaves whatever object has the focus.
class PageWidget : public QWidget {
 public:
  PageWidget(FormWindow& w, QWidget* parent) : QWidget(parent), w_(w) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(kPageColor));
    setPalette(p);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) w_.leave();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) {
      w_.leave();
      return;
    }
    e->ignore();
  }

 private:
  FormWindow& w_;
};

// The box: filled with its colour, in a frame one pixel wide.
class BoxWidget : public QWidget {
 public:
  BoxWidget(QColor c, QWidget* parent) : QWidget(parent), color_(c) { setAttribute(Qt::WA_OpaquePaintEvent); }
  void set_color(QColor c) {
    color_ = c;
    repaint();  // at once: a handler may go on with a modal message in front of it
  }
  [[nodiscard]] QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), color_);
    p.setPen(Qt::black);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  QColor color_;
};

// A picker's edit line. It never edits its own text: keys and clicks become gestures, and the
// text is then set from the model.
class PickerEdit : public QLineEdit {
 public:
  PickerEdit(FormWindow& w, Object& field, QWidget* parent) : QLineEdit(parent), w_(w), field_(field) {
    setFocusPolicy(Qt::NoFocus);  // the window moves the focus, as the model says
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setDragEnabled(false);
    setAttribute(Qt::WA_InputMethodEnabled);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) w_.click_picker(field_);
  }
  void mouseDoubleClickEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent* e) override {
    const bool alt = e->modifiers() & Qt::AltModifier;
    if (e->key() == Qt::Key_Escape) {
      w_.leave();
    } else if ((alt && e->key() == Qt::Key_Down) || e->key() == Qt::Key_F4) {
      w_.click_arrow(field_);
    } else if (e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) {
      w_.clear(field_);
    } else if (e->matches(QKeySequence::Paste)) {
      w_.type(field_, QApplication::clipboard()->text().remove('\n').remove('\r'));
    } else if (e->matches(QKeySequence::Copy) || e->matches(QKeySequence::SelectAll)) {
      QLineEdit::keyPressEvent(e);
    } else if (const QString t = typed_text(e); !t.isEmpty()) {
      w_.type(field_, t);
    } else {
      e->ignore();
    }
  }
  void inputMethodEvent(QInputMethodEvent* e) override {
    if (!e->commitString().isEmpty()) w_.type(field_, e->commitString());
    e->accept();
  }

 private:
  FormWindow& w_;
  Object& field_;
};

// A picker's open drop-down. Up and Down move the highlight; Enter or a click chooses.
class DropList : public QListWidget {
 public:
  DropList(FormWindow& w, Object& field, Object& list, QWidget* parent)
      : QListWidget(parent), w_(w), field_(field), list_(list) {
    setFocusPolicy(Qt::NoFocus);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    setFrameShape(QFrame::Box);
    setAttribute(Qt::WA_InputMethodEnabled);
    hide();
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    if (QListWidgetItem* item = itemAt(e->position().toPoint())) {
      w_.choose(field_, item->text());
    }
  }
  void mouseDoubleClickEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent* e) override {
    const bool alt = e->modifiers() & Qt::AltModifier;
    switch (e->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
        if (alt) break;
        [[fallthrough]];
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
        QListWidget::keyPressEvent(e);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (QListWidgetItem* item = currentItem()) w_.choose(field_, item->text());
        return;
      default:
        break;
    }
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_F4 || (alt && e->key() == Qt::Key_Up)) {
      w_.click_picker(field_);  // closes the drop-down; the focus is back in the picker
    } else if (const QString t = typed_text(e); !t.isEmpty()) {
      w_.type(list_, t);
    } else {
      e->ignore();
    }
  }
  void inputMethodEvent(QInputMethodEvent* e) override {
    if (!e->commitString().isEmpty()) w_.type(list_, e->commitString());
    e->accept();
  }

 private:
  FormWindow& w_;
  Object& field_;
  Object& list_;
};

// A button of the form. A click does not take the keyboard focus (Tab gives it); Space and Enter
// press the button that has it.
class FormButton : public QPushButton {
 public:
  explicit FormButton(QWidget* parent) : QPushButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
      click();
      return;
    }
    QPushButton::keyPressEvent(e);
  }
};

// The frame drawn around the object that has the keyboard focus: above every other widget of
// the page, two pixels wide inside the object's edge, not taking the mouse. A caption covers
// most of its button, so the style's own focus rectangle would not show.
class FocusFrame : public QWidget {
 public:
  explicit FocusFrame(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }
  void follow(QWidget* target) {
    if (!target || !target->isVisible()) {
      hide();
      return;
    }
    setGeometry(QRect(target->mapTo(parentWidget(), QPoint(0, 0)), target->size()));
    show();
    raise();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QPen pen(QColor(0, 84, 166), 2);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
};

// A caption or label: its text in its colours, not taking the mouse.
QLabel* make_label(const Object& o, Qt::Alignment align, QWidget* parent) {
  auto* l = new QLabel(from_utf8(o.row().text), parent);
  l->setAlignment(align);
  l->setAttribute(Qt::WA_TransparentForMouseEvents, o.container() && o.container()->cls() == ObjClass::Button);
  l->setFocusPolicy(Qt::NoFocus);
  l->setTextFormat(Qt::PlainText);
  // Its own roles: inside a button a label would take the button's ButtonText and Button.
  l->setForegroundRole(QPalette::WindowText);
  l->setBackgroundRole(QPalette::Window);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, to_qcolor(o.row().text_color));
  if (o.row().background) {
    l->setAutoFillBackground(true);
    p.setColor(QPalette::Window, to_qcolor(*o.row().background));
  }
  l->setPalette(p);
  return l;
}

// A button's caption, else its name.
QString caption_of(const Object& button) {
  return from_utf8(button.caption().empty() ? std::string_view(button.name()) : button.caption());
}

bool reading_order(const Object* a, const Object* b) {
  const TwipRect ra = absolute_twips(*a), rb = absolute_twips(*b);
  return std::pair(ra.x, ra.y) < std::pair(rb.x, rb.y);
}

}  // namespace

FormWindow::FormWindow(frame::Form& form, DesktopServices& services, QWidget* parent)
    : QWidget(parent), form_(form), services_(services) {
  dpi_ = Dpi{static_cast<double>(logicalDpiX()), static_cast<double>(logicalDpiY())};
  const Object& root = form_.root();
  setWindowTitle(root.row().text.empty() ? QString("Utility Form") : from_utf8(root.row().text));
  setFixedSize(pixels(root).size());
  build();
  form_.set_observer(this);
  sync();
  QRect pickers;
  for (const Picker& p : pickers_) pickers |= QRect(p.edit->mapTo(this, QPoint(0, 0)), p.edit->size());
  services_.set_progress_clear_of(pickers);
}

FormWindow::~FormWindow() {
  if (form_.observer() == this) form_.set_observer(nullptr);
}

QRect FormWindow::pixels(const Object& o) const { return to_pixels(absolute_twips(o), dpi_); }

void FormWindow::build() {
  Object* page = form_.page();
  page_ = new PageWidget(*this, this);
  page_->setGeometry(pixels(*page));
  widgets_[&form_.root()] = this;
  widgets_[page] = page_;
  std::vector<Object*> buttons, fields;
  // Boxes first, so that what they hold lies above them.
  for (const auto& up : form_.objects())
    if (up->cls() == ObjClass::Box) {
      auto* b = new BoxWidget(to_qcolor(up->color()), page_);
      b->setGeometry(pixels(*up));
      widgets_[up.get()] = b;
      if (!box_) box_ = b;
    }
  for (const auto& up : form_.objects()) {
    Object& o = *up;
    switch (o.cls()) {
      case ObjClass::Button: {
        auto* b = new FormButton(page_);
        b->setGeometry(pixels(o));
        connect(b, &QPushButton::clicked, this, [this, &o] { press(o); });
        widgets_[&o] = b;
        buttons.push_back(&o);
        break;
      }
      case ObjClass::Field: {
        Picker p;
        p.field = &o;
        p.list = o.list();
        auto* edit = new PickerEdit(*this, o, page_);
        edit->setGeometry(pixels(o));
        QPalette pal = edit->palette();
        pal.setColor(QPalette::Base, to_qcolor(o.color()));
        edit->setPalette(pal);
        p.edit = edit;
        widgets_[&o] = edit;
        if (p.list) {
          auto* arrow = new QToolButton(edit);
          arrow->setArrowType(Qt::DownArrow);
          arrow->setFocusPolicy(Qt::NoFocus);
          arrow->setAccessibleName("Open the list");
          arrow->setGeometry(pixels(*p.list).translated(-pixels(o).topLeft()));
          edit->setTextMargins(0, 0, edit->width() - arrow->x(), 0);
          connect(arrow, &QToolButton::clicked, this, [this, &o] { click_arrow(o); });
          p.arrow = arrow;
          widgets_[p.list] = arrow;
          p.popup = new DropList(*this, o, *p.list, page_);
        }
        pickers_.push_back(p);
        fields.push_back(&o);
        break;
      }
      default:
        break;
    }
  }
  // Texts last: a caption lies on its button, a label on the page above the box.
  for (const auto& up : form_.objects()) {
    Object& o = *up;
    if (o.cls() != ObjClass::Text) continue;
    Object* c = o.container();
    const bool caption = c && c->cls() == ObjClass::Button;
    QWidget* parent = caption ? widgets_.at(c) : page_;
    QLabel* l = make_label(o, caption ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter), parent);
    QRect r = pixels(o);
    if (caption) {
      r.translate(-pixels(*c).topLeft());
      // A caption is as large as its text: where the font in use sets the text wider or taller
      // than the table's rectangle, the caption grows about the same centre, within its button.
      const QSize text = l->sizeHint();
      const QPoint centre = r.center();
      r.setWidth(std::max(r.width(), text.width()));
      r.setHeight(std::max(r.height(), text.height()));
      r.moveCenter(centre);
      r = r.intersected(QRect(QPoint(0, 0), widgets_.at(c)->size()));
    }
    l->setGeometry(r);
    widgets_[&o] = l;
  }
  for (Picker& p : pickers_)
    if (p.popup) p.popup->raise();
  describe();
  focus_frame_ = new FocusFrame(page_);
  focus_frame_->setObjectName("focus_frame");
  std::stable_sort(fields.begin(), fields.end(), reading_order);
  std::stable_sort(buttons.begin(), buttons.end(), reading_order);
  tab_order_ = fields;
  tab_order_.insert(tab_order_.end(), buttons.begin(), buttons.end());
}

// What a screen reader says: a button by its caption, a picker by the label above it.
void FormWindow::describe() {
  for (const auto& up : form_.objects()) {
    const Object& o = *up;
    if (o.cls() != ObjClass::Text || !o.container() || o.container()->cls() != ObjClass::Button) continue;
    QWidget* b = widget_of(*o.container());
    const QString caption = from_utf8(o.row().text);
    b->setAccessibleName(caption);
    b->setAccessibleDescription(caption + " (Space or Enter presses it)");
    b->setToolTip(caption);
  }
  for (Picker& p : pickers_) {
    // The label of a picker: the nearest text that ends above it and overlaps it across.
    const TwipRect f = absolute_twips(*p.field);
    const Object* label = nullptr;
    int gap = 0;
    for (const auto& up : form_.objects()) {
      const Object& t = *up;
      if (t.cls() != ObjClass::Text || (t.container() && t.container()->cls() == ObjClass::Button)) continue;
      const TwipRect r = absolute_twips(t);
      const int below = f.y - (r.y + r.height);
      if (below < 0 || r.x >= f.x + f.width || r.x + r.width <= f.x) continue;
      if (!label || below < gap) label = &t, gap = below;
    }
    const QString name = label ? from_utf8(label->row().text) : from_utf8(p.field->name());
    p.edit->setAccessibleName(name);
    p.edit->setAccessibleDescription(name + " Type to choose, or open the list with Alt+Down.");
    if (p.popup) {
      p.popup->setAccessibleName(name);
      p.popup->setAccessibleDescription("The entries to choose from; Enter chooses, Escape closes the list.");
    }
  }
}

QWidget* FormWindow::widget_of(const Object& o) const {
  auto it = widgets_.find(&o);
  return it == widgets_.end() ? nullptr : it->second;
}

QWidget* FormWindow::widget_of(std::string_view name_or_path) const {
  Object* o = form_.find(name_or_path);
  return o ? widget_of(*o) : nullptr;
}

FormWindow::Picker* FormWindow::picker_for(const Object* o) {
  for (Picker& p : pickers_)
    if (p.field == o || p.list == o) return &p;
  return nullptr;
}

const FormWindow::Picker* FormWindow::picker_for(const Object* o) const {
  for (const Picker& p : pickers_)
    if (p.field == o || p.list == o) return &p;
  return nullptr;
}

QLineEdit* FormWindow::edit_of(const Object& field) const {
  const Picker* p = picker_for(&field);
  return p ? p->edit : nullptr;
}

QAbstractButton* FormWindow::arrow_of(const Object& field) const {
  const Picker* p = picker_for(&field);
  return p ? p->arrow : nullptr;
}

QListWidget* FormWindow::dropdown_of(const Object& field) const {
  const Picker* p = picker_for(&field);
  return p ? p->popup : nullptr;
}

QColor FormWindow::box_color_shown() const { return box_ ? static_cast<BoxWidget*>(box_)->color() : QColor(); }

// ---- Gestures ----

// Runs one gesture on the model, then shows the model's state. A gesture that arrives while
// another is still being handled (behind its modal message) is not taken.
template <class F>
void FormWindow::gesture(F&& f) {
  if (busy_ || form_.is_closed()) return;
  busy_ = true;
  f();
  services_.end_gesture();
  busy_ = false;
  sync();
  if (close_when_done_) close_after_stop();
}

// The user asked, during a scan, to stop it and close the form: the scan has stopped.
void FormWindow::close_after_stop() {
  close_when_done_ = false;
  if (!form_.is_closed()) gesture([&] { form_.close(); });
}

void FormWindow::open_form() {
  gesture([&] { form_.open(); });
}

void FormWindow::open_when_placed() {
  open_pending_ = true;
  if (QWindow* w = windowHandle(); isVisible() && w && w->isExposed()) {
    QTimer::singleShot(0, this, [this] { open_now(); });
  } else {
    winId();  // creates the native window, so that its expose can be watched
    windowHandle()->installEventFilter(this);
  }
}

void FormWindow::open_now() {
  if (!open_pending_) return;
  open_pending_ = false;
  open_form();
}

bool FormWindow::eventFilter(QObject* watched, QEvent* e) {
  if (open_pending_ && watched == windowHandle() && e->type() == QEvent::Expose && windowHandle()->isExposed()) {
    windowHandle()->removeEventFilter(this);
    // After the events that are already queued: the window manager's placement comes with the
    // first expose, and a message box centres on the window where it then stands.
    QTimer::singleShot(0, this, [this] { open_now(); });
  }
  return QWidget::eventFilter(watched, e);
}

void FormWindow::click_picker(Object& field) {
  gesture([&] { form_.focus_into(field); });
}

void FormWindow::click_arrow(Object& field) {
  gesture([&] {
    if (form_.focus() && form_.focus() == field.list()) {
      form_.focus_into(field);  // a second click closes the drop-down
    } else {
      form_.drop(field);
    }
  });
}

void FormWindow::choose(Object& field, const QString& text) {
  const std::string t = text.toStdString();
  gesture([&] { form_.choose(field, t); });
}

void FormWindow::type(Object& target, const QString& text) {
  const std::string t = text.toStdString();
  gesture([&] { form_.type(target, t); });
}

void FormWindow::clear(Object& field) {
  gesture([&] { form_.clear(field); });
}

void FormWindow::leave() {
  gesture([&] {
    keyboard_button_ = nullptr;
    form_.leave();
  });
}

void FormWindow::press(Object& button) {
  gesture([&] {
    // The progress window of a long conversion names the table and the button.
    const frame::Object* table = form_.find("tablelistbox");
    const QString caption = caption_of(button);
    services_.set_progress_title(table && !table->shown().empty() ? from_utf8(table->shown()) + " - " + caption
                                                                  : caption);
    form_.press(button);
  });
}

bool FormWindow::focusNextPrevChild(bool next) {
  if (tab_order_.empty() || busy_ || form_.is_closed()) return true;
  const auto n = static_cast<int>(tab_order_.size());
  int current = -1;
  Object* f = form_.focus();
  if (f && f->is_list()) f = f->container();
  for (int i = 0; i < n; ++i)
    if ((f && tab_order_[i] == f) || (!f && keyboard_button_ && widget_of(*tab_order_[i]) == keyboard_button_))
      current = i;
  // A picker that refused the focus (its canArrive said no) is passed on the next Tab, so that
  // every object stays reachable whatever the form's state.
  if (tab_refused_ >= 0 && f == tab_refused_from_) current = tab_refused_;
  tab_refused_ = -1;
  const int target = next ? (current + 1) % n : (current <= 0 ? n - 1 : current - 1);
  Object& o = *tab_order_[target];
  if (o.is_picker()) {
    gesture([&] { form_.focus_into(o); });
    Object* now = form_.focus();
    if (now && now->is_list()) now = now->container();
    if (now != &o && !form_.is_closed()) {
      tab_refused_ = target;
      tab_refused_from_ = now;
    }
  } else {
    gesture([&] {
      form_.leave();
      // The button holds the keyboard focus unless a handler sent the focus elsewhere.
      keyboard_button_ = form_.focus() ? nullptr : static_cast<QPushButton*>(widget_of(o));
    });
  }
  return true;
}

void FormWindow::closeEvent(QCloseEvent* e) {
  if (busy_) {
    e->ignore();  // a handler is still running
    // During a scan (between its counts) the user is asked whether to stop it; the form then
    // closes once the handler has seen the stop through.
    if (services_.scanning() && !asking_stop_) {
      asking_stop_ = true;
      MessageBox ask(QMessageBox::Question, "fmtutil",
                     "A conversion is running. Stop it and close the form? The table is left exactly as it was.",
                     QMessageBox::Yes | QMessageBox::No, this);
      ask.setTextFormat(Qt::PlainText);
      ask.setDefaultButton(QMessageBox::No);
      if (ask.exec() == QMessageBox::Yes) {
        services_.request_stop();
        close_when_done_ = true;
      }
      asking_stop_ = false;
    }
    return;
  }
  if (!form_.is_closed()) gesture([&] { form_.close(); });
  e->accept();
}

// ---- What the model shows ----

void FormWindow::fill_popup(Picker& p) {
  p.list_dirty = false;
  QListWidget* w = p.popup;
  const auto& entries = p.list->entries();
  w->clear();
  for (const std::string& e : entries) w->addItem(from_utf8(e));
  if (p.list->selection() >= 1) w->setCurrentRow(p.list->selection() - 1);
}

void FormWindow::place_popup(Picker& p) {
  const QRect field = p.edit->geometry();
  const int count = std::clamp(p.popup->count(), 1, 8);
  const int row = p.popup->count() > 0 ? std::max(p.popup->sizeHintForRow(0), 1) : fontMetrics().height() + 2;
  const int height = count * row + 2 * p.popup->frameWidth();
  QRect r(field.left(), field.bottom() + 1, field.width(), height);
  if (r.bottom() > page_->height() && field.top() - height >= 0) r.moveBottom(field.top() - 1);
  p.popup->setGeometry(r);
}

void FormWindow::follow_focus() {
  Object* f = form_.focus();
  QWidget* target = page_;
  if (f) {
    keyboard_button_ = nullptr;
    if (Picker* p = picker_for(f)) target = f->is_list() && p->popup ? static_cast<QWidget*>(p->popup) : p->edit;
  } else if (keyboard_button_) {
    target = keyboard_button_;
  }
  if (QApplication::focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
  static_cast<FocusFrame*>(focus_frame_)->follow(target == page_ ? nullptr : target);
}

void FormWindow::sync() {
  for (Picker& p : pickers_) {
    const QString shown = from_utf8(p.field->shown());
    if (p.edit->text() != shown) p.edit->setText(shown);
    if (!p.popup) continue;
    const bool open = form_.focus() == p.list;
    if (open && p.list_dirty) fill_popup(p);
    if (open && !p.popup->isVisible()) {
      place_popup(p);
      p.popup->show();
      p.popup->raise();
    } else if (!open && p.popup->isVisible()) {
      p.popup->hide();
    }
  }
  follow_focus();
}

void FormWindow::box_color(Object& box, frame::Rgb c) {
  if (auto* w = dynamic_cast<BoxWidget*>(widget_of(box))) w->set_color(to_qcolor(c));
}

void FormWindow::focus_changed(Object* /*now*/) { sync(); }

void FormWindow::value_changed(Object& field) {
  if (Picker* p = picker_for(&field)) {
    const QString shown = from_utf8(field.shown());
    if (p->edit->text() != shown) p->edit->setText(shown);
  }
}

void FormWindow::list_changed(Object& list) {
  if (Picker* p = picker_for(&list)) {
    p->list_dirty = true;
    if (p->popup && p->popup->isVisible()) {
      fill_popup(*p);
      place_popup(*p);
    }
  }
}

void FormWindow::dropdown(Object& list, bool open) {
  Picker* p = picker_for(&list);
  if (!p || !p->popup) return;
  if (open) {
    fill_popup(*p);  // the current entry is the model's, whatever was highlighted before
    place_popup(*p);
    p->popup->show();
    p->popup->raise();
  } else {
    p->popup->hide();
  }
}

void FormWindow::closed() {
  // After the handler that closed the form has returned.
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

}  // namespace fu::qt
