#pragma once
// What a front end provides to the host and the forms: messages, the error display, tones,
// sound cues and the table view. Every call is made on the one user-interface thread.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fu {

class TableStore;

class Services {
 public:
  virtual ~Services() = default;
  // A modal information box; returns when the user has closed it.
  virtual void msg_info(std::string_view title, std::string_view text) = 0;
  // The host's account of a failure, shown modally.
  virtual void error_show(std::string_view text) = 0;
  virtual void beep() = 0;
  // A tone that returns when it has sounded.
  virtual void sound(int hz, int ms) = 0;
  // Starts a cue and returns at once; a new cue stops the one still playing; a missing file
  // plays nothing. `path` is the host path (separators already converted).
  virtual void play_cue(const std::filesystem::path& path) = 0;
  // The cue of the last play_cue() or replay_cue() once more, `path` being that same path. The
  // host calls this instead of play_cue() when a cue repeats (a per-record cue: one call per
  // record), so that a front end can reuse what it made of the path the first time (the headless
  // transcript line) without looking at the path again.
  virtual void replay_cue(const std::filesystem::path& path) { play_cue(path); }
  // Shows `table` in a view titled `name`; returns when the user has closed it. The host has
  // counted the table first (TableView::open), so record_count() gives the count at once; a
  // front end that gets a failure all the same shows it as an error, never as an empty table.
  // A front end that shows_rows_before_count() may get a table whose count is still being taken
  // (record_count_ready() false): it shows the first rows, sizes its view when the count is
  // known, and closes its view when the count fails (the host then shows the error).
  virtual void show_table(std::string_view name, TableStore& table) = 0;
  // Whether show_table() takes a table whose count is still being taken.
  [[nodiscard]] virtual bool shows_rows_before_count() const { return false; }
  // The same after a conversion that changed `changed_field` of the table, which a front end
  // may point out.
  virtual void show_changed_table(std::string_view name, TableStore& table, std::string_view /*changed_field*/) {
    show_table(name, table);
  }
  // Whether this front end shows progress; when not, progress() is never called (and the
  // record count it needs is never worked out for it).
  [[nodiscard]] virtual bool shows_progress() const { return false; }
  // Called during long work: `done` of `total` records. Gives false when the user asked
  // to stop; the work then ends with nothing changed.
  virtual bool progress(uint64_t /*done*/, uint64_t /*total*/) { return true; }

  // True once the user asked to stop the scan under way from somewhere other than progress()
  // (a message shown during it): the scan then calls progress() at its next record instead of
  // waiting for the next count, and that call gives false. Read once a record, so not virtual.
  [[nodiscard]] bool stop_pending() const { return stop_pending_; }

 protected:
  bool stop_pending_ = false;
};

}  // namespace fu
