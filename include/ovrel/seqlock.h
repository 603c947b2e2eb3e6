#pragma once
// Sequence counts and sequence locks. A writer makes the count odd for the
// length of a change and even again afterwards; a lock-free reader samples an
// even count, reads, and retries when the count moved meanwhile. A sequence
// lock adds a spin lock that serialises writers and that readers may take to
// exclude them (a reader's second, locked pass).
#include <ovrel/atomic.h>
#include <ovrel/compiler.h>
#include <ovrel/spinlock.h>
#include <asm/barrier.h>

struct seqcount {
    unsigned int sequence;
};
typedef seqcount seqcount_t;
// A count tied to a spin lock that its writers hold (documentation only).
typedef seqcount seqcount_spinlock_t;

#define SEQCNT_ZERO(name) { 0 }
static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }
#define seqcount_spinlock_init(s, lock) seqcount_init(s)

// The count as it is, odd or not.
static inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
    unsigned int v = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    smp_rmb();
    return v;
}
// The count with its low bit cleared: a sample taken during a write fails
// its later check instead of spinning now.
static inline unsigned int raw_seqcount_begin(const seqcount_t *s) { return raw_read_seqcount(s) & ~1U; }
// Waits until no write is in progress and answers the even count.
static inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
    unsigned int v;
    while ((v = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1)
        cpu_relax();
    smp_rmb();
    return v;
}
// Whether the count moved since start was sampled (the reads must be redone).
[[nodiscard]] static inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
    smp_rmb();
    return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}
static inline void raw_write_seqcount_begin(seqcount_t *s)
{
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    smp_wmb();
}
static inline void raw_write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}
#define write_seqcount_begin(s) raw_write_seqcount_begin(s)
#define write_seqcount_end(s) raw_write_seqcount_end(s)
// Fails every sample taken before, without a write section.
static inline void write_seqcount_invalidate(seqcount_t *s)
{
    smp_wmb();
    __atomic_store_n(&s->sequence, s->sequence + 2, __ATOMIC_RELAXED);
}

struct seqlock {
    seqcount_t seqcount;
    spinlock_t lock;
};
typedef seqlock seqlock_t;
#define DEFINE_SEQLOCK(name) seqlock_t name = { { 0 }, { { 0 } } }
static inline void seqlock_init(seqlock_t *sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}
static inline unsigned int read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
[[nodiscard]] static inline bool read_seqretry(const seqlock_t *sl, unsigned int start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}
static inline void write_seqlock(seqlock_t *sl) __acquires(sl->lock)
{
    spin_lock(&sl->lock);
    raw_write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock(seqlock_t *sl) __releases(sl->lock)
{
    raw_write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}
// A reader that excludes writers (and other locked readers) without moving
// the count.
static inline void read_seqlock_excl(seqlock_t *sl) __acquires(sl->lock) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) __releases(sl->lock) { spin_unlock(&sl->lock); }

// Optimistic first pass, locked second pass: start with *seq even (0); an
// odd *seq asks for the lock.
static inline void read_seqbegin_or_lock(seqlock_t *sl, unsigned int *seq) __no_thread_safety_analysis // conditional lock
{
    if (!(*seq & 1))
        *seq = read_seqbegin(sl);
    else
        read_seqlock_excl(sl);
}
[[nodiscard]] static inline bool need_seqretry(const seqlock_t *sl, unsigned int seq)
{
    return !(seq & 1) && read_seqretry(sl, seq);
}
static inline void done_seqretry(seqlock_t *sl, unsigned int seq) __no_thread_safety_analysis // conditional unlock
{
    if (seq & 1)
        read_sequnlock_excl(sl);
}
