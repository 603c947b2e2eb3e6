// Host scheduler services: there is no scheduler on the host, so the tick's
// call into it does nothing.
#include <ovrel/sched.h>

void scheduler_tick(void) {}
