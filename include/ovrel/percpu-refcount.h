#pragma once
// Per-CPU reference counts: gets and puts cost one per-CPU add while the
// reference is live; killing it switches to one atomic count (after an RCU
// grace period, when no CPU still uses its per-CPU counter), from which the
// last put calls the release function.
#include <ovrel/atomic.h>
#include <ovrel/gfp.h>
#include <ovrel/percpu.h>
#include <ovrel/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(percpu_ref *);

// Flags of counter_word.
#define __PERCPU_REF_ATOMIC (1UL << 0) // the count lives in data->count
#define __PERCPU_REF_DEAD (1UL << 1)   // killed
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2
// The bias that keeps the atomic count off zero while per-CPU counts are out.
#define PERCPU_COUNT_BIAS (1UL << (BITS_PER_LONG - 1))

// Initialisation flags.
#define PERCPU_REF_INIT_ATOMIC (1 << 0)
#define PERCPU_REF_INIT_DEAD (1 << 1)
#define PERCPU_REF_ALLOW_REINIT (1 << 2)

struct percpu_ref_state {
    atomic_long_t count;
    percpu_ref_func_t *release;
    percpu_ref_func_t *switch_done_fn; // non-null while a switch to atomic is in flight
    bool stay_atomic : 1;
    bool can_reinit : 1;
    rcu_head rcu;
    percpu_ref *ref;
};

struct percpu_ref {
    // per-CPU counter address | flags; after teardown count << 2 | 3
    unsigned long counter_word;
    percpu_ref_state *data;
};

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(percpu_ref *ref);
void percpu_ref_reinit(percpu_ref *ref);
bool percpu_ref_is_zero(percpu_ref *ref);
void percpu_ref_noop_confirm_switch(percpu_ref *ref);

static inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter, or null when the count is atomic (read once).
static inline unsigned long *__ref_is_percpu(percpu_ref *ref)
{
    unsigned long word = READ_ONCE(ref->counter_word);
    if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD))
        return nullptr;
    return (unsigned long *)word;
}

static inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
    rcu_read_lock();
    unsigned long *pc = __ref_is_percpu(ref);
    if (pc)
        __atomic_fetch_add(this_cpu_ptr(pc), nr, __ATOMIC_RELAXED);
    else
        atomic_long_add((long)nr, &ref->data->count);
    rcu_read_unlock();
}
static inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// Takes a reference unless the count is already zero.
static inline bool percpu_ref_tryget_many(percpu_ref *ref, unsigned long nr)
{
    bool ret;
    rcu_read_lock();
    unsigned long *pc = __ref_is_percpu(ref);
    if (pc) {
        __atomic_fetch_add(this_cpu_ptr(pc), nr, __ATOMIC_RELAXED);
        ret = true;
    } else {
        long c = atomic_long_read(&ref->data->count);
        do {
            ret = c != 0;
        } while (ret && !atomic_long_try_cmpxchg(&ref->data->count, &c, c + (long)nr));
    }
    rcu_read_unlock();
    return ret;
}
static inline bool percpu_ref_tryget(percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

// Takes a reference only while the reference is live (not killed).
static inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
    bool ret = false;
    rcu_read_lock();
    unsigned long *pc = __ref_is_percpu(ref);
    if (pc) {
        __atomic_fetch_add(this_cpu_ptr(pc), 1UL, __ATOMIC_RELAXED);
        ret = true;
    } else if (!(READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD)) {
        long c = atomic_long_read(&ref->data->count);
        do {
            ret = c != 0;
        } while (ret && !atomic_long_try_cmpxchg(&ref->data->count, &c, c + 1));
    }
    rcu_read_unlock();
    return ret;
}

static inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
    rcu_read_lock();
    unsigned long *pc = __ref_is_percpu(ref);
    if (pc)
        __atomic_fetch_sub(this_cpu_ptr(pc), nr, __ATOMIC_RELAXED);
    else if (unlikely(atomic_long_sub_return((long)nr, &ref->data->count) == 0))
        ref->data->release(ref);
    rcu_read_unlock();
}
static inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(percpu_ref *ref)
{
    return READ_ONCE(ref->counter_word) & __PERCPU_REF_DEAD;
}
