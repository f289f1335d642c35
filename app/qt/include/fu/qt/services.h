#pragma once
// The desktop's Services: message boxes, the error display, sound, the table view and the
// progress window of long scans.
#include <QDialog>
#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>

#include "fu/host/services.h"
#include "fu/sound/player.h"

class QLabel;
class QProgressBar;

namespace fu::qt {

class DesktopServices : public Services {
 public:
  // `player` may be null (silence). Dialogs are parented to the window set with set_window().
  explicit DesktopServices(std::unique_ptr<sound::Player> player,
                           std::chrono::milliseconds progress_delay = std::chrono::milliseconds(500));
  ~DesktopServices() override;
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  void set_window(QWidget* window) { window_ = window; }

  void msg_info(std::string_view title, std::string_view text) override;
  void error_show(std::string_view text) override;
  void beep() override;
  void sound(int hz, int ms) override;
  void play_cue(const std::filesystem::path& path) override;
  void show_table(std::string_view name, TableStore& table) override;
  // The first call of a scan starts its clock; once the scan has run `progress_delay`, an
  // application-modal window shows the count with a Stop button. Until then events other than
  // user input are processed (the form repaints); while the window shows, all events are, and
  // the modality keeps the form from taking gestures. False once Stop was pressed.
  [[nodiscard]] bool shows_progress() const override { return true; }
  bool progress(uint64_t done, uint64_t total) override;

  // Ends the progress of the current scan (its window closes). The window calls this when a
  // gesture has been handled; every modal service calls it first.
  void end_progress();
  // The progress window while it shows, else null.
  [[nodiscard]] QDialog* progress_window() const { return progress_window_.data(); }

 private:
  struct Scan {
    std::chrono::steady_clock::time_point start;
    uint64_t last_done = 0;
  };
  void show_progress_window();

  std::unique_ptr<sound::Player> player_;
  std::chrono::milliseconds progress_delay_;
  QPointer<QWidget> window_;
  std::optional<Scan> scan_;
  QPointer<QDialog> progress_window_;
  QLabel* progress_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  bool stop_requested_ = false;
};

}  // namespace fu::qt
