/*
 * Runs a background thread that waits, flushes the file and keeps the first error for stop() to
 * return. The mutex guards the stop flag and that error.
 */
#include "base/periodic_sync.h"

#include <unistd.h>

#include <cerrno>

namespace fu {

PeriodicSync::PeriodicSync(int fd) : fd_(fd) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

PeriodicSync::~PeriodicSync() {
  (void)stop();
  // Closed only after stop() has joined the thread, which uses the descriptor until then.
  if (fd_ >= 0) ::close(fd_);
}

int PeriodicSync::stop() {
  {
    MutexLock lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(m_);
  return err_;
}

void PeriodicSync::run() {
  MutexLock lock(m_);
  while (true) {
    // kEvery after the last flush ended, unless stopped before.
    const auto next = std::chrono::steady_clock::now() + kEvery;
    while (!stop_ && std::chrono::steady_clock::now() < next) lock.wait_until(wake_, next);
    if (stop_) return;
    // Unlocked during the flush, so that stop() can set its flag meanwhile.
    lock.unlock();
    const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
    lock.lock();
    if (err != 0 && err_ == 0) err_ = err;
  }
}

}  // namespace fu
