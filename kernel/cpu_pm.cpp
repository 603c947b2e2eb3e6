// CPU power-management notifiers: drivers told that a CPU or cluster is
// about to lose its state, with a veto on entry.
#include <ovrel/cpu_pm.h>
#include <ovrel/notifier.h>
#include <ovrel/spinlock.h>
#include <ovrel/irqflags.h>

// Runs one chain of callbacks around CPU and cluster low-power transitions. Entry calls take
// cpu_pm_lock, as registration does, and send a matching failure event if a callback objects; exit
// calls send a single event. Both turn the chain's answer into 0 or a negative error.
static RAW_NOTIFIER_HEAD(cpu_pm_chain);
static spinlock cpu_pm_lock;

void ct_irq_enter(void);
void ct_irq_exit(void);

// Undoes the notifier encoding of an errno: with NOTIFY_OK as 1, a masked value of 23 gives 1 - 23
// = -22, while NOTIFY_DONE and NOTIFY_OK give 0.
static int cpu_pm_result(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

static int cpu_pm_notify(cpu_pm_event event)
{
    ct_irq_enter();
    int ret = raw_notifier_call_chain(&cpu_pm_chain, event, nullptr);
    ct_irq_exit();
    return cpu_pm_result(ret);
}

static int cpu_pm_notify_robust(cpu_pm_event event_up, cpu_pm_event event_down)
{
    unsigned long flags;
    ct_irq_enter();
    // Held over both passes, so event_down reaches the same callbacks that accepted event_up.
    // Callbacks therefore run with interrupts off and must not sleep or register notifiers here.
    spin_lock_irqsave(&cpu_pm_lock, flags);
    int ret = raw_notifier_call_chain_robust(&cpu_pm_chain, event_up, event_down, nullptr);
    spin_unlock_irqrestore(&cpu_pm_lock, flags);
    ct_irq_exit();
    return cpu_pm_result(ret);
}

int cpu_pm_register_notifier(notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&cpu_pm_lock, flags);
    int ret = raw_notifier_chain_register(&cpu_pm_chain, nb);
    spin_unlock_irqrestore(&cpu_pm_lock, flags);
    return ret;
}

int cpu_pm_unregister_notifier(notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&cpu_pm_lock, flags);
    int ret = raw_notifier_chain_unregister(&cpu_pm_chain, nb);
    spin_unlock_irqrestore(&cpu_pm_lock, flags);
    return ret;
}

int cpu_pm_enter(void) { return cpu_pm_notify_robust(CPU_PM_ENTER, CPU_PM_ENTER_FAILED); }
int cpu_pm_exit(void) { return cpu_pm_notify(CPU_PM_EXIT); }
int cpu_cluster_pm_enter(void) { return cpu_pm_notify_robust(CPU_CLUSTER_PM_ENTER, CPU_CLUSTER_PM_ENTER_FAILED); }
int cpu_cluster_pm_exit(void) { return cpu_pm_notify(CPU_CLUSTER_PM_EXIT); }
