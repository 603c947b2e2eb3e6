// System-core operations: callbacks of core system code run with interrupts
// off on one CPU, late in suspend, early in resume and at shutdown.
#include <ovrel/device/driver.h>
#include <ovrel/irqflags.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>

static LIST_HEAD(syscore_ops_list);
// Newest first: the entry of a list link.
#define list_prev_entry_of(link) list_entry((link), syscore_ops, node)
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

// Suspend and resume run with one CPU and interrupts off: the list cannot
// change under them, so they walk it without the mutex.
int syscore_suspend(void)
{
    pr_debug("Checking wakeup interrupts\n");
    // FIXME: pending wakeup events abort the suspend once power management has them
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

    syscore_ops *ops;
    for (ops = list_prev_entry_of(syscore_ops_list.prev); &ops->node != &syscore_ops_list;
         ops = list_prev_entry_of(ops->node.prev)) {
        if (!ops->suspend)
            continue;
        pr_debug("Calling %pS\n", ops->suspend);
        int ret = ops->suspend();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", ops->suspend);
        if (ret) {
            pr_err("PM: System core suspend callback %pS failed.\n", ops->suspend);
            // resume the sets already suspended: those after the failed one
            for (ops = list_next_entry(ops, node); &ops->node != &syscore_ops_list;
                 ops = list_next_entry(ops, node))
                if (ops->resume)
                    ops->resume();
            return ret;
        }
    }
    return 0;
}

void syscore_resume(void)
{
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
    syscore_ops *ops;
    list_for_each_entry(ops, &syscore_ops_list, node) {
        if (!ops->resume)
            continue;
        pr_debug("Calling %pS\n", ops->resume);
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", ops->resume);
    }
}

void syscore_shutdown(void)
{
    mutex_lock(&syscore_ops_lock);
    syscore_ops *ops;
    for (ops = list_prev_entry_of(syscore_ops_list.prev); &ops->node != &syscore_ops_list;
         ops = list_prev_entry_of(ops->node.prev)) {
        if (ops->shutdown) {
            if (initcall_debug)
                pr_info("PM: Calling %pS\n", ops->shutdown);
            ops->shutdown();
        }
    }
    mutex_unlock(&syscore_ops_lock);
}
