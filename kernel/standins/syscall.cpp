// Stand-ins of system calls (system-call entry).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// system calls and return work: no user tasks exist yet
STANDIN void do_el0_svc(pt_regs *regs) { regs->regs[0] = (u64)-ENOSYS; }
STANDIN void do_el0_svc_compat(pt_regs *regs) { regs->regs[0] = (u64)-ENOSYS; }
