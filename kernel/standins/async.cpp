// Stand-ins of task work and user-mode helpers (processes).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

STANDIN void task_work_run(void) {}
