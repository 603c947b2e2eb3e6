// Stand-ins of 32-bit tasks (compat).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

STANDIN int do_compat_alignment_fixup(unsigned long addr, pt_regs *regs) { return 1; }
