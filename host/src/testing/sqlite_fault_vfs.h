#pragma once
// For the host's tests: an SQLite VFS that passes every call to the default one, counts the
// reads of database files and their logs, and fails the reads or writes of database files (or
// the writes of their journals and logs) on demand, the seam through which the tests inject I/O
// errors (in the manner of leveldb's fault-injection environment). While a FaultVfs lives it is
// the default VFS, so every connection the drivers open goes through it.
#include <atomic>
#include <cerrno>

#include "sqlite/forwarding_vfs.h"

namespace fu::testing {

class FaultVfs : public sqlite::ForwardingVfs<FaultVfs> {
 public:
  FaultVfs() : ForwardingVfs("fu-fault", sqlite3_vfs_find(nullptr)) {
    base_ = sqlite3_vfs_find(nullptr);
    register_vfs(true);
  }
  ~FaultVfs() {
    unregister_vfs();
    sqlite3_vfs_register(base_, 1);
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // From now on every read (write) of a main database file fails with SQLITE_IOERR_READ
  // (SQLITE_IOERR_WRITE) and errno EIO, until healed.
  void fail_reads() { fail_reads_ = true; }
  void fail_writes() { fail_writes_ = true; }
  // From now on every write of a rollback journal or a write-ahead log fails the same way.
  void fail_log_writes() { fail_log_writes_ = true; }
  void heal() { fail_reads_ = fail_writes_ = fail_log_writes_ = false; }
  // The reads of main database files and their write-ahead logs so far (each a page or less).
  [[nodiscard]] long reads() const { return reads_; }
  // The statement journals that went to a file of their own so far.
  [[nodiscard]] long statement_journal_files() const { return statement_journals_; }

 private:
  friend class sqlite::ForwardingVfs<FaultVfs>;
  struct File : sqlite::ForwardedFile {
    FaultVfs* vfs;
    bool main_db;
    bool log;      // a rollback journal or a write-ahead log
    bool counted;  // a main database file or its log
  };

  void opened(File* f, int flags) {
    f->vfs = this;
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->log = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    f->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
    if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++statement_journals_;
  }

  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    if (of(f)->counted) ++of(f)->vfs->reads_;
    if (of(f)->main_db && of(f)->vfs->fail_reads_) {
      errno = EIO;
      return SQLITE_IOERR_READ;
    }
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if ((of(f)->main_db && of(f)->vfs->fail_writes_) || (of(f)->log && of(f)->vfs->fail_log_writes_)) {
      errno = EIO;
      return SQLITE_IOERR_WRITE;
    }
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  // (No memory-mapped reads, ForwardingVfs: they would go round the failing read.)

  sqlite3_vfs* base_ = nullptr;
  std::atomic<bool> fail_reads_{false}, fail_writes_{false}, fail_log_writes_{false};
  std::atomic<long> reads_{0}, statement_journals_{0};
};

}  // namespace fu::testing
