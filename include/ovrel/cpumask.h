/*
 * Wraps the generic bitmap routines so that a set of CPUs can be tested, combined and walked by
 * CPU number. Nearly all the helpers pass NR_CPUS as the length, so two masks always combine over
 * the same width. The global masks are written through the set_cpu_* and init_cpu_* functions,
 * while readers go through const views of the same storage and see changes as they happen. The
 * online mask also has a separate counter, so its setter is not an inline bit write like the
 * others.
 */
#pragma once
// CPU masks: bitmaps of NR_CPUS bits, one per CPU number. The possible,
// present, online and active masks are kept by the CPU bring-up and hotplug
// code; readers use the accessors below.
#include <ovrel/bitmap.h>
#include <ovrel/percpu.h>
#include <ovrel/atomic.h>

struct cpumask {
    DECLARE_BITMAP(bits, NR_CPUS);
};
typedef cpumask cpumask_t;
// An array of one mask: the name decays to a cpumask pointer, so such a variable goes straight to
// the helpers below, and its storage comes with the declaration.
typedef cpumask cpumask_var_t[1];

#define cpumask_bits(maskp) ((maskp)->bits)
// Arguments of a "%*pbl" (or "%*pb") conversion.
#define cpumask_pr_args(maskp) (int)nr_cpu_ids, cpumask_bits(maskp)
#define nr_cpumask_bits ((unsigned int)NR_CPUS)

extern cpumask __cpu_possible_mask;
extern cpumask __cpu_online_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_active_mask;
extern cpumask __cpu_dying_mask;
// These views cast to const, so a write through one of them does not compile without a cast; only
// code naming the underlying object can change it.
#define cpu_possible_mask ((const cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const cpumask *)&__cpu_active_mask)
#define cpu_dying_mask ((const cpumask *)&__cpu_dying_mask)

// The masks holding one CPU each, as a constant table.
struct cpu_bit_mask_table {
    cpumask m[NR_CPUS];
    // Zeroing the whole table first matters, because the loop writes just one word of each mask.
    constexpr cpu_bit_mask_table() : m{}
    {
        // With 64-bit longs, CPU 70 gets word 70 / 64 = 1 set to 1UL << 6, and its other words
        // stay zero.
        for (unsigned int i = 0; i < NR_CPUS; i++)
            m[i].bits[i / BITS_PER_LONG] = 1UL << (i % BITS_PER_LONG);
    }
};
inline constexpr cpu_bit_mask_table cpu_bit_masks{};
// Points into the shared constant table, so nothing is built or freed per call. The index is not
// checked: cpu must be below NR_CPUS.
static inline const cpumask *cpumask_of(unsigned int cpu) { return &cpu_bit_masks.m[cpu]; }

static inline void cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { set_bit(cpu, dstp->bits); }
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { clear_bit(cpu, dstp->bits); }
static inline bool cpumask_test_cpu(int cpu, const cpumask *m) { return test_bit(cpu, m->bits); }
static inline void cpumask_clear(cpumask *m) { bitmap_zero(m->bits, NR_CPUS); }
static inline void cpumask_setall(cpumask *m) { bitmap_fill(m->bits, NR_CPUS); }
static inline unsigned int cpumask_weight(const cpumask *m) { return bitmap_weight(m->bits, NR_CPUS); }
static inline bool cpumask_empty(const cpumask *m) { return bitmap_empty(m->bits, NR_CPUS); }
static inline unsigned int cpumask_first(const cpumask *m) { return find_first_bit(m->bits, NR_CPUS); }
// The search starts after n, so n = -1 begins at CPU 0 and passing the last result continues a
// walk.
static inline unsigned int cpumask_next(int n, const cpumask *m)
{
    return find_next_bit(m->bits, NR_CPUS, n + 1);
}
static inline bool cpumask_and(cpumask *d, const cpumask *a, const cpumask *b)
{
    return bitmap_and(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline void cpumask_or(cpumask *d, const cpumask *a, const cpumask *b)
{
    bitmap_or(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_andnot(cpumask *d, const cpumask *a, const cpumask *b)
{
    return bitmap_andnot(d->bits, a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_intersects(const cpumask *a, const cpumask *b)
{
    return bitmap_intersects(a->bits, b->bits, NR_CPUS);
}
static inline bool cpumask_test_and_clear_cpu(int cpu, cpumask *m) { return test_and_clear_bit(cpu, m->bits); }
static inline bool cpumask_test_and_set_cpu(int cpu, cpumask *m) { return test_and_set_bit(cpu, m->bits); }
static inline void cpumask_copy(cpumask *d, const cpumask *s) { bitmap_copy(d->bits, s->bits, NR_CPUS); }
static inline bool cpumask_equal(const cpumask *a, const cpumask *b)
{
    return bitmap_equal(a->bits, b->bits, NR_CPUS);
}

#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, (mask)->bits, NR_CPUS)
// Walks the live mask, not a copy. Hold cpus_read_lock() around the loop if the set must not
// change meanwhile.
#define for_each_online_cpu(cpu) for_each_cpu(cpu, cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu(cpu, cpu_present_mask)

static inline unsigned int cpumask_first_and(const cpumask *a, const cpumask *b)
{
    return find_next_and_bit(a->bits, b->bits, NR_CPUS, 0);
}
// Walks the intersection without needing a temporary mask; as with cpumask_next, n itself is
// excluded.
static inline unsigned int cpumask_next_and(int n, const cpumask *a, const cpumask *b)
{
    return find_next_and_bit(a->bits, b->bits, NR_CPUS, n + 1);
}
// Any CPU of the mask but `cpu`; nr_cpu_ids or above when there is none.
static inline unsigned int cpumask_any_but(const cpumask *m, unsigned int cpu)
{
    // For mask {0, 3}, leaving out CPU 0 finds 0 first and then moves on to 3, while leaving out
    // CPU 3 returns 0 at once. An empty mask yields an out-of-range number here, so callers must
    // check the result before using it as a CPU.
    unsigned int i = cpumask_first(m);
    if (i != cpu)
        return i;
    return cpumask_next(cpu, m);
}
static inline bool cpumask_subset(const cpumask *a, const cpumask *b)
{
    return bitmap_subset(a->bits, b->bits, NR_CPUS);
}

// The number of CPUs in the online mask, kept by set_cpu_online.
extern atomic_t __num_online_cpus;
// Reads the counter instead of counting bits as the possible, present and active counts do. The
// answer is a snapshot that hot-plug can make stale.
static inline unsigned int num_online_cpus(void) { return (unsigned int)atomic_read(&__num_online_cpus); }
static inline unsigned int num_possible_cpus(void) { return cpumask_weight(cpu_possible_mask); }
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline bool cpu_dying(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_dying_mask); }
static inline unsigned int num_present_cpus(void) { return cpumask_weight(cpu_present_mask); }
static inline unsigned int num_active_cpus(void) { return cpumask_weight(cpu_active_mask); }

// Changing the masks: bring-up and hot-plug code only.
static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
    // Just this CPU's bit changes, and no counter needs updating, since num_possible_cpus() counts
    // the mask on each call.
    if (possible)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}
static inline void set_cpu_present(unsigned int cpu, bool present)
{
    if (present)
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
}
static inline void set_cpu_active(unsigned int cpu, bool active)
{
    if (active)
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_active_mask);
}
static inline void set_cpu_dying(unsigned int cpu, bool dying)
{
    if (dying)
        cpumask_set_cpu(cpu, &__cpu_dying_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}
// Keeps __num_online_cpus in step: it changes only when the bit does.
void set_cpu_online(unsigned int cpu, bool online);
void init_cpu_present(const cpumask *src);
void init_cpu_possible(const cpumask *src);
void init_cpu_online(const cpumask *src);
