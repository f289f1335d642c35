// The file layer of an edit's connection: SQLite's default VFS, with the writes to the database
// file, its rollback journal and its write-ahead log gathered into runs of up to 64 KiB before
// they reach the file.
//
// SQLite writes a page to a rollback journal in three calls (its number, the page, a checksum),
// to a log in two (the frame's header, the page) and to the database file in one, each a system
// call of its own: 56,000 calls with a journal and 42,000 with a log for a conversion of 14,000
// pages. Gathered, they are some 9,300 and 4,500 (a read of the database file between two
// writes ends a run).
//
// Nothing else changes, and the writes reach the disk in the order SQLite gave them where that
// order matters. A run waits in memory only until the next read, size, truncation, sync, file
// control or close of its file; a database file's run goes after every journal's and log's,
// and all runs go before any sync, truncation or unlock of a database file and any use of the
// log's index (`-shm`): no page of the database reaches the file before the journal records that
// restore it, and no reader learns of a frame that is not in the log. A run that cannot be
// written fails the call that wrote it, and every later sync of its file, so that nothing is
// taken as durable that was not written (the edit's connection syncs at every commit).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sqlite_common.h"

namespace fu::sqlite {
namespace {

constexpr int kRun = 64 << 10;  // the default VFS fails some writes of 128 KiB or more

class EditVfs {
 public:
  EditVfs() {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File));
    vfs_.mxPathname = base()->mxPathname;
    vfs_.zName = kEditVfs;
    vfs_.pAppData = this;
    vfs_.xOpen = &EditVfs::open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int sync) { return base()->xDelete(base(), name, sync); };
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return base()->xAccess(base(), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return base()->xFullPathname(base(), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); };
    vfs_.xDlError = [](sqlite3_vfs*, int n, char* out) { base()->xDlError(base(), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs*, void* lib, const char* name) { return base()->xDlSym(base(), lib, name); };
    vfs_.xDlClose = [](sqlite3_vfs*, void* lib) { base()->xDlClose(base(), lib); };
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) { return base()->xRandomness(base(), n, out); };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return base()->xSleep(base(), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) { return base()->xCurrentTime(base(), out); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return base()->xGetLastError(base(), n, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      sqlite3_vfs* b = base();
      if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
      double days = 0;
      const int rc = b->xCurrentTime(b, &days);
      *out = static_cast<sqlite3_int64>(days * 86400000.0);
      return rc;
    };
    sqlite3_vfs_register(&vfs_, 0);
  }

 private:
  struct File {
    sqlite3_file base;
    EditVfs* vfs;
    sqlite3_file* real;
    bool buffered;            // a database file, a journal or a log: its writes are gathered
    bool database;            // a main database file
    int failed;               // a gathered run that could not be written: every later sync fails
    sqlite3_int64 failed_at;  // where that run began: a truncation there or below drops it
    sqlite3_int64 at;
    std::vector<char>* run;
  };

  // The default VFS of the moment (the tests put one of their own in front of SQLite's).
  static sqlite3_vfs* base() { return sqlite3_vfs_find(nullptr); }
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }

  static int write_run(File* f) {
    std::vector<char>& run = *f->run;
    if (run.empty()) return SQLITE_OK;
    const int rc = f->real->pMethods->xWrite(f->real, run.data(), static_cast<int>(run.size()), f->at);
    run.clear();
    if (rc != SQLITE_OK && f->failed == SQLITE_OK) {
      f->failed = rc;
      f->failed_at = f->at;
    }
    return rc;
  }
  // Writes the runs of every file of this layer (m_ held), the journals' and logs' before the
  // database files'; a failure stops it.
  int write_runs() {
    for (const bool databases : {false, true})
      for (File* f : buffered_)
        if (f->database == databases)
          if (const int rc = write_run(f); rc != SQLITE_OK) return rc;
    return SQLITE_OK;
  }
  // Writes file f's run, after the journals' and logs' when f is a database file (m_ held).
  int write_file(File* f) {
    if (f->run->empty()) return SQLITE_OK;
    return f->database ? write_runs() : write_run(f);
  }
  static int write_own(sqlite3_file* file) {
    File* f = of(file);
    if (!f->buffered) return SQLITE_OK;
    std::lock_guard lock(f->vfs->m_);
    return f->vfs->write_file(f);
  }
  // Writes every run, at a point that orders the writes.
  static int before_order(sqlite3_file* f) {
    std::lock_guard lock(of(f)->vfs->m_);
    return of(f)->vfs->write_runs();
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<EditVfs*>(vfs->pAppData);
    File* f = of(file);
    file->pMethods = nullptr;
    sqlite3_vfs* b = base();
    auto storage = std::make_unique<std::max_align_t[]>(
        (static_cast<size_t>(b->szOsFile) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* r = reinterpret_cast<sqlite3_file*>(storage.get());
    r->pMethods = nullptr;
    const int rc = b->xOpen(b, name, r, flags, out);
    if (!r->pMethods) return rc;
    f->vfs = self;
    f->real = r;
    f->buffered = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->failed = SQLITE_OK;
    f->failed_at = 0;
    f->at = 0;
    f->run = nullptr;
    if (f->buffered) {
      f->run = new std::vector<char>();
      f->run->reserve(kRun);
      std::lock_guard lock(self->m_);
      self->buffered_.push_back(f);
    }
    storage.release();
    file->pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* file) {
    File* f = of(file);
    EditVfs* self = f->vfs;
    int rc = write_own(file);
    if (f->buffered) {
      std::lock_guard lock(self->m_);
      self->buffered_.erase(std::find(self->buffered_.begin(), self->buffered_.end(), f));
    }
    const int closed = f->real->pMethods->xClose(f->real);
    delete[] reinterpret_cast<std::max_align_t*>(f->real);
    delete f->run;
    return rc != SQLITE_OK ? rc : closed;
  }

  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    if (const int rc = write_own(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }

  static int write(sqlite3_file* file, const void* p, int n, sqlite3_int64 at) {
    File* f = of(file);
    if (!f->buffered) return f->real->pMethods->xWrite(f->real, p, n, at);  // a temporary file
    std::lock_guard lock(f->vfs->m_);
    std::vector<char>& run = *f->run;
    const bool breaks = !run.empty() && (at != f->at + static_cast<sqlite3_int64>(run.size()) || run.size() + n > kRun);
    // A database file's run goes after the journal's.
    if (breaks || (f->database && n > kRun))
      if (const int rc = f->database ? f->vfs->write_runs() : f->vfs->write_file(f); rc != SQLITE_OK) return rc;
    if (n > kRun) return f->real->pMethods->xWrite(f->real, p, n, at);
    if (run.empty()) f->at = at;
    run.insert(run.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    return SQLITE_OK;
  }

  static int truncate(sqlite3_file* file, sqlite3_int64 n) {
    File* f = of(file);
    {
      std::lock_guard lock(f->vfs->m_);
      if (const int rc = f->vfs->write_runs(); rc != SQLITE_OK) return rc;
      if (n <= f->failed_at) f->failed = SQLITE_OK;
    }
    return f->real->pMethods->xTruncate(f->real, n);
  }
  static int sync(sqlite3_file* file, int flags) {
    File* f = of(file);
    {
      std::lock_guard lock(f->vfs->m_);
      if (const int rc = f->vfs->write_runs(); rc != SQLITE_OK) return rc;
      if (f->failed != SQLITE_OK) return f->failed;
    }
    return f->real->pMethods->xSync(f->real, flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) {
    if (const int rc = write_own(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileSize(real(f), n);
  }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) {
    if (of(f)->database) before_order(f);  // a failure here is the next sync's
    return real(f)->pMethods->xUnlock(real(f), l);
  }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    if (const int rc = write_own(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (const int rc = before_order(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    if (const int rc = before_order(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) {
    before_order(f);  // a failure here is the next sync's
    real(f)->pMethods->xShmBarrier(real(f));
  }
  static int shm_unmap(sqlite3_file* f, int del) {
    before_order(f);
    return real(f)->pMethods->xShmUnmap(real(f), del);
  }
  // No memory-mapped reads: they would go round the runs not yet written.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static constexpr sqlite3_io_methods kMethods = {
      3,         &close,       &read,           &write,        &truncate,    &sync,   &file_size,
      &lock,     &unlock,      &check_reserved, &file_control, &sector_size, &device, &shm_map,
      &shm_lock, &shm_barrier, &shm_unmap,      &fetch,        &unfetch};

  sqlite3_vfs vfs_{};
  std::mutex m_;
  std::vector<File*> buffered_;
};

}  // namespace

const char* edit_vfs() {
  static EditVfs* const vfs = new EditVfs();  // registered with SQLite for the process's life
  (void)vfs;
  return kEditVfs;
}

}  // namespace fu::sqlite
