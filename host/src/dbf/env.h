#pragma once
// The system calls through which the DBF driver reads a table during an edit and writes and
// installs its copy. The driver uses Env::posix() unless a test gives it another: a test
// derives from Env to make chosen calls fail (FaultEnv in dbf/driver_test.cpp), and so reaches
// every failure point of an edit, the rename and the directory fsync included.
//
// Each call keeps its system call's contract: the result, and -1 with errno set on failure.
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace fu::dbf {

class Env {
 public:
  virtual ~Env() = default;
  virtual ssize_t pread(int fd, void* dst, size_t n, off_t off);
  virtual ssize_t pwrite(int fd, const void* src, size_t n, off_t off);
  virtual ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n);
  virtual int fsync(int fd);
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size);
  virtual int rename(const char* from, const char* to);
  // Opens the directory, fsyncs it and closes it.
  virtual int fsync_dir(const char* dir);

  // The system itself.
  static Env* posix();
};

// An Env that asks `hook` before each pwrite, copy_file_range and fsync (a non-zero errno fails
// that call as if the system had returned it) and otherwise calls the system.
class HookEnv final : public Env {
 public:
  explicit HookEnv(std::function<int()> hook) : hook_(std::move(hook)) {}
  ssize_t pwrite(int fd, const void* src, size_t n, off_t off) override;
  ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n) override;
  int fsync(int fd) override;

 private:
  bool fails() const;
  std::function<int()> hook_;
};

}  // namespace fu::dbf
