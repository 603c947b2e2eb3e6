/*
 * Generates one family of operations for int, s64 and long counters from a single macro, then adds
 * exchange, compare-exchange and fences for plain words. Within the family, read-modify-write
 * operations that return nothing are relaxed, while those that return a value are sequentially
 * consistent. Code that publishes data through a relaxed operation therefore needs a fence or the
 * acquire and release forms.
 */
#pragma once
// Atomic integers over the compiler's builtins. The kernel is built with
// -mno-outline-atomics, so these expand to LSE or exclusive-pair sequences.
#include <ovrel/compiler.h>

// The struct wrapper keeps v++ on an atomic from compiling, so updates go through the functions
// below.
typedef struct { int counter; } atomic_t;
typedef struct { s64 counter; } atomic64_t;
typedef struct { long counter; } atomic_long_t;
#define ATOMIC_INIT(i) { (i) }

// With a counter of 3, add_return(2) answers 5 but fetch_add(2) answers 3. When several callers
// drop a count, dec_and_test is true just for the one that takes it from 1 to 0. cmpxchg answers
// the value it found, so it stored n only if that equals the expected one. try_cmpxchg writes the
// found value into *old on failure, so a retry loop need not read the counter again. A failed
// compare gives no ordering.
#define __ATOMIC_OPS(prefix, atype, ctype)                                                      \
    static __always_inline ctype prefix##_read(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
    static __always_inline ctype prefix##_read_acquire(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
    static __always_inline void prefix##_set(atype *v, ctype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void prefix##_set_release(atype *v, ctype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
    static __always_inline void prefix##_add(ctype i, atype *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void prefix##_sub(ctype i, atype *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void prefix##_inc(atype *v) { prefix##_add(1, v); }                    \
    static __always_inline void prefix##_dec(atype *v) { prefix##_sub(1, v); }                   \
    static __always_inline ctype prefix##_add_return(ctype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_sub_return(ctype i, atype *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_fetch_add(ctype i, atype *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_fetch_sub(ctype i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_fetch_or(ctype i, atype *v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_fetch_and(ctype i, atype *v) { return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static __always_inline void prefix##_or(ctype i, atype *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline void prefix##_and(ctype i, atype *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); } \
    static __always_inline ctype prefix##_inc_return(atype *v) { return prefix##_add_return(1, v); } \
    static __always_inline ctype prefix##_dec_return(atype *v) { return prefix##_sub_return(1, v); } \
    static __always_inline bool prefix##_dec_and_test(atype *v) { return prefix##_sub_return(1, v) == 0; } \
    static __always_inline bool prefix##_inc_and_test(atype *v) { return prefix##_add_return(1, v) == 0; } \
    static __always_inline ctype prefix##_xchg(atype *v, ctype n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
    static __always_inline ctype prefix##_cmpxchg(atype *v, ctype old, ctype n)                  \
    {                                                                                           \
        __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); \
        return old;                                                                             \
    }                                                                                           \
    static __always_inline bool prefix##_try_cmpxchg(atype *v, ctype *old, ctype n)             \
    {                                                                                           \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); \
    }

__ATOMIC_OPS(atomic, atomic_t, int)
__ATOMIC_OPS(atomic64, atomic64_t, s64)
__ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef __ATOMIC_OPS

// Plain-word helpers with explicit ordering.
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define xchg(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)
#define xchg_relaxed(p, v) __atomic_exchange_n((p), (v), __ATOMIC_RELAXED)
template <typename T, typename U>
static __always_inline T cmpxchg_helper(T *p, T old, U n, int success)
{
    // The false argument asks for the strong form, which fails only when *p differs from old, so
    // callers need no loop for spurious failures.
    __atomic_compare_exchange_n(p, &old, (T)n, false, success, __ATOMIC_RELAXED);
    // On a mismatch the builtin has overwritten old with the current value: with *p at 5,
    // expecting 4 returns 5 and stores nothing.
    return old;
}
// The cast gives old the pointee's type; without it a long pointer with a literal 0 would deduce T
// as both long and int and not compile.
#define cmpxchg(p, o, n) cmpxchg_helper((p), (__typeof__(*(p)))(o), (n), __ATOMIC_SEQ_CST)
#define cmpxchg_acquire(p, o, n) cmpxchg_helper((p), (__typeof__(*(p)))(o), (n), __ATOMIC_ACQUIRE)
#define cmpxchg_relaxed(p, o, n) cmpxchg_helper((p), (__typeof__(*(p)))(o), (n), __ATOMIC_RELAXED)

// Only this fence also keeps an earlier store ahead of a later load; the two below do not.
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
// Needed around relaxed operations such as atomic_inc, which order nothing by themselves.
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
