// The scheduler core.
#include "sched.h"
