// Stand-ins of crash dump and kexec (kernel services).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// No crash-dump kernel: this is never one, nothing is loaded to crash into.
STANDIN bool cpu_in_kdump_kernel(void) { return false; }
STANDIN bool kexec_should_crash(task_struct *p) { return false; }
STANDIN void crash_kexec(pt_regs *regs) {}
STANDIN bool kexec_crash_loaded(void) { return false; }

// no other kernel is ever started
STANDIN bool kexec_in_progress;
