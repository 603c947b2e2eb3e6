// Stand-ins of interrupts and softirqs (interrupt handling).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- interrupts ----------------------------------------------------------------
// Nothing runs in interrupt context yet and there are no softirqs.
STANDIN bool in_interrupt_context(void) { return false; }
STANDIN void local_bh_disable(void) {}
STANDIN void local_bh_enable(void) {}

// interrupts: hard-interrupt accounting only, no softirqs to run on exit
STANDIN void irq_enter_rcu(void) { __preempt_count_add(HARDIRQ_OFFSET); }
STANDIN void irq_exit_rcu(void) { __preempt_count_sub(HARDIRQ_OFFSET); }
STANDIN void irqchip_init(void) {}
STANDIN void __do_softirq(void) {}
