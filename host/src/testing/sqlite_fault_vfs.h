#pragma once
// For the host's tests: an SQLite VFS that passes every call to the default one, counts the
// reads of database files and their logs, and fails the reads or writes of database files (or
// the writes of their journals and logs) on demand, the seam through which the tests inject I/O
// errors (in the manner of leveldb's fault-injection environment). While a FaultVfs lives it is
// the default VFS, so every connection the drivers open goes through it (an edit's through the
// host's own file layer, which passes its calls on to the default VFS).
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace fu::testing {

class FaultVfs {
 public:
  FaultVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "fu-fault";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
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
  // From now on every write takes at least this long (a slow disk).
  void slow_writes(std::chrono::microseconds by) { write_delay_us_ = by.count(); }
  // The reads of main database files and their write-ahead logs so far (each a page or less).
  [[nodiscard]] long reads() const { return reads_; }
  // The statement journals that went to a file of their own so far.
  [[nodiscard]] long statement_journal_files() const { return statement_journals_; }

 private:
  struct File {
    sqlite3_file base;
    FaultVfs* vfs;
    bool main_db;
    bool log;      // a rollback journal or a write-ahead log
    bool counted;  // a main database file or its log
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    File* f = of(file);
    f->vfs = self;
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->log = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    f->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
    if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++self->statement_journals_;
    f->real()->pMethods = nullptr;
    const int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out);
    file->pMethods = f->real()->pMethods ? &kMethods : nullptr;
    return rc;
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
    if (const long us = of(f)->vfs->write_delay_us_; us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    if ((of(f)->main_db && of(f)->vfs->fail_writes_) || (of(f)->log && of(f)->vfs->fail_log_writes_)) {
      errno = EIO;
      return SQLITE_IOERR_WRITE;
    }
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
  // No memory-mapped reads: they would go round the failing xRead.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static constexpr sqlite3_io_methods kMethods = {
      3,         &close,       &read,           &write,        &truncate,    &sync,   &file_size,
      &lock,     &unlock,      &check_reserved, &file_control, &sector_size, &device, &shm_map,
      &shm_lock, &shm_barrier, &shm_unmap,      &fetch,        &unfetch};

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<bool> fail_reads_{false}, fail_writes_{false}, fail_log_writes_{false};
  std::atomic<long> reads_{0}, statement_journals_{0}, write_delay_us_{0};
};

}  // namespace fu::testing
