/*
 * Passes file operations straight to the system, leaving results and errno as the system set them;
 * the hooked variant reaches the base version only when its hook returns 0.
 */
#include "dbf/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fu::dbf {

ssize_t Env::pread(int fd, void* dst, size_t n, off_t off) { return ::pread(fd, dst, n, off); }
ssize_t Env::pwrite(int fd, const void* src, size_t n, off_t off) { return ::pwrite(fd, src, n, off); }
ssize_t Env::copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n) {
  return ::copy_file_range(in, in_off, out, out_off, n, 0);
}
int Env::fsync(int fd) { return ::fsync(fd); }
int Env::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int Env::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Env::fsetxattr(int fd, const char* name, const void* value, size_t size) {
  // Flags of 0 create the attribute or replace one already there.
  return ::fsetxattr(fd, name, value, size, 0);
}
int Env::rename(const char* from, const char* to) { return ::rename(from, to); }

int Env::fsync_dir(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  // close() may overwrite errno, so the fsync's value is kept across it for the caller.
  const int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

Env* Env::posix() {
  static Env env;
  return &env;
}

// An empty hook counts as 0, which leaves errno alone. The hook runs on the calling thread, which
// for pwrite can be BlockFile's writer thread.
bool HookEnv::fails() const {
  const int err = hook_ ? hook_() : 0;
  if (err != 0) errno = err;
  return err != 0;
}

ssize_t HookEnv::pwrite(int fd, const void* src, size_t n, off_t off) {
  return fails() ? -1 : Env::pwrite(fd, src, n, off);
}
ssize_t HookEnv::copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n) {
  // On a hooked failure nothing is copied and both offsets stay as they were.
  return fails() ? -1 : Env::copy_file_range(in, in_off, out, out_off, n);
}
int HookEnv::fsync(int fd) { return fails() ? -1 : Env::fsync(fd); }

}  // namespace fu::dbf
