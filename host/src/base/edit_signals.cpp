#include "fu/host/edit_signals.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

namespace fu {
namespace {

constexpr int kSlots = 32;

// A slot's path is written while the slot is claimed but not yet published; the handler reads
// only published slots.
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 claimed, 2 published
  char path[PATH_MAX];
};
// Constant-initialized (zero, in .bss): no start-up code touches the 128 KiB of paths.
constinit Slot g_slots[kSlots] = {};

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// The number of commit windows open, or -1 once the process is ending by a signal.
std::atomic<int> g_state{0};
std::atomic<int> g_pending{0};  // the signal that waits for the windows to close

// Removes the registered files and ends the process by `sig`, as its default action would.
void end_by(int sig) {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == 2) ::unlink(s.path);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// The handler may run on any thread, beside one in a commit window: the state decides between
// them, so that the process ends either before a window opens or after the last one closes.
void on_signal(int sig) {
  const int saved = errno;
  for (int v = g_state.load(); v >= 0;) {
    if (v == 0) {
      if (g_state.compare_exchange_strong(v, -1)) {
        end_by(sig);
        break;
      }
      continue;
    }
    int none = 0;
    g_pending.compare_exchange_strong(none, sig);
    // The windows may have closed before the signal was noted: then it is this handler's to end.
    v = g_state.load();
    if (v != 0) break;
  }
  errno = saved;
}

}  // namespace

void install_edit_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      for (int other : kSignals) sigaddset(&sa.sa_mask, other);  // one handler at a time
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

int register_temp_path(const char* path) {
  const size_t n = std::strlen(path);
  if (n >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    std::memcpy(g_slots[i].path, path, n + 1);
    g_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

bool open_commit_window() {
  for (int v = g_state.load(); v >= 0;)
    if (g_state.compare_exchange_weak(v, v + 1)) return true;
  return false;
}

void close_commit_window() {
  if (g_state.fetch_sub(1) != 1) return;
  if (const int sig = g_pending.exchange(0); sig != 0) {
    int v = 0;
    if (g_state.compare_exchange_strong(v, -1)) end_by(sig);
  }
}

void release_temp_path(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].state.store(0, std::memory_order_release);
}

}  // namespace fu
