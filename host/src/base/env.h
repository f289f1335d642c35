#pragma once
// The one seam through which the host writes files: the DBF driver's copy of a table and its
// install, the memo file, every undo state (manifests, kept tables and values, server states) and,
// through a VFS layer of the SQLite driver (sqlite/env_vfs.h), SQLite's own writes. Reads go through
// it where the DBF driver reads a table during an edit.
//
// Env::posix() is the system, and what every store and undo uses unless the host's settings hand
// it another (HostSettings::env, passed on as StoreSettings::env and undo::Settings::env). A test
// derives from Env, overrides the calls it wants to fail and calls the base for the rest, and so
// reaches every failure point of an edit or an undo, the renames and the folder flushes included.
//
// Each system call keeps its contract: the result, and -1 with errno set on failure. The calls of
// SQLite's files are asked before they are made (sqlite_call): 0 lets one through, an errno fails
// it as SQLite's own VFS would report that errno for that call (a write without room is
// SQLITE_FULL, any other failure the I/O error of the call).
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace fu {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  virtual int open(const char* path, int flags, mode_t mode = 0);
  virtual ssize_t pread(int fd, void* dst, size_t n, off_t off);
  virtual ssize_t pwrite(int fd, const void* src, size_t n, off_t off);
  virtual ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n);
  virtual int ftruncate(int fd, off_t size);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size);
  virtual int fremovexattr(int fd, const char* name);
  virtual int rename(const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  // Opens the directory, fsyncs it and closes it: one call of the seam.
  virtual int fsync_dir(const char* dir);

  // A call SQLite makes on one of its files, asked before it is made.
  enum class SqliteCall { Read, Write, Truncate, Sync };
  enum class SqliteFile {
    Main,          // a database file
    Log,           // its rollback journal or write-ahead log
    StatementLog,  // a statement journal
    Other,         // a temporary database, a super-journal
  };
  // 0, or the errno that fails the call; `path` is the file's name as SQLite opened it ("" for a
  // file without one).
  virtual int sqlite_call(SqliteCall /*call*/, SqliteFile /*file*/, const char* /*path*/) { return 0; }
  // SQLite opened a file of this kind.
  virtual void sqlite_opened(SqliteFile /*file*/, const char* /*path*/) {}

  // The system itself.
  static Env& posix();
  // `env`, or the system when null.
  static Env& of(Env* env) { return env ? *env : posix(); }
  [[nodiscard]] bool is_posix() const { return this == &posix(); }
};

}  // namespace fu
