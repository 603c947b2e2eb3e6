// Host service: the scheduler's tick hook, which the timer tick calls; no
// host test runs a scheduler behind it.
#include <ovrel/sched.h>

void scheduler_tick(void) {}
