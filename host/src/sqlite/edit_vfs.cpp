// The file layer of an edit's connection: SQLite's default VFS, with the writes to the database
// file, its rollback journal and its write-ahead log gathered into runs of up to 64 KiB. A
// database with a rollback journal has its runs written by a thread of the layer's own while the
// edit goes on; one with a log writes them on the connection's thread, as they are gathered.
//
// SQLite writes a page to a rollback journal in three calls (its number, the page, a checksum),
// to a log in two (the frame's header, the page) and to the database file in one, each a system
// call of its own: 56,000 calls with a journal and 42,000 with a log for a conversion of 14,000
// pages. Gathered, they are some 9,300 and 4,500. With a rollback journal the connection also
// writes every page twice (its old content to the journal, then the page), and the thread takes
// that time off it; with a log it writes each page once, and on two processors the thread cost
// more than it saved (performance.md).
//
// Nothing else changes, and the writes reach the disk in the order SQLite gave them where that
// order matters. The thread writes runs one at a time in the order they were handed over (at
// most 16 wait). A run waits only until a read that overlaps it, or the next size, truncation,
// sync, file control or close of its file; a database file's run goes after every journal's and
// log's, and all runs are written before any sync, truncation or unlock of a database file and
// any use of the log's index (`-shm`): no page of the database reaches the file before the
// journal records that restore it, and no reader learns of a frame that is not in the log.
//
// A run that cannot be written fails, with the errno it met, the next write, sync, truncation
// or close of its file (or the next such call of the database file, and the next use of the
// log's index), and every later sync of its file, so that nothing is taken as durable that was
// not written (the edit's connection syncs at every commit). No read fails for it: a journal's
// rollback reads what reached the journal.
#include <pthread.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "sqlite/common.h"
#include "sqlite/forwarding_vfs.h"

namespace fu::sqlite {
namespace {

constexpr int kRun = 64 << 10;  // the default VFS fails some writes of 128 KiB or more

class EditVfs : public ForwardingVfs<EditVfs> {
 public:
  EditVfs() : ForwardingVfs(kEditVfs, nullptr) {
    register_vfs(false);
    // A child of fork() has no writing thread: it starts its own once it needs one. The runs
    // handed over at the fork are the parent's to write.
    static EditVfs* self = this;  // one layer for the process's life
    pthread_atfork([] { self->m_.lock(); }, [] { self->m_.unlock(); },
                   [] {
                     // The parent's thread, which this process does not have, and the condition
                     // variables it may have waited on, made anew.
                     self->thread_ = nullptr;
                     new (&self->wake_) std::condition_variable();
                     new (&self->done_) std::condition_variable();
                     for (Job& j : self->jobs_) j.bytes.clear();
                     self->first_ = self->queued_ = 0;
                     self->m_.unlock();
                   });
  }

 private:
  // A run that could not be written: SQLite's result code, and the errno that the thread given
  // the failure must see (SQLite asks for it through xGetLastError, which reads errno).
  struct Failure {
    int rc = SQLITE_OK;
    int err = 0;
    sqlite3_int64 at = 0;  // where the run began: a truncation there or below drops it
    [[nodiscard]] int report() const {
      if (rc != SQLITE_OK) errno = err;
      return rc;
    }
  };

  friend class ForwardingVfs<EditVfs>;
  struct File : ForwardedFile {
    EditVfs* vfs;
    bool buffered;       // a database file, a journal or a log: its writes are gathered
    bool database;       // a main database file
    bool queued;         // its runs go to the writing thread (a log's are written at once)
    Failure failed;      // the first gathered run that could not be written: every later sync fails
    Failure unreported;  // a failed run that no call has returned yet
    sqlite3_int64 at;    // where the run in `run` begins
    std::vector<char>* run;
    File* next;  // in the layer's list of buffered files
    File* prev;
  };

  // A run handed to the writing thread.
  struct Job {
    File* file = nullptr;
    sqlite3_int64 at = 0;
    std::vector<char> bytes;
  };
  static constexpr size_t kQueued = 16;  // runs handed over and not yet written, at most

  using Lock = std::unique_lock<std::mutex>;

  // Hands file f's run to the writing thread (m_ held), waiting while kQueued runs wait; f goes
  // on with the buffer written last (so that no more buffers are in use than runs have waited
  // at once).
  void queue_run(File* f, Lock& lock) {
    if (f->run->empty()) return;
    if (!f->queued) {
      write_now(f, lock);
      return;
    }
    if (!thread_) {
      spares_.reserve(kQueued + 1);
      thread_ = new std::thread([this] { write_queued(); });
    }
    done_.wait(lock, [&] { return queued_ < kQueued; });
    Job& j = jobs_[(first_ + queued_) % kQueued];
    j.file = f;
    j.at = f->at;
    j.bytes = std::move(*f->run);
    if (spares_.empty()) {
      *f->run = std::vector<char>();
      f->run->reserve(kRun);
    } else {
      *f->run = std::move(spares_.back());
      spares_.pop_back();
    }
    ++queued_;
    wake_.notify_one();
  }
  // The first buffered file of the kind asked for with a run waiting (m_ held).
  [[nodiscard]] File* waiting(bool databases) const {
    for (File* f = buffered_; f; f = f->next)
      if (f->database == databases && !f->run->empty()) return f;
    return nullptr;
  }
  // Hands over every run, the journals' and logs' before the database files' (m_ held). The list
  // is searched afresh after each: queue_run() may let go of m_ while it waits.
  void queue_all(Lock& lock) {
    for (const bool databases : {false, true})
      while (File* f = waiting(databases)) queue_run(f, lock);
  }
  // Hands over file f's run, after the journals' and logs' when f is a database file (m_ held).
  void queue_file(File* f, Lock& lock) {
    if (f->run->empty()) return;
    if (f->database)
      queue_all(lock);
    else
      queue_run(f, lock);
  }
  // Waits until every run handed over is written (m_ held).
  void wait_written(Lock& lock) {
    done_.wait(lock, [&] { return queued_ == 0; });
  }
  // The same; then the failure of a run that no call has returned yet: of any file, or, for a
  // call of a journal or a log (`own`), of that file only.
  int drain(Lock& lock, File* own = nullptr) {
    wait_written(lock);
    if (own && !own->database) return std::exchange(own->unreported, {}).report();
    for (File* f = buffered_; f; f = f->next)
      if (f->unreported.rc != SQLITE_OK) return std::exchange(f->unreported, {}).report();
    return SQLITE_OK;
  }
  // Writes every run, at a point that orders the writes.
  static int write_all(sqlite3_file* file) {
    EditVfs* self = of(file)->vfs;
    Lock lock(self->m_);
    self->queue_all(lock);
    return self->drain(lock);
  }
  // Writes file f's run (and what must go before it). A failure is reported only to a call that
  // writes, syncs or closes: a read or a size goes on with what the file holds (a journal's
  // rollback reads what reached it).
  static int write_own(sqlite3_file* file, bool report) {
    File* f = of(file);
    if (!f->buffered) return SQLITE_OK;
    Lock lock(f->vfs->m_);
    f->vfs->queue_file(f, lock);
    if (report) return f->vfs->drain(lock, f);
    f->vfs->wait_written(lock);
    return SQLITE_OK;
  }

  // Writes file f's run on the calling thread (m_ held, let go of during the write: only the
  // connection's own calls use f's run).
  void write_now(File* f, Lock& lock) {
    lock.unlock();
    const Failure failure = write_out(f, *f->run, f->at);
    lock.lock();
    f->run->clear();
    note(f, failure);
  }
  // Writes `bytes` at `at` of file f (m_ not held); what it met.
  static Failure write_out(File* f, const std::vector<char>& bytes, sqlite3_int64 at) {
    const int rc = f->real->pMethods->xWrite(f->real, bytes.data(), static_cast<int>(bytes.size()), at);
    return {rc, errno, at};
  }
  // Keeps a failed write's failure in f (m_ held).
  static void note(File* f, const Failure& failure) {
    if (failure.rc == SQLITE_OK) return;
    if (f->failed.rc == SQLITE_OK) f->failed = failure;
    if (f->unreported.rc == SQLITE_OK) f->unreported = failure;
  }

  // The writing thread: writes the runs handed over, in order, one at a time.
  void write_queued() {
    Lock lock(m_);
    while (true) {
      wake_.wait(lock, [&] { return queued_ > 0; });
      Job& j = jobs_[first_];  // stays in its slot, which nobody else uses, until written
      File* f = j.file;
      lock.unlock();
      const Failure failure = write_out(f, j.bytes, j.at);
      lock.lock();
      j.bytes.clear();
      if (spares_.size() < spares_.capacity()) spares_.push_back(std::move(j.bytes));
      note(f, failure);
      first_ = (first_ + 1) % kQueued;
      --queued_;
      done_.notify_all();
    }
  }

  // A file the VFS below has opened.
  void opened(File* f, int flags) {
    sqlite3_file* r = f->real;
    f->vfs = this;
    f->buffered = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // A log, and a database file whose header gives it a log (read and write versions 2), write
    // their runs on the connection's thread.
    f->queued = (flags & SQLITE_OPEN_WAL) == 0;
    if (f->database) {
      unsigned char versions[2] = {};
      if (r->pMethods->xRead(r, versions, 2, 18) == SQLITE_OK && versions[0] == 2 && versions[1] == 2)
        f->queued = false;
    }
    f->failed = f->unreported = {};
    f->at = 0;
    f->run = nullptr;
    if (f->buffered) {
      f->run = new std::vector<char>();
      f->run->reserve(kRun);
      std::lock_guard lock(m_);
      f->prev = nullptr;
      f->next = buffered_;
      if (f->next) f->next->prev = f;
      buffered_ = f;
    }
  }

  static int close(sqlite3_file* file) {
    File* f = of(file);
    EditVfs* self = f->vfs;
    int rc = write_own(file, true);
    if (f->buffered) {
      std::lock_guard lock(self->m_);
      (f->prev ? f->prev->next : self->buffered_) = f->next;
      if (f->next) f->next->prev = f->prev;
    }
    delete f->run;
    const int closed = ForwardingVfs::close(file);
    return rc != SQLITE_OK ? rc : closed;
  }

  // A read waits only for the writing of a run that it overlaps.
  static int read(sqlite3_file* file, void* p, int n, sqlite3_int64 at) {
    File* f = of(file);
    if (f->buffered) {
      EditVfs* self = f->vfs;
      Lock lock(self->m_);
      auto overlaps = [&](sqlite3_int64 from, size_t size) {
        return size > 0 && at < from + static_cast<sqlite3_int64>(size) && from < at + n;
      };
      bool wait = overlaps(f->at, f->run->size());
      if (wait) self->queue_file(f, lock);
      for (size_t i = 0; i < self->queued_ && !wait; ++i) {
        const Job& j = self->jobs_[(self->first_ + i) % kQueued];
        wait = j.file == f && overlaps(j.at, j.bytes.size());
      }
      if (wait) self->wait_written(lock);
    }
    return f->real->pMethods->xRead(f->real, p, n, at);
  }

  static int write(sqlite3_file* file, const void* p, int n, sqlite3_int64 at) {
    File* f = of(file);
    if (!f->buffered) return f->real->pMethods->xWrite(f->real, p, n, at);  // a temporary file
    EditVfs* self = f->vfs;
    Lock lock(self->m_);
    std::vector<char>& run = *f->run;
    const bool breaks = !run.empty() && (at != f->at + static_cast<sqlite3_int64>(run.size()) || run.size() + n > kRun);
    if (breaks) self->queue_file(f, lock);
    // A run of this file that failed, before or just now, fails this write (which is not taken).
    if (f->unreported.rc != SQLITE_OK) return std::exchange(f->unreported, {}).report();
    if (n > kRun) {
      self->queue_file(f, lock);  // a database file's write goes after the journal's
      if (const int rc = self->drain(lock, f); rc != SQLITE_OK) return rc;
      return f->real->pMethods->xWrite(f->real, p, n, at);
    }
    if (run.empty()) f->at = at;
    run.insert(run.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    return SQLITE_OK;
  }

  static int truncate(sqlite3_file* file, sqlite3_int64 n) {
    File* f = of(file);
    {
      EditVfs* self = f->vfs;
      Lock lock(self->m_);
      self->queue_all(lock);
      self->wait_written(lock);
      // What is cut off no longer fails anything (a rollback cuts the pages that did not fit).
      if (n <= f->failed.at) f->failed = {};
      if (n <= f->unreported.at) f->unreported = {};
      if (const int rc = self->drain(lock); rc != SQLITE_OK) return rc;
    }
    return f->real->pMethods->xTruncate(f->real, n);
  }
  static int sync(sqlite3_file* file, int flags) {
    File* f = of(file);
    {
      Lock lock(f->vfs->m_);
      f->vfs->queue_all(lock);
      if (const int rc = f->vfs->drain(lock); rc != SQLITE_OK) return rc;
      if (f->failed.rc != SQLITE_OK) return f->failed.report();
    }
    return f->real->pMethods->xSync(f->real, flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) {
    write_own(f, false);
    return real(f)->pMethods->xFileSize(real(f), n);
  }
  static int unlock(sqlite3_file* f, int l) {
    if (of(f)->database) write_all(f);  // a failure here is the next sync's
    return real(f)->pMethods->xUnlock(real(f), l);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    write_own(f, false);
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (const int rc = write_all(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    if (const int rc = write_all(f); rc != SQLITE_OK) return rc;
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) {
    write_all(f);  // a failure here is the next sync's
    real(f)->pMethods->xShmBarrier(real(f));
  }
  static int shm_unmap(sqlite3_file* f, int del) {
    write_all(f);
    return real(f)->pMethods->xShmUnmap(real(f), del);
  }
  // (No memory-mapped reads, ForwardingVfs: they would go round the runs not yet written.)

  std::mutex m_;
  // The files whose writes are gathered, linked through File::next: a list that allocates
  // nothing.
  File* buffered_ = nullptr;
  // The runs handed to the writing thread: a ring of kQueued slots, queued_ of them from first_
  // on (the first of them the one being written).
  std::array<Job, kQueued> jobs_;
  std::vector<std::vector<char>> spares_;  // written runs' buffers, the last written last
  size_t first_ = 0, queued_ = 0;
  std::condition_variable wake_, done_;
  std::thread* thread_ = nullptr;  // started with the first run handed over, for the process's life
};

}  // namespace

const char* edit_vfs() {
  static EditVfs* const vfs = new EditVfs();  // registered with SQLite for the process's life
  (void)vfs;
  return kEditVfs;
}

}  // namespace fu::sqlite
