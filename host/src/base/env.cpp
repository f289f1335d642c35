/*
 * Passes each file operation straight to the system call of the same name, leaving its result and
 * errno untouched for the caller. Only fsync_dir combines several calls, and posix() hands out the
 * single shared instance that stands for the system.
 */
#include "base/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fu {

int Env::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Env::pread(int fd, void* dst, size_t n, off_t off) { return ::pread(fd, dst, n, off); }
ssize_t Env::pwrite(int fd, const void* src, size_t n, off_t off) { return ::pwrite(fd, src, n, off); }
ssize_t Env::copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n) {
  return ::copy_file_range(in, in_off, out, out_off, n, 0);
}
int Env::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int Env::fsync(int fd) { return ::fsync(fd); }
int Env::fdatasync(int fd) { return ::fdatasync(fd); }
int Env::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int Env::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Env::fsetxattr(int fd, const char* name, const void* value, size_t size) {
  // Flags of 0 create the attribute or replace the value of an existing one.
  return ::fsetxattr(fd, name, value, size, 0);
}
int Env::fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int Env::rename(const char* from, const char* to) { return ::rename(from, to); }
int Env::link(const char* from, const char* to) { return ::link(from, to); }
int Env::unlink(const char* path) { return ::unlink(path); }

int Env::fsync_dir(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  // close() may overwrite errno, so the value left by fsync is put back before returning.
  const int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

Env& Env::posix() {
  // Built once, on first use, and at one address from then on, which is_posix() compares against.
  static Env env;
  return env;
}

}  // namespace fu
