/*
 * Masks and unmasks interrupts by writing DAIF; a save returns the earlier mask for its matching
 * restore, so such pairs nest.
 */
#pragma once
// The interrupt mask of the local CPU (DAIF.I and DAIF.F together).
#include <ovrel/compiler.h>

static __always_inline unsigned long arch_local_save_flags(void)
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, daif" : "=r"(flags) :: "memory");
    return flags;
}
static __always_inline void arch_local_irq_enable(void) { __asm__ __volatile__("msr daifclr, #3" ::: "memory"); }
static __always_inline void arch_local_irq_disable(void) { __asm__ __volatile__("msr daifset, #3" ::: "memory"); }
// Bit 7 is I; masking both gives 0xc0, and 0xc0 & 0x80 is true.
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & (1UL << 7); }
static __always_inline unsigned long arch_local_irq_save(void)
{
    // Read before masking, or the restore would leave interrupts off.
    unsigned long flags = arch_local_save_flags();
    arch_local_irq_disable();
    return flags;
}
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("msr daif, %0" :: "r"(flags) : "memory");
}
