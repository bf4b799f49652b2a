#pragma once
// Mutexes the compiler checks. `Mutex` (and `RecursiveMutex`) are std::mutex
// (std::recursive_mutex) marked as capabilities for Clang's thread-safety
// analysis, so that a field declared `GUARDED_BY(mutex_)` cannot be read or
// written without the lock, and a function declared `REQUIRES(mutex_)`
// cannot be called without it. The clang build with -Wthread-safety (the
// thread-safety preset, which CI runs) turns a missed lock into a compile
// error; under GCC the annotations are empty.
//
// Lock with `MutexLock lock(mutex_);` rather than std::lock_guard: the
// standard lock types carry no annotations, so the analysis would not know
// the lock is held. A `MutexLock` can be unlocked and locked again within its
// scope (to call out without the lock), and the analysis follows that too;
// a function that REQUIRES the lock calls out inside a `MutexUnlock`.
// Wait on a `platform::Condition` (Clock.h) with the Mutex itself, testing
// the guarded state in the caller's loop, where the analysis sees the lock.
//
// Easy to get wrong: the analysis reasons about one function at a time. A
// lambda is a function of its own, so a lambda that reads guarded state while
// its caller holds the lock must say so (`[&]() REQUIRES(mutex_) { ... }`),
// and a `...Locked` helper says `REQUIRES(mutex_)` instead of a comment.
// A recursive mutex is checked like any other within one function; taking it
// again through a call, which it allows, is not checked.

#include <mutex>

#if defined(__clang__)
#define FERRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FERRO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex), named in messages as `x`.
#define CAPABILITY(x) FERRO_THREAD_ANNOTATION(capability(x))
// An object that holds a capability for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY FERRO_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the mutex held.
#define GUARDED_BY(x) FERRO_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the mutex held.
#define PT_GUARDED_BY(x) FERRO_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that must be called with these mutexes held.
#define REQUIRES(...) FERRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must be called with these mutexes not held (it takes them).
#define EXCLUDES(...) FERRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes / releases the mutexes (or, on a capability or a
// scoped lock, the object itself).
#define ACQUIRE(...) FERRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FERRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FERRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks at run time that the mutex is held (and tells the
// analysis so).
#define ASSERT_CAPABILITY(x) FERRO_THREAD_ANNOTATION(assert_capability(x))
// A function returning a reference to the mutex that guards something.
#define RETURN_CAPABILITY(x) FERRO_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS FERRO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex (or another standard mutex) as a capability. Use the names
// below.
template <class Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see
  // it (taken by a caller, reached here under another name). Checks nothing
  // at run time: say beside each use who took it.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard mutex underneath, for a wait that needs one (Condition);
  // the caller holds this mutex across the use.
  Native& native() { return mutex_; }

 private:
  Native mutex_;
};

using Mutex = BasicMutex<std::mutex>;

// A mutex the same thread may take again while it holds it. Kept where a
// callback made under the lock can re-enter the object; new code prefers
// Mutex and calls out without the lock.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a Mutex (or RecursiveMutex) for its scope: `MutexLock lock(mutex_);`.
// unlock() and lock() let a scope call out without the lock and take it back.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  M& mutex_;
  bool held_ = true;
};

// Releases a held Mutex for its scope and takes it back at the end, also
// when an exception leaves the scope: for a call out (a callback, a task)
// made from code that otherwise runs under the lock.
template <class M>
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(M& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  M& mutex_;
};

}  // namespace platform
