// Lock annotations that clang's -Wthread-safety checks: which mutex guards a
// field, which functions need a mutex held or must be called without it. They
// expand to nothing for other compilers, which build the same code unchecked.
#pragma once

#if defined(__clang__)
#define TESSARO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex).
#define CAPABILITY(x) TESSARO_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TESSARO_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the lock held.
#define GUARDED_BY(x) TESSARO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TESSARO_THREAD_ANNOTATION(pt_guarded_by(x))

// The lock is taken after (or before) the named ones, where both are taken.
#define ACQUIRED_AFTER(...) TESSARO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TESSARO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) TESSARO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TESSARO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes (or gives up) the locks and returns with them held (or free).
#define ACQUIRE(...) TESSARO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TESSARO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TESSARO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TESSARO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) TESSARO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
    TESSARO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) TESSARO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held; the analysis trusts it.
#define ASSERT_CAPABILITY(x) TESSARO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TESSARO_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TESSARO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow;
// every use says why.
#define NO_THREAD_SAFETY_ANALYSIS TESSARO_THREAD_ANNOTATION(no_thread_safety_analysis)
