// Lock preconditions the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety, an error in the Clang builds) proves that every member
// marked TOLM_GUARDED_BY(m) is touched only with m held, and that every
// function marked TOLM_REQUIRES(m) is called only with m held. Other
// compilers see the annotations as nothing.
//
// The analysis knows only annotated types, so code that wants the checks
// locks a tolm::Mutex with a tolm::MutexLock instead of std::mutex and
// std::lock_guard. A MutexLock can be waited on with
// std::condition_variable_any (it unlocks and relocks its Mutex).
#pragma once

#include <mutex>

#if defined(__clang__)
#define TOLM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLM_THREAD_ANNOTATION(x)
#endif

#define TOLM_CAPABILITY(x) TOLM_THREAD_ANNOTATION(capability(x))
#define TOLM_SCOPED_CAPABILITY TOLM_THREAD_ANNOTATION(scoped_lockable)
#define TOLM_GUARDED_BY(x) TOLM_THREAD_ANNOTATION(guarded_by(x))
#define TOLM_PT_GUARDED_BY(x) TOLM_THREAD_ANNOTATION(pt_guarded_by(x))
#define TOLM_ACQUIRED_AFTER(...) TOLM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TOLM_REQUIRES(...) TOLM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOLM_ACQUIRE(...) TOLM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOLM_RELEASE(...) TOLM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOLM_TRY_ACQUIRE(...) TOLM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TOLM_RETURN_CAPABILITY(x) TOLM_THREAD_ANNOTATION(lock_returned(x))
#define TOLM_EXCLUDES(...) TOLM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOLM_NO_THREAD_SAFETY_ANALYSIS TOLM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tolm {

// std::mutex, known to the analysis.
class TOLM_CAPABILITY("mutex") Mutex {
  public:
    void lock() TOLM_ACQUIRE() { m_.lock(); }
    void unlock() TOLM_RELEASE() { m_.unlock(); }
    bool try_lock() TOLM_TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    std::mutex m_;
};

// Holds a Mutex for its lifetime, like std::lock_guard. lock() and unlock()
// let std::condition_variable_any release it while it waits.
class TOLM_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) TOLM_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() TOLM_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() TOLM_ACQUIRE() { m_.lock(); }
    void unlock() TOLM_RELEASE() { m_.unlock(); }

  private:
    Mutex& m_;
};

}  // namespace tolm
