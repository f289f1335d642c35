#pragma once
// For the host's tests: an Env (base/env.h) that asks a rule before each call, SQLite's included,
// and fails the call with the errno the rule gives; it names the files it saw opened, counts the
// calls, and remembers the first call it failed. Hand it to a store as StoreSettings::env (or
// dbf::OpenOptions::env), to undo as undo::Settings::env, or to a Host as HostSettings::env.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"

namespace fu::testing {

class FaultEnv final : public Env {
 public:
  // One call: its name ("pwrite", "rename", "sqlite write", ...), the file it is made on where
  // known (the path it was opened by, or for a rename or link its target), and for SQLite's calls
  // the kind of file.
  struct Call {
    std::string_view op;
    std::string_view path;
    SqliteFile file = SqliteFile::Other;
  };
  // The errno that fails a call, or 0. Called under the Env's lock: calls of other threads wait.
  using Rule = std::function<int(const Call&)>;

  explicit FaultEnv(Rule rule = {}) : rule_(std::move(rule)) {}
  void set_rule(Rule rule) {
    const std::lock_guard lock(m_);
    rule_ = std::move(rule);
  }

  // A rule failing, with `err`, the call numbered `n` (from 0) among those named in `ops` (all
  // calls when empty).
  static Rule nth(int n, int err, std::initializer_list<std::string_view> ops = {}) {
    auto seen = std::make_shared<int>(0);
    std::vector<std::string> names(ops.begin(), ops.end());
    return [=](const Call& c) {
      bool counted = names.empty();
      for (const std::string& o : names) counted = counted || o == c.op;
      return counted && (*seen)++ == n ? err : 0;
    };
  }
  // A rule failing, with `err`, every call named `op` on a path that ends with `suffix`.
  static Rule every(std::string_view op, std::string_view suffix, int err) {
    return [op = std::string(op), suffix = std::string(suffix), err](const Call& c) {
      return c.op == op && c.path.ends_with(suffix) ? err : 0;
    };
  }

  // The first call failed ("" for none).
  std::string failed() const {
    const std::lock_guard lock(m_);
    return failed_;
  }
  // The calls named `op` so far (failed ones included).
  long calls(std::string_view op) const {
    const std::lock_guard lock(m_);
    const auto it = calls_.find(std::string(op));
    return it == calls_.end() ? 0 : it->second;
  }

  int open(const char* path, int flags, mode_t mode) override {
    if (fails("open", path)) return -1;
    const int fd = Env::open(path, flags, mode);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      const std::lock_guard lock(m_);
      paths_[fd] = Opened{path, st.st_dev, st.st_ino};
    }
    return fd;
  }
  ssize_t pread(int fd, void* dst, size_t n, off_t off) override {
    return fails("pread", fd) ? -1 : Env::pread(fd, dst, n, off);
  }
  ssize_t pwrite(int fd, const void* src, size_t n, off_t off) override {
    return fails("pwrite", fd) ? -1 : Env::pwrite(fd, src, n, off);
  }
  ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n) override {
    return fails("copy_file_range", out) ? -1 : Env::copy_file_range(in, in_off, out, out_off, n);
  }
  int ftruncate(int fd, off_t size) override { return fails("ftruncate", fd) ? -1 : Env::ftruncate(fd, size); }
  int fsync(int fd) override { return fails("fsync", fd) ? -1 : Env::fsync(fd); }
  int fdatasync(int fd) override { return fails("fdatasync", fd) ? -1 : Env::fdatasync(fd); }
  int fchown(int fd, uid_t uid, gid_t gid) override { return fails("fchown", fd) ? -1 : Env::fchown(fd, uid, gid); }
  int fchmod(int fd, mode_t mode) override { return fails("fchmod", fd) ? -1 : Env::fchmod(fd, mode); }
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override {
    return fails("fsetxattr", fd) ? -1 : Env::fsetxattr(fd, name, value, size);
  }
  int fremovexattr(int fd, const char* name) override {
    return fails("fremovexattr", fd) ? -1 : Env::fremovexattr(fd, name);
  }
  int rename(const char* from, const char* to) override { return fails("rename", to) ? -1 : Env::rename(from, to); }
  int link(const char* from, const char* to) override { return fails("link", to) ? -1 : Env::link(from, to); }
  int unlink(const char* path) override { return fails("unlink", path) ? -1 : Env::unlink(path); }
  int fsync_dir(const char* dir) override { return fails("fsync_dir", dir) ? -1 : Env::fsync_dir(dir); }

  int sqlite_call(SqliteCall call, SqliteFile file, const char* path) override {
    static constexpr const char* kOps[] = {"sqlite read", "sqlite write", "sqlite truncate", "sqlite sync"};
    return check(kOps[static_cast<int>(call)], path ? path : "", file);
  }
  void sqlite_opened(SqliteFile file, const char* /*path*/) override {
    const std::lock_guard lock(m_);
    if (file == SqliteFile::StatementLog) ++calls_["sqlite open statement log"];
  }

 private:
  int check(const char* op, std::string_view path, SqliteFile file = SqliteFile::Other) {
    const std::lock_guard lock(m_);
    ++calls_[op];
    const int err = rule_ ? rule_(Call{op, path, file}) : 0;
    if (err != 0 && failed_.empty()) failed_ = op;
    return err;
  }
  bool fails(const char* op, std::string_view path) {
    const int err = check(op, path);
    if (err != 0) errno = err;
    return err != 0;
  }
  bool fails(const char* op, int fd) {
    std::string path;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      const std::lock_guard lock(m_);
      if (const auto it = paths_.find(fd);
          it != paths_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
        path = it->second.path;
    }
    return fails(op, path);
  }

  mutable std::mutex m_;
  Rule rule_;
  struct Opened {
    std::string path;
    dev_t dev;
    ino_t ino;
  };
  std::map<int, Opened> paths_;  // by descriptor, as opened through this Env (while it is that file)
  std::map<std::string, long, std::less<>> calls_;
  std::string failed_;
};

}  // namespace fu::testing
