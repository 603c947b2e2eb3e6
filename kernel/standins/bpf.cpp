// Stand-ins of BPF.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// BPF: no program tables
STANDIN bool ex_handler_bpf(const exception_table_entry *ex, pt_regs *regs) { return false; }
