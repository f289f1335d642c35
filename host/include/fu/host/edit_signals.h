#pragma once
// Ending the process by a signal in the middle of an edit leaves the table as it was: the
// handlers installed here remove the temporary files of the edits in progress, then end the
// process by the same signal with its default action (so the exit status is the conventional
// one). SIGTERM, SIGINT, SIGHUP and SIGPIPE are handled; SIGKILL cannot be, and leaves the files
// for the next edit of the table to remove.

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

}  // namespace fu
