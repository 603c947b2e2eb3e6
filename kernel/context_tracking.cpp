// Context tracking: per-CPU record of kernel / user / idle context and of
// RCU's extended quiescent states. The state word changes only by atomic
// additions with full ordering, because RCU reads it from other CPUs.
#include <ovrel/context_tracking.h>
#include <ovrel/rcupdate.h>
#include <ovrel/bug.h>
#include <ovrel/preempt.h>
#include <ovrel/sched.h>
#include <ovrel/irqflags.h>
#include <ovrel/printk.h>

// Every CPU starts in the kernel with RCU watching, at process level.
DEFINE_PER_CPU(context_tracking, context_tracking_pcpu) = {
    .active = false,
    .recursion = 0,
    .state = ATOMIC_INIT(CT_RCU_WATCHING),
    .dynticks_nesting = 1,
    .dynticks_nmi_nesting = NMI_NESTING_PROCESS,
};
// Counts the CPUs with tracking turned on; the interrupt entry only tests it for being nonzero.
int context_tracking_key;
static bool context_tracking_initialized;

// One addition can change the context field and the watching bit together, so another CPU never
// sees one without the other. Adding CT_RCU_WATCHING flips that bit in either direction, which is
// why entry and exit both add it.
static int ct_state_add(context_tracking *ct, int offset)
{
    return atomic_add_return(offset, &ct->state);
}

void ct_kernel_exit_on(context_tracking *ct, int offset)
{
    BUG_ON(ct->dynticks_nmi_nesting != NMI_NESTING_PROCESS);
    // Must be zero before RCU stops watching: an interrupt out of idle or user context counts up
    // from 0 and recognises its outermost level by the value 1.
    WRITE_ONCE(ct->dynticks_nmi_nesting, 0);
    if (ct->dynticks_nesting != 1) {
        WRITE_ONCE(ct->dynticks_nesting, ct->dynticks_nesting - 1);
        return;
    }
    // This needs RCU still watching, so it comes before the state addition.
    rcu_preempt_deferred_qs(current);
    WRITE_ONCE(ct->dynticks_nesting, 0);
    (void)ct_state_add(ct, offset);
}

void ct_kernel_enter_on(context_tracking *ct, int offset)
{
    if (ct->dynticks_nesting) {
        WRITE_ONCE(ct->dynticks_nesting, ct->dynticks_nesting + 1);
        return;
    }
    (void)ct_state_add(ct, offset);
    WRITE_ONCE(ct->dynticks_nesting, 1);
    // An interrupt since the addition saw RCU watching, added 2 and took 2 away again, so the
    // count is back at 0.
    BUG_ON(ct->dynticks_nmi_nesting);
    WRITE_ONCE(ct->dynticks_nmi_nesting, NMI_NESTING_PROCESS);
}

void ct_nmi_enter_on(context_tracking *ct)
{
    BUG_ON(ct->dynticks_nmi_nesting < 0);
    // The count's lowest bit records that an entry had to turn watching on. From idle, an
    // interrupt makes it 1 and a nested one 3; the exits go back to 1, then to 0 with watching
    // turned off.
    long incby = 2;
    if (!(atomic_read(&ct->state) & CT_RCU_WATCHING)) {
        (void)ct_state_add(ct, CT_RCU_WATCHING);
        incby = 1;
    } else if (!in_nmi() && context_tracking_key) {
        __rcu_irq_enter_check_tick();
    }
    WRITE_ONCE(ct->dynticks_nmi_nesting, ct->dynticks_nmi_nesting + incby);
}

void ct_nmi_exit_on(context_tracking *ct)
{
    BUG_ON(ct->dynticks_nmi_nesting <= 0);
    BUG_ON(!(atomic_read(&ct->state) & CT_RCU_WATCHING));
    if (ct->dynticks_nmi_nesting != 1) {
        WRITE_ONCE(ct->dynticks_nmi_nesting, ct->dynticks_nmi_nesting - 2);
        return;
    }
    // Clear the count first. In the reverse order an NMI in between would go from 1 to 2, leave by
    // subtracting 2 and so keep RCU watching in idle.
    WRITE_ONCE(ct->dynticks_nmi_nesting, 0);
    (void)ct_state_add(ct, CT_RCU_WATCHING);
}

void ct_nmi_enter(void) { ct_nmi_enter_on(ct_this()); }
void ct_nmi_exit(void) { ct_nmi_exit_on(ct_this()); }
void ct_irq_enter(void) { ct_nmi_enter(); }
void ct_irq_exit(void) { ct_nmi_exit(); }

void ct_idle_enter(void) { ct_kernel_exit_on(ct_this(), CT_RCU_WATCHING + CT_STATE_IDLE); }
void ct_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    ct_kernel_enter_on(ct_this(), CT_RCU_WATCHING - CT_STATE_IDLE);
    local_irq_restore(flags);
}

// Only a caller that got true may call the exit function; a refused one has already had its
// increment undone.
bool context_tracking_recursion_enter(void)
{
    context_tracking *ct = ct_this();
    int recursion = ++ct->recursion;
    if (recursion == 1)
        return true;
    if (recursion <= 0)
        WARN_ONCE(1, "Invalid context tracking recursion value %d\n", recursion);
    ct->recursion--;
    return false;
}

void context_tracking_recursion_exit(void) { ct_this()->recursion--; }

void __ct_user_enter(enum ctx_state state)
{
    context_tracking *ct = ct_this();
    BUG_ON(!current->mm);
    if (!context_tracking_recursion_enter())
        return;
    // A repeated entry adds nothing, which would otherwise corrupt the context field. On a CPU
    // without active tracking just that field changes and RCU keeps watching.
    if ((atomic_read(&ct->state) & CT_STATE_MASK) != state) {
        if (ct->active) {
            // FIXME: user-time accounting (vtime) comes with the scheduler's
            // CPU-time accounting.
            ct_kernel_exit_on(ct, CT_RCU_WATCHING + state);
        } else {
            (void)ct_state_add(ct, state);
        }
    }
    context_tracking_recursion_exit();
}

void __ct_user_exit(enum ctx_state state)
{
    context_tracking *ct = ct_this();
    if (!context_tracking_recursion_enter())
        return;
    if ((atomic_read(&ct->state) & CT_STATE_MASK) == state) {
        if (ct->active)
            ct_kernel_enter_on(ct, CT_RCU_WATCHING - state);
        else
            (void)ct_state_add(ct, -state);
    }
    context_tracking_recursion_exit();
}

void ct_cpu_track_user(int cpu)
{
    context_tracking *ct = ct_of(cpu);
    // Repeated calls for one CPU raise the key once.
    if (!ct->active) {
        ct->active = true;
        context_tracking_key++;
    }
    context_tracking_initialized = true;
}
