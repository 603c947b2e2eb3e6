// Context tracking: idle entry and exit, interrupts taken from idle and
// their nesting, user transitions on a CPU that does not track them.
#include <ovrel/ktest.h>
#include <ovrel/context_tracking.h>

KTEST(ct_idle_and_interrupt_nesting)
{
    context_tracking ct = {};
    atomic_set(&ct.state, CT_RCU_WATCHING);
    ct.dynticks_nesting = 1;
    ct.dynticks_nmi_nesting = NMI_NESTING_PROCESS;

    ct_kernel_exit_on(&ct, CT_RCU_WATCHING + CT_STATE_IDLE); // idle entry
    int idle = atomic_read(&ct.state);
    KEXPECT(!(idle & CT_RCU_WATCHING));
    KEXPECT((idle & CT_STATE_MASK) == CT_STATE_IDLE);
    KEXPECT(ct.dynticks_nesting == 0 && ct.dynticks_nmi_nesting == 0);

    ct_nmi_enter_on(&ct); // an interrupt from idle: RCU watches, increment 1
    KEXPECT(atomic_read(&ct.state) & CT_RCU_WATCHING);
    KEXPECT(ct.dynticks_nmi_nesting == 1);
    ct_nmi_enter_on(&ct); // nested: increment 2, still watching
    KEXPECT(ct.dynticks_nmi_nesting == 3);
    ct_nmi_exit_on(&ct);
    KEXPECT(ct.dynticks_nmi_nesting == 1);
    KEXPECT(atomic_read(&ct.state) & CT_RCU_WATCHING);
    ct_nmi_exit_on(&ct); // outermost exit: back into the quiescent state
    KEXPECT(ct.dynticks_nmi_nesting == 0);
    KEXPECT(!(atomic_read(&ct.state) & CT_RCU_WATCHING));
    // the counter moved at every transition: a scan sees the difference
    KEXPECT((atomic_read(&ct.state) & ~CT_STATE_MASK) != (idle & ~CT_STATE_MASK));

    ct_kernel_enter_on(&ct, CT_RCU_WATCHING - CT_STATE_IDLE); // idle exit
    KEXPECT(atomic_read(&ct.state) & CT_RCU_WATCHING);
    KEXPECT((atomic_read(&ct.state) & CT_STATE_MASK) == CT_STATE_KERNEL);
    KEXPECT(ct.dynticks_nesting == 1 && ct.dynticks_nmi_nesting == NMI_NESTING_PROCESS);
}

KTEST(ct_this_cpu_watched_in_the_kernel)
{
    context_tracking *ct = ct_this();
    KEXPECT(atomic_read(&ct->state) & CT_RCU_WATCHING);
    KEXPECT((atomic_read(&ct->state) & CT_STATE_MASK) == CT_STATE_KERNEL);
    KEXPECT(!ct->active); // no CPU tracks user transitions without full-tickless mode
    // a second entry into the guard is refused
    KASSERT(context_tracking_recursion_enter());
    KEXPECT(!context_tracking_recursion_enter());
    context_tracking_recursion_exit();
}
