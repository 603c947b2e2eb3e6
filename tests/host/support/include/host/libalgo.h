#pragma once
// Controls of the host services behind the library algorithms.
#include <string>
#include <vector>
#include <ovrel/cpumask.h>
#include <ovrel/ktime.h>

// The monotonic clock that ktime_get answers.
extern ktime_t host_ktime_now;
// Module names asked for with request_module since the last call.
std::vector<std::string> host_module_requests_take();
// Softirqs of the calling thread (CPU).
bool host_softirq_pending(unsigned int nr);
void host_run_softirq(unsigned int nr);
// Runs the affinity notifier of an interrupt (below 1000) with a new mask.
void host_irq_set_affinity(unsigned int irq, const cpumask *mask);
// CPU i is thread i % t of core i / t; packages hold c cores; node_of_cpu
// gives the NUMA node of each CPU (0 when missing).
void host_set_topology(int threads_per_core, int cores_per_package, const std::vector<int> &node_of_cpu);
