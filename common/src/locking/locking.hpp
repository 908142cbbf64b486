#pragma once

// Locking the compiler can check. Under clang with -Wthread-safety (scripts/check-thread-safety)
// a member marked CALDERMOSS_GUARDED_BY(mutex_) may only be touched while `mutex_` is held, a
// function marked CALDERMOSS_REQUIRES(mutex_) only called with it held, and so on. Under GCC the
// macros are empty and the types below are a std::mutex and its locks, nothing more.
//
//   mutable locking::Mutex mutex_;
//   std::map<Key, Job> jobs_ CALDERMOSS_GUARDED_BY(mutex_);
//
//   locking::Lock lock(mutex_);                  // for a scope
//   locking::UniqueLock lock(mutex_);            // to wait on a condition variable:
//   cv_.wait(lock.native(), [&] { mutex_.assert_held(); return !jobs_.empty(); });
//
// The standard library's mutexes carry no annotations, so state the analysis should check is
// guarded by a locking::Mutex.

#include <mutex>

#if defined(__clang__)
#define CALDERMOSS_LOCKING_ATTRIBUTE(x) __attribute__((x))
#else
#define CALDERMOSS_LOCKING_ATTRIBUTE(x)
#endif

#define CALDERMOSS_CAPABILITY(x) CALDERMOSS_LOCKING_ATTRIBUTE(capability(x))
#define CALDERMOSS_SCOPED_CAPABILITY CALDERMOSS_LOCKING_ATTRIBUTE(scoped_lockable)
#define CALDERMOSS_GUARDED_BY(x) CALDERMOSS_LOCKING_ATTRIBUTE(guarded_by(x))
#define CALDERMOSS_PT_GUARDED_BY(x) CALDERMOSS_LOCKING_ATTRIBUTE(pt_guarded_by(x))
#define CALDERMOSS_ACQUIRED_BEFORE(...) CALDERMOSS_LOCKING_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define CALDERMOSS_ACQUIRED_AFTER(...) CALDERMOSS_LOCKING_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define CALDERMOSS_REQUIRES(...) CALDERMOSS_LOCKING_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define CALDERMOSS_ACQUIRE(...) CALDERMOSS_LOCKING_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define CALDERMOSS_RELEASE(...) CALDERMOSS_LOCKING_ATTRIBUTE(release_capability(__VA_ARGS__))
#define CALDERMOSS_TRY_ACQUIRE(...) \
  CALDERMOSS_LOCKING_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define CALDERMOSS_EXCLUDES(...) CALDERMOSS_LOCKING_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define CALDERMOSS_ASSERT_CAPABILITY(x) CALDERMOSS_LOCKING_ATTRIBUTE(assert_capability(x))
#define CALDERMOSS_RETURN_CAPABILITY(x) CALDERMOSS_LOCKING_ATTRIBUTE(lock_returned(x))
#define CALDERMOSS_NO_THREAD_SAFETY_ANALYSIS CALDERMOSS_LOCKING_ATTRIBUTE(no_thread_safety_analysis)

namespace caldermoss::locking {

class UniqueLock;

class CALDERMOSS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CALDERMOSS_ACQUIRE() { mutex_.lock(); }
  void unlock() CALDERMOSS_RELEASE() { mutex_.unlock(); }
  bool try_lock() CALDERMOSS_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see it: inside a
  // condition variable's predicate, which runs under the waiter's lock.
  void assert_held() const CALDERMOSS_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Holds the mutex for a scope.
class CALDERMOSS_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) CALDERMOSS_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() CALDERMOSS_RELEASE() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mutex_;
};

// A lock that can be let go and taken again, and waited on.
class CALDERMOSS_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) CALDERMOSS_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() CALDERMOSS_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() CALDERMOSS_ACQUIRE() { lock_.lock(); }
  void unlock() CALDERMOSS_RELEASE() { lock_.unlock(); }

  // The standard lock underneath, for condition-variable waits and the async runtime's deadline
  // waits: they let the mutex go while they wait and hold it again when they return.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace caldermoss::locking
