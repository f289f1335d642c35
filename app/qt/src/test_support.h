#pragma once
// What the Qt tests share: working directories with tables, a whole desktop session on one
// form, and a watcher that answers the modal windows the form opens.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fu/core/session.h"
#include "fu/qt/form_window.h"
#include "fu/qt/services.h"
#include "fu/qt/table_view.h"

namespace fu::qt::testing {

// A fresh directory under the build tree, holding the tables of `sets` (make_tables.py).
std::filesystem::path work_dir(const std::string& name, const std::vector<std::string>& sets);

// The modal windows seen, in order: `message "TITLE" "TEXT"`, `error "TEXT"`, `view "NAME" N`,
// `progress "TITLE" DONE of TOTAL records`; a box answered with another button than OK adds
// ` -> BUTTON` to its line. Each is answered at once: a message closed, a view closed, a progress window
// stopped when `stop_progress` is set (else left to run).
class ModalWatcher {
 public:
  ModalWatcher();
  std::vector<std::string> seen;
  // The centre of each message box seen, in screen coordinates.
  std::vector<QPoint> centres;
  bool stop_progress = false;
  // Chooses the button that answers a message box (its object name: "stop_scan",
  // "dont_show_again", or a standard button's text such as "&Yes"); null or "" for OK.
  std::function<std::string(QMessageBox&)> answer;
  // Called with a table view before it is closed, and with the progress window when it shows.
  std::function<void(TableDialog&)> on_view;
  std::function<void(QWidget&)> on_progress;

 private:
  void poll();
  QTimer timer_;
};

// One form in its window, shown and active, on a working directory.
struct Desktop {
  Desktop(const std::string& form, const std::filesystem::path& work,
          std::chrono::milliseconds progress_delay = std::chrono::milliseconds(500), HostSettings settings = {});
  ~Desktop();
  frame::Object& object(std::string_view path) { return session->form()[path]; }
  // Opens the form (its start-up messages are answered by `modals`).
  void open();

  ModalWatcher modals;
  std::unique_ptr<core::Plugin> plugin;
  std::unique_ptr<DesktopServices> services;
  std::unique_ptr<core::Session> session;
  std::unique_ptr<FormWindow> window;
};

// Lets the window system deliver what is pending: after a modal window, the form window is
// active again once it says so.
void settle();
// A left click in the middle of w, then settle().
void click(QWidget* w);
// Chooses `text` in `picker`'s drop-down with the mouse: the arrow, then the entry.
void choose_by_mouse(Desktop& d, std::string_view picker, const QString& text);

}  // namespace fu::qt::testing
