#pragma once
// Controls of the host service layer, for host tests only.
#include <string>

// Threads stand in for CPUs: make the calling thread CPU `cpu`.
void host_set_cpu(int cpu);
// The next n allocations succeed, every later one fails (until stopped).
void host_fail_allocations_after(long n);
void host_stop_failing_allocations();
long host_failed_allocations();
// Allocations that may not sleep fail above max_bytes (0: no limit).
void host_limit_atomic_allocations(size_t max_bytes);
// Everything logged since the last call (level markers stripped).
std::string host_log_take();
// Number of WARN reports so far.
int host_warnings();
// Bytes of every CPU's per-CPU copy kept for the dynamic per-CPU allocator,
// which starts at the section start plus host_percpu_static_size.
#define HOST_PERCPU_DYNAMIC_SIZE (2UL << 20)
extern size_t host_percpu_static_size;
