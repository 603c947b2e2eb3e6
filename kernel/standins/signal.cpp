// Stand-ins of the return work (system-call entry).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/signal.h>

// rescheduling, the signal step and the FP/SIMD reload; the loop runs until
// no work is left with interrupts masked
STANDIN void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
    do {
        if (thread_flags & (1UL << TIF_NEED_RESCHED)) {
            local_irq_enable();
            schedule();
        } else {
            local_irq_enable();
            if (thread_flags & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL)))
                arch_do_signal_or_restart(regs);
            if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
                fpsimd_restore_current_state();
        }
        local_irq_disable();
        thread_flags = READ_ONCE(current->thread_info.flags);
    } while (thread_flags & ((1UL << TIF_NEED_RESCHED) | (1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL) |
                             (1UL << TIF_FOREIGN_FPSTATE)));
}
