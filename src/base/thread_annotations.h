// Lock annotations that clang's -Wthread-safety checks at compile time, and a
// mutex the checker understands.
//
//   Mutex mu_;
//   int n_ GUARDED_BY(mu_);
//   void Bump() EXCLUDES(mu_) { MutexLock lk(mu_); ++n_; }
//   void BumpLocked() REQUIRES(mu_) { ++n_; }
//
// Under gcc the macros expand to nothing and Mutex is a plain std::mutex in a
// thin coat, so the annotations cost nothing there. libstdc++'s std::mutex
// carries no capability attribute, hence the wrapper: members guarded by a
// std::mutex cannot be checked. Mutex is BasicLockable, so
// std::condition_variable_any can wait on it (or on a MutexLock).
#pragma once

#include <mutex>

#if defined(__clang__)
#define QOS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QOS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QOS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QOS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QOS_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QOS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QOS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QOS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QOS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QOS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QOS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qos {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock()/lock() let a condition variable
// (std::condition_variable_any) release and retake it while waiting.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace qos
