#pragma once
// Ending the process by a signal in the middle of an edit leaves the table as it was: the
// handlers installed here remove the temporary files of the edits in progress, then end the
// process by the same signal with its default action (so the exit status is the conventional
// one). A signal during a commit window (below) waits for its end, and the edit is then whole.
// SIGTERM, SIGINT, SIGHUP and SIGPIPE are handled; SIGKILL cannot be, and leaves the files for
// the next edit of the table to remove.

namespace fu {

// Installs the handlers (once; later calls do nothing). A signal that was ignored when the
// process started stays ignored.
void install_edit_signal_handlers();

// A registered path is unlinked by the handlers until it is released. Both are
// async-signal-safe with respect to the handlers and may be called from any thread. register
// returns a slot (-1 when every slot is taken or the path is too long: the file is then left to
// the next edit, as after a kill).
int register_temp_path(const char* path);
void release_temp_path(int slot);

// A commit window: from just before an edit puts its new table in place to when the undo state
// that names the old one is written and the table's folder flushed. A handled signal that comes
// in the window waits for its end, so that the process ends with both done or neither. open
// returns false when the process is already ending by a signal (the edit then must not begin its
// commit); close ends the process when a signal waited and no other window is open.
bool open_commit_window();
void close_commit_window();

class CommitWindow {
 public:
  CommitWindow() : open_(open_commit_window()) {}
  ~CommitWindow() { close(); }
  CommitWindow(const CommitWindow&) = delete;
  CommitWindow& operator=(const CommitWindow&) = delete;
  [[nodiscard]] bool is_open() const { return open_; }
  void close() {
    if (open_) close_commit_window();
    open_ = false;
  }

 private:
  bool open_;
};

}  // namespace fu
