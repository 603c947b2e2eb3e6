// Stand-ins of the hypervisor (virtualization).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// no protected hypervisor
STANDIN bool cpu_kvm_protected_mode(void) { return false; }
