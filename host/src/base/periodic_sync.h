#pragma once
// A thread that flushes one file to disk every few tens of milliseconds while an edit writes it.
// A disk flushes in time proportional to what it was given since its last flush, so flushing as
// the edit goes leaves the fsync that makes the edit durable little to do, and the writing does
// not wait for it.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/thread_safety.h"

namespace fu {

class PeriodicSync {
 public:
  static constexpr std::chrono::milliseconds kEvery{40};

  // Takes ownership of fd (a descriptor of its own: a write error of the file shows in one of the
  // flushes made through it, and no later descriptor would see it again). Without a valid fd it
  // does nothing, and the final fsync does all.
  explicit PeriodicSync(int fd);
  PeriodicSync(const PeriodicSync&) = delete;
  PeriodicSync& operator=(const PeriodicSync&) = delete;
  ~PeriodicSync();

  // Stops flushing; 0, or the errno of the first flush that failed.
  int stop() EXCLUDES(m_);

 private:
  void run() EXCLUDES(m_);

  const int fd_;
  Mutex m_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(m_) = false;
  int err_ GUARDED_BY(m_) = 0;
  std::thread thread_;
};

}  // namespace fu
