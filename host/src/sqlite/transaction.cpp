// The edit of an existing database file in SQLite's own transaction (sqlite/common.h).
#include <cstring>
#include <utility>

#include "sqlite/common.h"

namespace fu::sqlite {
namespace {

constexpr int kEditBusyMs = 250;     // an edit waits this long for the write lock
constexpr int kCommitBusyMs = 5000;  // a commit waits this long for readers to finish (rollback journal)
constexpr size_t kNameMax = 255;     // NAME_MAX of Linux file systems

bool is_wal(sqlite3* db) { return same_identifier(first_text(db, "PRAGMA main.journal_mode"), "wal"); }

}  // namespace

Transaction::Transaction(Db db, bool wal) : db_(std::move(db)), wal_(wal) {}

Result<std::unique_ptr<Transaction>> Transaction::begin(const std::filesystem::path& path,
                                                        std::pair<uint64_t, uint64_t> opened, bool* replaced,
                                                        bool durable, Env* env) {
  if (replaced) *replaced = false;
  if (!may_write(path)) return Status::error("the table is read-only.");
  // SQLite keeps its journal (or log) in "<file>-journal" ("<file>-wal") beside the table.
  if (path.filename().string().size() + std::strlen("-journal") > kNameMax)
    return Status::error("the file name is too long for the journal that SQLite keeps beside the table.");
  for (int attempt = 0;; ++attempt) {
    const auto before = file_identity(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs_for(env));
    Db db(raw);
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the table cannot be opened for editing");
    harden(db.get());
    // EXTRA: in the rollback-journal modes the directory is flushed once the journal is deleted,
    // so that the commit survives a crash; in a write-ahead log the same as FULL.
    exec(db.get(), durable ? "PRAGMA synchronous=EXTRA" : "PRAGMA synchronous=OFF");
    // With a rollback journal the pages written stay in memory until the commit, rather than
    // going to the file (with a flush of the journal, and the file locked against readers) each
    // time a smaller cache fills up. A write-ahead log takes pages as the cache fills at no such
    // cost: there a small cache, which stays
    // in the processor's caches, does best (2 MiB: 2 to 5% faster than 8 MiB, and 6 MiB less).
    // 36 MiB of pages take about 41 MiB with SQLite's own record of each, which leaves the edit's
    // peak under 60 MiB (40 MiB took it to 64).
    const bool wal = is_wal(db.get());
    exec(db.get(), wal ? "PRAGMA cache_size=-2048" : "PRAGMA cache_size=-36864");
    // In a log every page that a statement of the transaction changes also goes into the
    // statement's own journal (SQLite keeps one for a statement that writes several records and
    // may fail part way, as any that calls a function may: the deferred UPDATEs), which spills
    // into a temporary file beyond 64 KiB. Kept in memory, it holds one batch's pages at most.
    if (wal) exec(db.get(), "PRAGMA temp_store=MEMORY");
    sqlite3_busy_timeout(db.get(), kEditBusyMs);
    rc = exec(db.get(), "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the table cannot be locked");
    // The path names the file that was locked when it names the same file before and after.
    if (file_identity(path) != before) {
      if (attempt < 3) continue;
      return Status::error("the table is being replaced by another program.");
    }
    if (replaced) *replaced = before != opened;
    return std::unique_ptr<Transaction>(new Transaction(std::move(db), wal));
  }
}

Transaction::~Transaction() { rollback(); }

bool Transaction::active() const { return open_ && db_ && sqlite3_get_autocommit(db_.get()) == 0; }

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  if (db_ && sqlite3_get_autocommit(db_.get()) == 0) exec(db_.get(), "ROLLBACK");
  db_.reset();
}

Status Transaction::commit() {
  if (!open_) return Status::error("the table is not being edited.");
  if (!active()) {
    rollback();
    return Status::error("the changes were dropped by the database.");
  }
  // In a rollback-journal database the commit waits for the readers of the moment to finish.
  sqlite3_busy_timeout(db_.get(), kCommitBusyMs);
  int rc = exec(db_.get(), "COMMIT");
  if (rc != SQLITE_OK) {
    Status s = failure(db_.get(), rc, "the changes could not be written");
    rollback();
    return s;
  }
  open_ = false;
  db_.reset();
  return Status::ok();
}

}  // namespace fu::sqlite
