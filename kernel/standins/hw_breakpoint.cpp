// Stand-ins of hardware breakpoints.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// hardware breakpoints: none suspended
STANDIN int reinstall_suspended_bps(pt_regs *regs) { return 1; }
