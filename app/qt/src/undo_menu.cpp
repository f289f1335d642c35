/*
 * Offers undo and redo of a table's last conversion in the form window, by the undo key and by a
 * context menu. Both lead to trigger(), which looks up the entry, asks the user and runs it. The
 * table name is read from the form at each use, so a change of picker counts at once. One call
 * serves both directions; the entry's `redo` flag picks the wording.
 */
#include "fu/qt/undo_menu.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QWidget>

#include "fu/host/undo.h"
#include "fu/qt/services.h"

namespace fu::qt {
namespace {

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr const char* kTitle = "Undo last conversion";
constexpr const char* kRedoTitle = "Redo last conversion";

}  // namespace

// The window is the QObject parent and deletes this object; the form and services are held by
// reference and must outlive its use. Build it after the window's line edits, as only those
// present now get the event filter.
UndoMenu::UndoMenu(QWidget& window, frame::Form& form, DesktopServices& services)
    : QObject(&window), window_(window), form_(form), services_(services) {
  // Kept as a replaceable function, so the question can be answered without a box. No is the
  // default button, so Enter alone changes nothing.
  confirm = [this](const QString& title, const QString& text) {
    return QMessageBox::question(&window_, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  };
  auto* shortcut = new QShortcut(QKeySequence::Undo, &window_);
  shortcut->setContext(Qt::WindowShortcut);
  // A picker's edit line would take Ctrl+Z as its own undo of typing, which the form model (that
  // holds the picker's text) knows nothing of: the window's shortcut has it instead.
  for (QLineEdit* edit : window_.findChildren<QLineEdit*>()) edit->installEventFilter(this);
  QObject::connect(shortcut, &QShortcut::activated, this, [this] { trigger(); });
  window_.setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(&window_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(&window_);
    QAction* item = menu.addAction(item_text());
    item->setShortcut(QKeySequence::Undo);
    item->setEnabled(!table().empty());
    // exec() returns null when the menu is dismissed, which matches no item.
    if (menu.exec(window_.mapToGlobal(at)) == item) trigger();
  });
}

// Qt offers a key to the focused widget as ShortcutOverride before it tries shortcuts. Ignoring
// the event and returning true keeps the line edit from accepting it, so the key goes on to the
// window's shortcut.
bool UndoMenu::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(e)->matches(QKeySequence::Undo)) {
    e->ignore();
    return true;
  }
  return QObject::eventFilter(watched, e);
}

std::string UndoMenu::table() const {
  const frame::Object* picker = form_.find("tablelistbox");
  return picker ? picker->shown() : std::string();
}

// With "a.db" shown this gives "Undo last conversion of a.db". A table that can't be resolved, or
// has no entry, gets the undo wording too; trigger() then tells the reason.
QString UndoMenu::item_text() const {
  const std::string t = table();
  if (t.empty()) return kTitle;
  auto ref = form_.host().resolve_table(t);
  auto entry = ref ? undo::find(*ref, form_.host().undo_settings(), t) : Result<undo::Entry>(ref.status());
  return QString(entry && entry->redo ? kRedoTitle : kTitle) + " of " + from_utf8(t);
}

void UndoMenu::trigger() {
  const std::string name = table();
  if (name.empty()) {
    services_.msg_info(kTitle, "Choose the table whose last conversion you wish to undo.");
    return;
  }
  // A table file or a server table (`:ALIAS:table`), as the table picker names it.
  auto ref = form_.host().resolve_table(name);
  if (!ref) {
    services_.error_show(ref.status().message());
    return;
  }
  const undo::Settings& settings = form_.host().undo_settings();
  // Looked up before asking, so that the question can name the conversion and its time, and a
  // table with nothing to undo gets a message instead of a question.
  auto entry = undo::find(*ref, settings, name);
  if (!entry) {
    services_.msg_info(kTitle, entry.status().message());
    return;
  }
  // The conversion by its button's caption, as the user knows it.
  const std::string what = undo::title(*entry);
  const std::string question =
      entry->redo
          ? "Redo " + what + " on table \"" + name + "\"? Its undo was made at " + undo::format_time(entry->time) + "."
          : "Undo " + what + " of " + undo::format_time(entry->time) + " on table \"" + name +
                "\"? The table goes back to what it was before that conversion.";
  const char* title = entry->redo ? kRedoTitle : kTitle;
  if (!confirm(title, from_utf8(question))) return;
  undo::Outcome o = undo::undo(*ref, settings, name);
  // Only a refusal is shown as an error; other outcomes give their message under the title used
  // for the question.
  if (o.kind == undo::Outcome::Refused)
    services_.error_show(o.message);
  else
    services_.msg_info(title, o.message);
}

}  // namespace fu::qt
