#pragma once
// The write-behind thread of an edit, shared by both drivers: the scan hands it jobs (a block of
// a table's copy, a batch of a database's records) and goes on with its own work while the
// thread writes them.
//
// The invariant:
// - Order: jobs are written one at a time, in the order they were handed over; at most one is in
//   flight, and at most `depth` more wait behind it (submit() waits for room).
// - The first failure is sticky: once a job fails, nothing more is written, what is queued is
//   dropped, and every later submit() and drain() returns that failure.
// - Destruction drops what is still queued, waits for the job in flight, and joins the thread.
// - Buffers are recycled: submit() moves the job in and hands back a job already written (or an
//   empty one), so a scan reuses a few buffers instead of allocating one per job.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "fu/host/status.h"

namespace fu {

template <class Job>
class WriterThread {
 public:
  // Writes one job on the writer's thread; a failure stops the writing.
  using Write = std::function<Status(Job&)>;

  WriterThread(size_t depth, Write write) : depth_(depth), write_(std::move(write)), thread_([this] { run(); }) {
    assert(depth_ > 0 && "a writer with no room would never take a job");
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread() {
    {
      MutexLock lock(m_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_all();
    thread_.join();
  }

  // Queues `job` (waiting while `depth` jobs wait already) and leaves in it a job that was written
  // (or a moved-from one when none is spare). The first failure, once there was one.
  Status submit(Job& job) EXCLUDES(m_) {
    MutexLock lock(m_);
    while (queue_.size() >= depth_ && failed_.is_ok()) lock.wait(done_);
    if (!failed_.is_ok()) return failed_;
    queue_.push_back(std::move(job));
    if (!spares_.empty()) {
      job = std::move(spares_.back());
      spares_.pop_back();
    }
    work_.notify_one();
    return Status::ok();
  }

  // Waits until every job handed over is written; the first failure.
  Status drain() EXCLUDES(m_) {
    MutexLock lock(m_);
    while ((!queue_.empty() || busy_) && failed_.is_ok()) lock.wait(done_);
    return failed_;
  }

 private:
  void run() EXCLUDES(m_) {
    MutexLock lock(m_);
    while (true) {
      while (!stop_ && queue_.empty()) lock.wait(work_);
      if (stop_) return;
      assert(!busy_ && "one job in flight at most");
      // Nothing is queued behind a failure: the failing run cleared the queue, submit() refuses.
      assert(failed_.is_ok());
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      Status s = write_(job);
      lock.lock();
      busy_ = false;
      if (!s && failed_.is_ok()) failed_ = std::move(s);
      if (!failed_.is_ok()) queue_.clear();
      spares_.push_back(std::move(job));
      done_.notify_all();
    }
  }

  const size_t depth_;
  const Write write_;
  Mutex m_;
  std::condition_variable work_, done_;
  std::deque<Job> queue_ GUARDED_BY(m_);
  std::vector<Job> spares_ GUARDED_BY(m_);
  bool busy_ GUARDED_BY(m_) = false;  // a job taken from the queue and not yet written
  bool stop_ GUARDED_BY(m_) = false;
  Status failed_ GUARDED_BY(m_);
  std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace fu
