// Host stand-in of the start-up phase: host tests run as a running system.
#include <ovrel/init.h>

enum system_states system_state = SYSTEM_RUNNING;
