// Opening an existing SQLite database file: its header checked through SQLite's own file layer,
// the reading connection, the settings every connection of this host gets, and the words for
// SQLite's failures (sqlite/common.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fu/host/failure.h"
#include "sqlite/common.h"

namespace fu::sqlite {
namespace {

// A file opened through SQLite's default VFS. Closing it there, rather than with close(2), keeps
// the POSIX locks that this process's connections hold on the same file: the VFS defers the
// close until they are released.
class VfsFile {
 public:
  VfsFile()
      : vfs_(sqlite3_vfs_find(nullptr)),
        buf_((vfs_->szOsFile + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
  ~VfsFile() {
    if (open_) file()->pMethods->xClose(file());
    if (name_) sqlite3_free_filename(name_);
  }
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;

  int open(const std::filesystem::path& path) {
    name_ = sqlite3_create_filename(std::filesystem::absolute(path).c_str(), "", "", 0, nullptr);
    if (!name_) return SQLITE_NOMEM;
    int out = 0;
    file()->pMethods = nullptr;
    int rc = vfs_->xOpen(vfs_, name_, file(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out);
    open_ = file()->pMethods != nullptr;
    return rc;
  }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(buf_.data()); }
  int64_t size() {
    sqlite3_int64 n = 0;
    return file()->pMethods->xFileSize(file(), &n) == SQLITE_OK ? n : -1;
  }
  int read(void* to, int n, int64_t at) { return file()->pMethods->xRead(file(), to, n, at); }

 private:
  sqlite3_vfs* vfs_;
  std::vector<std::max_align_t> buf_;
  sqlite3_filename name_ = nullptr;
  bool open_ = false;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK && sqlite3_step(raw) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(raw, 0)) out = reinterpret_cast<const char*>(t);
  sqlite3_finalize(raw);
  return out;
}

void harden(sqlite3* db) {
  sqlite3_extended_result_codes(db, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Without it a b-tree page whose cell offsets lie is read past its cells, and what a read
  // returns then depends on memory beyond the page; with it such a page is found damaged
  // when it is loaded (the count at open loads every page of the table).
  exec(db, "PRAGMA cell_size_check=ON");
}

Status failure(sqlite3* db, int rc, std::string_view what) {
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return failure_status(Failure::DiskFull);
    case SQLITE_IOERR:
      // The system's own error, where SQLite kept it, says more than "disk I/O error": a file
      // size limit or a full disk is no fault of the disk.
      if (const int err = db ? sqlite3_system_errno(db) : 0; err == ENOSPC || err == EDQUOT || err == EFBIG)
        return errno_failure(err, what);
      return failure_status(Failure::IO);
    case SQLITE_CORRUPT:
      return Status::error(Failure::Damaged, "the file is damaged (" + msg + ").");
    case SQLITE_NOTADB:
      return Status::error(Failure::NotATable, "the file is damaged (" + msg + ").");
    case SQLITE_READONLY:
      return failure_status(Failure::ReadOnly);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return failure_status(Failure::Busy);
    case SQLITE_NOMEM:
      return Status::error("there is not enough memory.");
    default:
      return Status::error(std::string(what) + ": " + msg + ".");
  }
}

Status errno_failure(int err, std::string_view what) { return errno_status(err, what); }

Status check_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Status::error("the file does not exist.")
                           : errno_failure(errno, "the file cannot be read");
  if (!S_ISREG(st.st_mode)) return Status::error("it is not a regular file.");
  if (st.st_size == 0) return Status::error("the file is empty, not an SQLite database.");
  VfsFile f;
  if (f.open(path) != SQLITE_OK) {
    const int err = errno;  // of the open(2) that the file layer made
    if (err == EACCES || err == EPERM) return Status::error("the file may not be read (permission denied).");
    return errno_failure(err != 0 ? err : EIO, "the file cannot be read");
  }
  const int64_t size = f.size();
  unsigned char h[100] = {};
  // A short read is a file too short to be a database; any other failed read is the disk's.
  const int read = size < 100 ? SQLITE_IOERR_SHORT_READ : f.read(h, 100, 0);
  if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)
    return Status::error("the disk could not be read or written (" + std::string(sqlite3_errstr(read)) + ").");
  if (read != SQLITE_OK || std::memcmp(h, "SQLite format 3\0", 16) != 0)
    return Status::error("the file is not an SQLite database.");
  uint32_t page = (uint32_t{h[16]} << 8) | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return Status::error("the file is damaged (its page size is invalid).");
  const uint32_t pages = be32(h + 28);
  // The page count in the header is valid when the change counter matches "version-valid-for"
  // (file format, offsets 24 and 92).
  if (pages > 0 && be32(h + 24) == be32(h + 92) && static_cast<uint64_t>(size) < uint64_t{pages} * page)
    return Status::error("the file is damaged: it is truncated (" + std::to_string(size) + " of " +
                         std::to_string(uint64_t{pages} * page) + " bytes).");
  if (size % page != 0) return Status::error("the file is damaged: it is truncated.");
  return Status::ok();
}

bool may_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return false;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

Result<Db> open_existing(const std::filesystem::path& path, bool* read_only, Env* env) {
  if (Status s = check_file(path); !s) return s;
  const bool writable = may_write(path);
  auto open = [&](int flags) -> Result<Db> {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, vfs_for(env));
    Db db(raw);
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the file cannot be opened");
    harden(db.get());
    sqlite3_busy_timeout(db.get(), kReadBusyMs);
    // The connection reads only: closing it must leave another program's write-ahead log as it is.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return db;
  };
  // The first read takes the shared lock and finds out whether a journal must be rolled back.
  auto probe = [](sqlite3* db) { return exec(db, "SELECT 1 FROM main.sqlite_schema LIMIT 1"); };
  auto db = open(SQLITE_OPEN_READONLY);
  if (!db) return db.status();
  int rc = probe(db->get());
  if ((rc & 0xff) == SQLITE_READONLY && writable) {
    // A hot journal: a read-only connection cannot roll it back, a read-write one does so as it
    // reads (and writes nothing else).
    db->reset();
    auto rw = open(SQLITE_OPEN_READWRITE);
    if (!rw) return rw.status();
    if ((rc = probe(rw->get())) != SQLITE_OK) return failure(rw->get(), rc, "the file cannot be read");
    rw->reset();
    db = open(SQLITE_OPEN_READONLY);
    if (!db) return db.status();
    rc = probe(db->get());
  }
  if (rc != SQLITE_OK) return failure(db->get(), rc, "the file cannot be read");
  if (read_only) *read_only = !writable;
  return db;
}

std::pair<uint64_t, uint64_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace fu::sqlite
