#pragma once
// Approximate 64-bit counters for values changed often on many CPUs and read
// rarely: each CPU accumulates a small delta and folds it into the shared
// count under the lock once it reaches the batch size. percpu_counter_read
// is off by at most batch x online CPUs; __percpu_counter_sum is exact with
// respect to folds.
#include <ovrel/list.h>
#include <ovrel/percpu.h>
#include <ovrel/spinlock.h>
#include <ovrel/gfp.h>

struct lock_class_key;

struct percpu_counter {
    spinlock lock; // raw: taken with interrupts disabled
    s64 count;
    list_head list; // all counters, for folding the deltas of dead CPUs
    s32 *counters;  // per-CPU deltas
};

extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp,
                                        lock_class_key *key);
#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init(fbc, value, gfp, nullptr)
void percpu_counter_destroy(percpu_counter *fbc);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter *fbc);
int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch);
void percpu_counter_sync(percpu_counter *fbc);
// CPU-hotplug callbacks ("lib/percpu_cnt:online" and "lib/percpu_cnt:dead").
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
// Registers the hotplug callbacks once at start-up.
int percpu_counter_startup(void);

static inline int percpu_counter_compare(percpu_counter *fbc, s64 rhs)
{
    return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline void percpu_counter_add(percpu_counter *fbc, s64 amount)
{
    percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
static inline s64 percpu_counter_sum_positive(percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}
static inline s64 percpu_counter_sum(percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_read(percpu_counter *fbc) { return READ_ONCE(fbc->count); }
static inline s64 percpu_counter_read_positive(percpu_counter *fbc)
{
    s64 ret = READ_ONCE(fbc->count);
    return ret >= 0 ? ret : 0;
}
static inline bool percpu_counter_initialized(percpu_counter *fbc) { return fbc->counters != nullptr; }
static inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
