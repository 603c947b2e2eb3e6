// Stand-ins of CPU power management.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// CPU power management: no CPU is ever powered down
STANDIN int cpu_pm_register_notifier(notifier_block *nb) { return 0; }
