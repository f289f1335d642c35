#pragma once
// The headless front end: reads a script of user gestures, one a line, runs them on the form
// and writes a transcript of what the user would see and hear.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fu/core/session.h"
#include "fu/frame/form.h"
#include "fu/host/services.h"
#include "fu/script/gestures.h"
#include "fu/sound/player.h"

namespace fu::script {

// Collects transcript lines and writes them in large pieces.
class Transcript {
 public:
  explicit Transcript(std::FILE* out) : out_(out) {}
  ~Transcript() { flush(); }
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void line(std::string_view text);
  // Whole lines, each with its '\n'.
  void lines(std::string_view text);
  void flush();

 private:
  std::FILE* out_;
  std::string buffer_;
};

// The services and the observer of the headless front end: each thing shown or heard
// becomes one transcript line; sound goes to the player as well.
class HeadlessServices : public Services, public frame::FormObserver {
 public:
  HeadlessServices(Transcript& t, std::unique_ptr<sound::Player> player, std::string hold_message = {});
  ~HeadlessServices() override;
  void set_form(frame::Form* f) { form_ = f; }

  void msg_info(std::string_view title, std::string_view text) override;
  void error_show(std::string_view text) override;
  void beep() override;
  void sound(int hz, int ms) override;
  void play_cue(const std::filesystem::path& path) override;
  void replay_cue(const std::filesystem::path& path) override;
  void show_table(std::string_view name, TableStore& table) override;

  void box_color(frame::Object& box, frame::Rgb c) override;
  void focus_changed(frame::Object* now) override;
  void closed() override;

 private:
  Transcript& t_;
  std::unique_ptr<sound::Player> player_;
  std::string hold_message_;
  // The transcript line (with its newline) of the cue played last, which replay_cue() writes
  // again: building it costs about 2,000 instructions (quote()), a copy of it a few dozen.
  std::string last_cue_line_;
  // The same for the last message: a conversion may say the same thing of many records.
  std::string last_title_, last_text_, last_message_line_;
  frame::Form* form_ = nullptr;
};

// The gestures of the script language (docs/gestures.md), one row each.
std::span<const GestureRow> gestures();

// Runs the script on the session's form (opening the form first): each line is read by
// parse_gesture and carried out at once, so that what a line prints precedes the next line's
// reading. Exit status: 0 when the script ran to its end or the form closed (the lines after
// that are not read); 2 for a line that cannot be read, names an unknown gesture or object, or
// asks what its object cannot do, with the line number and the reason on `err` ("script line N:
// WHY"; "LABEL: WHY" when a `label` is given, for gestures the user did not write as a script).
int run_script(frame::Form& form, std::FILE* script, Transcript& out, std::FILE* err, std::string_view label = {});

// The transcript line of the gesture `undo TABLE`: `undo "TABLE" undone "BUTTON"`, `... redone
// "BUTTON"` or `... refused "WHY"`.
std::string undo_line(Host& host, std::string_view table);

// The whole headless run for the command line: load, open, replay. 1 when the form cannot
// be loaded. The script is `script` when given (its errors named by `label`, see run_script),
// else the file or standard input that options.batch names.
int run_headless(const core::Options& options, std::FILE* script = nullptr, std::string_view label = {});

}  // namespace fu::script
