#pragma once
// File descriptors: an owner that closes its descriptor, and whole reads and writes at an offset
// that retry short transfers and EINTR.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/env.h"

namespace fu {

// Owns a descriptor (-1 for none) and closes it when destroyed or reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Reads exactly n bytes at off; false on an error or the end of the file.
bool pread_all(int fd, char* dst, size_t n, uint64_t off);
// Writes n bytes at off through `env`; 0, or the errno of the failure (EIO for a write that wrote
// nothing).
int pwrite_all(int fd, const char* src, size_t n, uint64_t off, Env& env = Env::posix());

// Flushes the file (or, with `directory`, the folder) at `p` to the disk: 0, or the errno of
// the open or the fsync that failed. A rename is durable once its folder has been flushed.
// The fsync goes through `env`.
int fsync_path(const std::filesystem::path& p, bool directory = false, Env& env = Env::posix());

}  // namespace fu
