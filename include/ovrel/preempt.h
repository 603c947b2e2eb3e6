#pragma once
// The task's preemption counter: nesting levels of softirq, hard interrupt
// and NMI-like contexts, kept in its thread_info. Kernel code is not
// preempted involuntarily, so the low byte (preemption disable depth) stays 0.
#include <ovrel/sched.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 4

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)

#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)

#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)

static __always_inline int preempt_count(void) { return READ_ONCE(current->thread_info.preempt_count); }
static __always_inline void __preempt_count_add(int val) { current->thread_info.preempt_count += val; }
static __always_inline void __preempt_count_sub(int val) { current->thread_info.preempt_count -= val; }
static __always_inline void preempt_count_set(int pc) { WRITE_ONCE(current->thread_info.preempt_count, pc); }

#define nmi_count() (preempt_count() & NMI_MASK)
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_nmi() (nmi_count())
#define in_hardirq() (hardirq_count())
// Bottom halves disabled or a softirq running; the low softirq bit alone is
// set while softirqs are being served (disabling adds twice the offset).
#define in_softirq() (softirq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
// Any interrupt-like context: hard interrupt, NMI, softirq or bottom halves
// disabled. A function, since callers also declare it by that name.
inline bool in_interrupt(void) { return irq_count() != 0; }
#define in_task() (!irq_count())
