#pragma once
// The desktop's Services: message boxes, the error display, sound, the table view and the
// progress window of long scans.
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fu/host/services.h"
#include "fu/sound/player.h"

class QLabel;
class QProgressBar;

namespace fu::qt {

// A message box that stands centred on its parent window. (A QMessageBox is centred before it
// shows, then sizes itself to its text, keeping its top left corner.)
class MessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* e) override;
};

class DesktopServices : public Services {
 public:
  // `player` may be null (silence). Dialogs are parented to the window set with set_window().
  explicit DesktopServices(std::unique_ptr<sound::Player> player,
                           std::chrono::milliseconds progress_delay = std::chrono::milliseconds(500));
  ~DesktopServices() override;
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  void set_window(QWidget* window) { window_ = window; }
  // The progress window's title for the gesture under way ("dates.dbf - Date from String
  // (mmddyy)"; "fmtutil" when none is set), and the part of the form window (in its own
  // coordinates) that the progress window stands clear of: the pickers.
  void set_progress_title(const QString& title) { progress_title_ = title; }
  void set_progress_clear_of(const QRect& area) { clear_of_ = area; }

  // A modal information box. From the second time the same message (title and text) is shown
  // during one gesture, the box also offers "Stop" (the scan under way stops at its next record,
  // as the progress window's Stop does) and "Don't show again" (the same message is not shown
  // again in that gesture; how many were not shown is said once, before the next other modal
  // window or when the gesture ends).
  void msg_info(std::string_view title, std::string_view text) override;
  void error_show(std::string_view text) override;
  void beep() override;
  void sound(int hz, int ms) override;
  void play_cue(const std::filesystem::path& path) override;
  void show_table(std::string_view name, TableStore& table) override;
  void show_changed_table(std::string_view name, TableStore& table, std::string_view changed_field) override;
  // The first call of a scan starts its clock; once the scan has run `progress_delay`, a window
  // below the form's pickers shows the count with a Stop button. Until then events other than
  // user input are processed (the form repaints); while the window shows, all events are, and
  // the form window takes no input, only its close button. False once Stop was pressed.
  [[nodiscard]] bool shows_progress() const override { return true; }
  [[nodiscard]] bool shows_rows_before_count() const override { return true; }
  bool progress(uint64_t done, uint64_t total) override;

  // Ends the progress of the current scan (its window closes). The window calls this when a
  // gesture has been handled; every modal service calls it first.
  void end_progress();
  // The gesture has been handled: says how many messages were not shown, and forgets which
  // messages were shown and which are hidden. The window calls this after each gesture.
  void end_gesture();
  // Whether a scan is under way (it has reported progress at least once).
  [[nodiscard]] bool scanning() const { return scan_.has_value(); }
  // Asks the scan under way to stop at its next record, as the progress window's Stop does.
  void request_stop() { stop_pending_ = true; }
  // The progress window while it shows, else null.
  [[nodiscard]] QDialog* progress_window() const { return progress_window_.data(); }

 private:
  struct Scan {
    std::chrono::steady_clock::time_point start;
    uint64_t last_done = 0;
  };
  void show_progress_window(const QString& text);
  void place_progress_window(QWidget& w) const;
  void report_hidden();
  struct Repeat {
    int shown = 0;
    bool hidden = false;
    uint64_t not_shown = 0;
  };

  std::unique_ptr<sound::Player> player_;
  std::chrono::milliseconds progress_delay_;
  QPointer<QWidget> window_;
  std::optional<Scan> scan_;
  QPointer<QDialog> progress_window_;
  // Keeps input from the form window while the progress window shows.
  std::unique_ptr<QObject> input_block_;
  QString progress_title_;
  QRect clear_of_;
  QLabel* progress_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  bool stop_requested_ = false;
  // Keyed by title and text; the messages of the gesture under way.
  std::map<std::pair<std::string, std::string>, Repeat> repeats_;
};

}  // namespace fu::qt
