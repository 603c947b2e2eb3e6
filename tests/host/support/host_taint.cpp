// Host stand-ins of the kernel's taint bits and the slab readiness test.
#include <ovrel/panic.h>
#include <atomic>

static std::atomic<unsigned long> host_taint_mask{0};
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok) { host_taint_mask |= 1UL << flag; }
bool test_taint(unsigned flag) { return host_taint_mask & (1UL << flag); }
unsigned long get_taint(void) { return host_taint_mask; }
bool slab_is_available(void) { return true; }
