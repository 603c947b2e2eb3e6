#pragma once
// Lock annotations checked by the compiler's thread-safety analysis.
//
// A lock record is a capability; the functions that take and drop it say so,
// a field names the lock that protects it, and a function whose name ends in
// `_locked` states the lock its caller must hold. The kernel is built with
// -Wthread-safety as an error, so touching a guarded field without its lock,
// leaving a function with a lock it did not promise to return, or calling a
// `_locked` function without the lock fails to compile.
//
// Other compilers (and the host test build, which does not enable the
// warning) see the attributes as harmless or not at all.
#if defined(__clang__)
#define __ts_attr(...) __attribute__((__VA_ARGS__))
#else
#define __ts_attr(...)
#endif

// On a record type: instances are locks; `name` appears in diagnostics.
#define __capability(name) __ts_attr(capability(name))
// On a guard class: it takes a lock when built and drops it when destroyed.
#define __scoped_capability __ts_attr(scoped_lockable)

// On a field: reads and writes need `lock` (writes need it exclusively).
#define __guarded_by(lock) __ts_attr(guarded_by(lock))
// On a pointer field: the memory it points to is protected by `lock`.
#define __pt_guarded_by(lock) __ts_attr(pt_guarded_by(lock))
// On a lock declaration: the order in which locks nest.
#define __acquired_before(...) __ts_attr(acquired_before(__VA_ARGS__))
#define __acquired_after(...) __ts_attr(acquired_after(__VA_ARGS__))

// On a function: it returns holding the named lock(s) (none named: `this`).
#define __acquires(...) __ts_attr(acquire_capability(__VA_ARGS__))
#define __acquires_shared(...) __ts_attr(acquire_shared_capability(__VA_ARGS__))
// On a function: it is entered holding the lock(s) and returns without them.
#define __releases(...) __ts_attr(release_capability(__VA_ARGS__))
#define __releases_shared(...) __ts_attr(release_shared_capability(__VA_ARGS__))
#define __releases_generic(...) __ts_attr(release_generic_capability(__VA_ARGS__))
// On a function: it holds the lock(s) on return exactly when it returns `ret`.
#define __try_acquires(ret, ...) __ts_attr(try_acquire_capability(ret, __VA_ARGS__))
#define __try_acquires_shared(ret, ...) __ts_attr(try_acquire_shared_capability(ret, __VA_ARGS__))
// On a function: the caller must hold the lock(s) (the `_locked` rule).
#define __requires(...) __ts_attr(requires_capability(__VA_ARGS__))
#define __requires_shared(...) __ts_attr(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock(s) (it takes them itself).
#define __excludes(...) __ts_attr(locks_excluded(__VA_ARGS__))
// On a function: after it returns the lock is known to be held (it checks,
// and stops the machine otherwise).
#define __asserts_held(...) __ts_attr(assert_capability(__VA_ARGS__))
#define __asserts_shared_held(...) __ts_attr(assert_shared_capability(__VA_ARGS__))
// On a function returning a lock pointer: which lock expression it returns.
#define __returns_lock(lock) __ts_attr(lock_returned(lock))

// Turns the analysis off for one function. Only for the lock primitives
// themselves and for code whose lock is chosen at run time in a way the
// analysis cannot follow; each use carries a one-line reason.
#define __no_thread_safety_analysis __ts_attr(no_thread_safety_analysis)
