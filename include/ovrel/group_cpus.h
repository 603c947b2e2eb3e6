#pragma once
// Spreading all possible CPUs over a number of groups: groups hold CPUs of
// as few NUMA nodes as possible, nodes get groups in proportion to their
// CPUs, and hardware threads of one core stay together. Present CPUs are
// spread first, possible but absent ones afterwards.
#include <ovrel/cpumask.h>

// An array of numgrps masks, freed by the caller with kfree; null when
// memory runs out. May sleep.
cpumask *group_cpus_evenly(unsigned int numgrps);

// Spreads one CPU mask over groups from startgrp on, wrapping at numgrps;
// answers the number of groups touched or -12. node_to_cpumask holds the
// possible CPUs of each node; nmsk is scratch.
int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps, cpumask *node_to_cpumask,
                        const cpumask *cpu_mask, cpumask *nmsk, cpumask *masks);
// Sort order of the node share list: ascending CPU count (32-bit difference).
int ncpus_cmp_func(const void *l, const void *r);
