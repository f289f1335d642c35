#include "base/periodic_sync.h"

#include <unistd.h>

#include <cerrno>

namespace fu {

PeriodicSync::PeriodicSync(int fd) : fd_(fd) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

PeriodicSync::~PeriodicSync() {
  (void)stop();
  if (fd_ >= 0) ::close(fd_);
}

int PeriodicSync::stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return err_;
}

void PeriodicSync::run() {
  std::unique_lock lock(m_);
  while (!wake_.wait_for(lock, kEvery, [&] { return stop_; })) {
    lock.unlock();
    const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
    lock.lock();
    if (err != 0 && err_ == 0) err_ = err;
  }
}

}  // namespace fu
