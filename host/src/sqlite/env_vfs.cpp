#include "sqlite/env_vfs.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sqlite/forwarding_vfs.h"

namespace fu::sqlite {
namespace {

class EnvVfs final : public ForwardingVfs<EnvVfs> {
 public:
  EnvVfs(Env& env, const std::string& name) : ForwardingVfs(name, sqlite3_vfs_find(nullptr)), env_(env) {
    register_vfs(false);
  }

 private:
  friend class ForwardingVfs<EnvVfs>;
  struct File : ForwardedFile {
    Env* env;
    Env::SqliteFile kind;
    const char* name;  // SQLite's, which lives as long as the file; "" for none
  };

  void opened(File* f, const char* name, int flags) {
    f->env = &env_;
    f->name = name ? name : "";
    f->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0                            ? Env::SqliteFile::Main
              : (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0 ? Env::SqliteFile::Log
              : (flags & SQLITE_OPEN_SUBJOURNAL) != 0                       ? Env::SqliteFile::StatementLog
                                                                            : Env::SqliteFile::Other;
    env_.sqlite_opened(f->kind, f->name);
  }
  // Whether the Env fails the call (errno is set then).
  static bool refused(sqlite3_file* file, Env::SqliteCall call) {
    File* f = of(file);
    const int err = f->env->sqlite_call(call, f->kind, f->name);
    if (err != 0) errno = err;
    return err != 0;
  }

  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    if (refused(f, Env::SqliteCall::Read)) return SQLITE_IOERR_READ;
    return ForwardingVfs::read(f, p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    // As SQLite's own VFS answers a write the disk has no room for.
    if (refused(f, Env::SqliteCall::Write))
      return errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    return ForwardingVfs::write(f, p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) {
    if (refused(f, Env::SqliteCall::Truncate)) return SQLITE_IOERR_TRUNCATE;
    return ForwardingVfs::truncate(f, n);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (refused(f, Env::SqliteCall::Sync)) return SQLITE_IOERR_FSYNC;
    return ForwardingVfs::sync(f, flags);
  }

  Env& env_;
};

}  // namespace

const char* vfs_for(Env* env) {
  if (!env || env->is_posix()) return nullptr;
  // One layer for each Env that ever opened a connection, kept for the life of the process: SQLite
  // holds a registered VFS by its address, and a connection of a store may outlive the store's
  // last use of this function. Only tests hand the host such an Env.
  static std::mutex m;
  static std::map<Env*, std::unique_ptr<EnvVfs>> layers;
  const std::lock_guard lock(m);
  auto& layer = layers[env];
  if (!layer) layer = std::make_unique<EnvVfs>(*env, "fu-env-" + std::to_string(layers.size()));
  return layer->name();
}

}  // namespace fu::sqlite
