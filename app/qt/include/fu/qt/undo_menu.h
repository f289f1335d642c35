#pragma once
// Undo on the form window: Ctrl+Z and the context menu's "Undo last conversion of TABLE" undo
// (or, as "Redo last conversion of TABLE", redo) the last conversion of the table the table
// picker names, after a confirmation that names the table, the button's caption and the time
// (undo.h does the work).
#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "fu/frame/form.h"

class QEvent;
class QWidget;

namespace fu::qt {

class DesktopServices;

class UndoMenu : public QObject {
 public:
  UndoMenu(QWidget& window, frame::Form& form, DesktopServices& services);

  // The table the picker names ("" when none is chosen).
  [[nodiscard]] std::string table() const;
  // "Undo last conversion of TABLE", or "Redo last conversion of TABLE" when the kept state is
  // an undo's (the item then redoes the conversion).
  [[nodiscard]] QString item_text() const;
  // What Ctrl+Z and the menu item do: confirm, then undo, then say what was done.
  void trigger();

  // Asks the user (title, text); true to go on. A question box unless a test replaces it.
  std::function<bool(const QString&, const QString&)> confirm;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget& window_;
  frame::Form& form_;
  DesktopServices& services_;
};

}  // namespace fu::qt
