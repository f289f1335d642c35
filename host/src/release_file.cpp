#include "release_file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fu {
namespace {

// Closes every descriptor but a and b (the process is a fresh fork: nothing else of it runs).
void close_all_but(int a, int b) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  if (lo > 0) ::close_range(0, static_cast<unsigned>(lo - 1), 0);
  if (hi > lo + 1) ::close_range(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0);
  ::close_range(static_cast<unsigned>(hi + 1), ~0U, 0);
}

}  // namespace

void release_replaced(int fd, uint64_t size) {
  if (fd < 0) return;
  int gate[2];
  if (size < kReleaseDetachedFrom || ::pipe2(gate, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // A child forks the holder and exits at once, so the holder belongs to no one here (nothing to
  // reap). Between fork and _exit both run only async-signal-safe calls: other threads of this
  // process may hold locks.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    // The holder: keeps only the file and the gate's reading end, and waits until every writing
    // end is closed (this process's, after its own descriptor of the file), so that its exit is
    // the file's last close.
    close_all_but(fd, gate[0]);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(fd);
  ::close(gate[1]);
  if (child > 0)
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace fu
