// Tables the host builds anew beside their destination: the temporary file (named as this
// process's own, locked while it is built), the bulk settings, the stale files of killed builders,
// and the fsync-rename-fsync that puts a finished table in place (sqlite/common.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "base/posix_io.h"
#include "base/temp_name.h"
#include "sqlite/common.h"

namespace fu::sqlite {
namespace {

// A table built anew only counts once install() has put it in place, so it needs no journal for
// durability. The defensive mode of harden() refuses journal_mode=OFF silently, so it is lifted
// for that one pragma.
void tune_for_bulk(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  exec(db, "PRAGMA journal_mode=OFF");
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  exec(db, "PRAGMA cache_size=-32768");
}

// SQLite looks for "<file>-journal" beside every database it opens (and fails on a name it
// cannot form), so a temporary name leaves room for those 8 bytes too.
constexpr size_t kJournal = 8;

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path) { return temp_path(path, kJournal); }

void remove_stale_temps(const std::filesystem::path& path, Env& env) {
  const std::string prefix = temp_prefix(path, kJournal);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name, prefix)) continue;
    // The builder holds flock(LOCK_EX) on its file until it has renamed or removed it; a file
    // whose lock can be taken has no builder left. The name is random, so no new builder can
    // come to use it.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat by_fd {
      }, by_name{};
      // Only the file that was locked, and never a file the rename has just put in place.
      if (::fstat(fd, &by_fd) == 0 && ::lstat(it->path().c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
          by_fd.st_dev == by_name.st_dev) {
        env.unlink(it->path().c_str());
        env.unlink((it->path().string() + "-journal").c_str());
      }
    }
    ::close(fd);
  }
}

Status install(const std::filesystem::path& tmp, const std::filesystem::path& path, bool durable, Env& env) {
  if (const int err = durable ? fsync_path(tmp, false, env) : 0; err != 0) {
    env.unlink(tmp.c_str());
    return errno_failure(err, "the file could not be written to disk");
  }
  if (env.rename(tmp.c_str(), path.c_str()) != 0) {
    Status s = errno_failure(errno, "the new table could not be put in place");
    env.unlink(tmp.c_str());
    return s;
  }
  // The rename is only durable once the directory is.
  if (const int err = durable ? fsync_path(dir_of(path), true, env) : 0; err != 0)
    return Status::error("the new table is in place, but may not survive a crash: " +
                         errno_failure(err, "the file could not be written to disk").message());
  return Status::ok();
}

TempDb::TempDb(TempDb&& o) noexcept
    : db(std::move(o.db)), path(std::move(o.path)), lock_fd(std::exchange(o.lock_fd, -1)), env(o.env) {}

TempDb::~TempDb() {
  db.reset();
  if (lock_fd >= 0) ::close(lock_fd);
}

Result<TempDb> create_temp_db(const std::filesystem::path& path, Env& env) {
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
  TempDb t;
  t.env = &env;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    t.path = temp_path_for(path);
    fd = env.open(t.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno_failure(errno, "the temporary file could not be created");
  ::flock(fd, LOCK_EX);
  if (mode != 0666) env.fchmod(fd, mode);
  t.lock_fd = fd;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(t.path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs_for(&env));
  t.db.reset(raw);
  if (rc != SQLITE_OK) {
    Status s = failure(t.db.get(), rc, "the new table could not be created");
    t.db.reset();
    env.unlink(t.path.c_str());
    return s;
  }
  harden(t.db.get());
  tune_for_bulk(t.db.get());
  return t;
}

}  // namespace fu::sqlite
