#pragma once
// What each mutex guards, stated so that clang checks it (-Wthread-safety, in the clang-tidy run
// of scripts/run-clang-tidy.sh): GUARDED_BY on a member that is read or written only with the
// mutex held, REQUIRES on a function called with it held, EXCLUDES on one that takes it. Under
// g++ the attributes are nothing.
//
// std::mutex carries no such attributes under libstdc++: Mutex and MutexLock are the annotated
// pair the host locks with. A wait on a condition variable is written as a loop around
// MutexLock::wait, whose condition the check reads as under the lock (a predicate lambda would
// be checked as a function of its own, without it).
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FU_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define FU_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) FU_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY FU_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) FU_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) FU_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) FU_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FU_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FU_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) FU_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace fu {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex from its construction to its destruction, except between unlock() and lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Lets go of the mutex until `cv` is notified (or wakes spuriously), and holds it again.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // The same, until `t` at the latest.
  template <class TimePoint>
  void wait_until(std::condition_variable& cv, TimePoint t) {
    cv.wait_until(lock_, t);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace fu
