/*
 * Loops over partial transfers, moving pointer, count and offset together until nothing is left,
 * and flushes a file or folder by path.
 */
#include "base/posix_io.h"

#include <fcntl.h>

#include <cerrno>

namespace fu {

bool pread_all(int fd, char* dst, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file; bytes already read stay in dst.
    if (r <= 0) return false;
    dst += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

int pwrite_all(int fd, const char* src, size_t n, uint64_t off, Env& env) {
  while (n > 0) {
    const ssize_t r = env.pwrite(fd, src, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    src += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return 0;
}

int fsync_path(const std::filesystem::path& p, bool directory, Env& env) {
  if (directory) return env.fsync_dir(p.c_str()) == 0 ? 0 : errno;
  const Fd fd(env.open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // The errno is taken before fd's destructor closes the descriptor.
  return env.fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace fu
