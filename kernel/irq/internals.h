/*
 * Gives the interrupt core one set of descriptor primitives, plus the prototypes its parts call
 * each other through. The inline helpers test and change three separate flag words of a
 * descriptor: state, settings and internal_state. Lookup helpers return a descriptor with its
 * spinlock held, optionally inside the chip's bus lock, and each has an unlock partner that must
 * get the same flags back. The rest is declarations grouped by defining file, and an __requires
 * annotation marks those entered with desc->lock held.
 */
#pragma once
// What the files of the interrupt core share and nothing else needs.
#include <ovrel/irqdesc.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqdomain.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/preempt.h>
#include <ovrel/topology.h>
#include <ovrel/irqflags.h>
#include <ovrel/percpu.h>
#include <ovrel/seq_file.h>

// Follows the next pointers from desc->action and does nothing on an empty list. The step reads
// act->next after the body, so a body that frees act breaks the walk.
#define for_each_action_of_desc(desc, act) for (act = (desc)->action; act; act = act->next)

// True if at least one of the given bits is set, not necessarily all of them.
static inline bool irqd_has(const irq_desc *desc, u32 bits) { return desc->irq_common_data.state & bits; }
// A plain read-modify-write: two unserialized updaters can lose each other's bits. Hold
// desc->lock, unless the descriptor is not yet published, as in alloc_desc().
static inline void desc_set(irq_desc *desc, u32 bits) { desc->irq_common_data.state |= bits; }
static inline void desc_clear(irq_desc *desc, u32 bits) { desc->irq_common_data.state &= ~bits; }
static inline bool irq_settings_has(const irq_desc *desc, u32 bits) { return desc->settings & bits; }
static inline bool irq_settings_is_per_cpu_devid(const irq_desc *desc) { return desc->settings & IRQ_PERCPU_DEVID; }
static inline bool irq_is_nmi(const irq_desc *desc) { return desc->internal_state & IRQS_NMI; }

// A null result means that no lock was taken and *flags was not written, so the unlock partner
// must then be skipped.
static inline irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
// For callers that also need the chip's bus lock. It is taken before desc->lock, so the chip
// callback runs outside the spinlock.
static inline irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
// Must close irq_get_desc_buslock(); the plain unlock would leave the bus locked. The spinlock
// goes first and the bus callback follows.
static inline void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}
// Optional callback: a chip without it is skipped. The chip pointer itself is not tested and must
// be valid, which is why new descriptors start with no_irq_chip.
static inline void chip_bus_lock(irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Counting one delivery: per-CPU count, the CPU's total, and (for serialized
// flows) the line's total.
void __kstat_incr_irqs_this_cpu(irq_desc *desc);
static inline void kstat_incr_irqs_this_cpu(irq_desc *desc)
{
    __kstat_incr_irqs_this_cpu(desc);
    // Not atomic, so deliveries of the same line must not run here at once. Lines that can run on
    // several CPUs together use the function above alone, and kstat_irqs_usr() sums their per-CPU
    // counts instead.
    desc->tot_count++;
}

// chip.cpp
enum { IRQ_RESEND = true, IRQ_NORESEND = false };
// Names for the last two bool arguments of irq_startup(). Both enums convert silently to bool, so
// the compiler will not catch swapped arguments.
enum { IRQ_START_FORCE = true, IRQ_START_COND = false };
int irq_activate(irq_desc *desc);
int irq_activate_and_startup(irq_desc *desc, bool resend);
int irq_startup(irq_desc *desc, bool resend, bool force);
void irq_shutdown(irq_desc *desc);
void irq_shutdown_and_deactivate(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
extern irqaction chained_action;

// handle.cpp
irqreturn_t __handle_irq_event_percpu(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t handle_irq_event(irq_desc *desc) __requires(desc->lock);
void __irq_wake_thread(irq_desc *desc, irqaction *action);
void print_irq_desc(unsigned int irq, irq_desc *desc);

// manage.cpp
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void __disable_irq(irq_desc *desc);
void __enable_irq(irq_desc *desc);
int irq_setup_affinity(irq_desc *desc);
int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force);
int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force);
bool irq_wait_for_poll(irq_desc *desc) __requires(desc->lock);
extern bool noirqdebug;
extern int irqfixup;
void poll_spurious_irqs(void);
int irq_inject_interrupt(unsigned int irq);

// spurious.cpp and resend.cpp
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
int check_irq_resend(irq_desc *desc, bool inject);

// pm.cpp: suspend bookkeeping of actions
void irq_pm_install_action(irq_desc *desc, irqaction *action);
void irq_pm_remove_action(irq_desc *desc, irqaction *action);
bool irq_pm_check_wakeup(irq_desc *desc);

// irqdomain.cpp
extern mutex irq_domain_mutex;
// A negative virq means any free run of numbers. Returns the first number or a negative error;
// callers here also treat 0 as failure.
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const irq_affinity_desc *affinity);

// thread.cpp
extern bool force_irqthreads;
void irq_finalize_oneshot(irq_desc *desc, irqaction *action);
void irq_thread_step(irq_desc *desc, irqaction *action);
void irq_thread_dtor(irq_desc *desc, irqaction *action);
// Creates the (stopped) handler thread of an action; a secondary action's is
// "irq/%d-s-%s".
[[nodiscard]] int irq_thread_create(irqaction *action, unsigned int irq, bool secondary);
// Wakes a new handler thread and waits until its loop is ready.
void irq_thread_start(irq_desc *desc, irqaction *action);
// Stops a handler thread (after one last run if woken) and drops it.
void irq_thread_stop(irq_desc *desc, irqaction *action);
int irq_setup_forced_threading(irqaction *action);

// proc.cpp
int show_interrupts(seq_file *p, long long pos);
int irq_proc_read(unsigned int irq, int file, char *buf, size_t size);
long irq_proc_write_affinity(unsigned int irq, const char *buf, size_t count, bool list);
long irq_proc_write_default_affinity(const char *buf, size_t count);
extern bool irq_no_affinity_changes;

// proc_dirs.cpp: the /proc/irq/<n> directories and the handler entries below them
void register_irq_proc(unsigned int irq, irq_desc *desc);
void unregister_irq_proc(unsigned int irq, irq_desc *desc);
void register_handler_proc(unsigned int irq, irqaction *action);
void unregister_handler_proc(unsigned int irq, irqaction *action);
