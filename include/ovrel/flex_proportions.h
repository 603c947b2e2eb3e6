#pragma once
// Flexible proportions: which fraction of all recent events each participant
// caused, where every new period declared by the owner halves the weight of
// what came before. The global count is aged eagerly, each participant's
// lazily on its next use.
//
// Locking: the caller serialises fprop_new_period; readers retry across a
// period change through `sequence`; a participant is aged under its own
// lock with interrupts disabled.
#include <ovrel/percpu_counter.h>
#include <ovrel/spinlock.h>

// Caps of __fprop_add_percpu_max are in units of 1/FPROP_FRAC_BASE.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    percpu_counter events; // decayed count of all events; starts at 1
    unsigned int period;   // periods declared so far
    unsigned int sequence; // odd while a new period is being declared
};

[[nodiscard]] int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
bool fprop_new_period(fprop_global *p, int periods);

// A participant counted in one word.
struct fprop_local_single {
    unsigned long events;
    unsigned int period; // global period the events were last aged to
    spinlock lock;
};

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

// A participant counted per CPU.
struct fprop_local_percpu {
    percpu_counter events;
    unsigned int period;
    spinlock lock;
};

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
