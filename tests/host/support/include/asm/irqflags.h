#pragma once
// Host threads stand in for CPUs; there are no interrupts to mask, but the
// mask state is tracked per thread so that code checking it behaves.
#include <ovrel/compiler.h>
extern thread_local unsigned long host_irq_flags;
static inline unsigned long arch_local_save_flags(void) { return host_irq_flags; }
static inline void arch_local_irq_enable(void) { host_irq_flags = 0; }
static inline void arch_local_irq_disable(void) { host_irq_flags = 1UL << 7; }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & (1UL << 7); }
static inline unsigned long arch_local_irq_save(void)
{
    unsigned long f = host_irq_flags;
    host_irq_flags = 1UL << 7;
    return f;
}
static inline void arch_local_irq_restore(unsigned long flags) { host_irq_flags = flags; }
