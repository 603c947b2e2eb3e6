#pragma once
// CPU priority map: for each level, the CPUs whose most important runnable
// task is at that level, so that the real-time class can find a CPU running
// something less important without taking other CPUs' locks.
#include <ovrel/atomic.h>
#include <ovrel/cpumask.h>
#include <ovrel/gfp.h>

// Map levels: 0 = only non-real-time tasks, 1..99 = real-time priority
// 98..0, 100 = something above every real-time task (never a push target).
#define CPUPRI_NR_PRIORITIES 101
#define CPUPRI_INVALID (-1)
#define CPUPRI_NORMAL 0
#define CPUPRI_HIGHER 100

struct cpupri_vec {
    atomic_t count;
    cpumask mask;
};

struct cpupri {
    cpupri_vec level_vectors[CPUPRI_NR_PRIORITIES];
    int *cpu_level; // per possible CPU; CPUPRI_INVALID: not in the map
};

// Map level of a priority as the real-time class reports it for a run
// queue (-1: none, 0..98 real time, 99 no real-time task, 100 above all).
int cpupri_convert_prio(int prio);

[[nodiscard]] int cpupri_init(cpupri *cp);
void cpupri_cleanup(cpupri *cp);
void cpupri_set(cpupri *cp, int cpu, int prio);

// The search behind cpupri_find_fitness, on the values of the task it is
// made for: its priority and allowed CPUs. 1 when a CPU at a lower level
// exists (lowest_mask, if given, holds the candidates), else 0.
// fitness (arg, cpu), if given, filters the candidates; when it rejects all
// of them at every level, the search is repeated without it.
int cpupri_find_prio(cpupri *cp, int prio, const cpumask *allowed, cpumask *lowest_mask,
                     bool (*fitness)(void *arg, int cpu), void *arg);
