// Workqueues published in sysfs: a user program reads and writes the files
// of WQ_SYSFS workqueues, and the changes reach the workqueues; destroying
// one frees its name for a new one.
#include <ovrel/ktest.h>
#include <ovrel/workqueue.h>
#include "../../kernel/workqueue_internal.h"
#include "ktest_user.h"

KTEST(wqdev_files_from_user)
{
    workqueue *u = alloc_workqueue("ktwq_u", WQ_SYSFS | WQ_UNBOUND, 4);
    workqueue *u2 = alloc_workqueue("ktwq_u2", WQ_SYSFS | WQ_UNBOUND, 4);
    workqueue *b = alloc_workqueue("ktwq_b", WQ_SYSFS, 0);
    KASSERT(u && u2 && b);
    KEXPECT(u->wq_dev && u2->wq_dev && b->wq_dev);
    int status = -1;
    KASSERT(ktest_user_run_named("wq_sysfs", &status) == 0);
    bool skipped = status > 0 && ktest_wexitstatus(status) == 100;
    if (!skipped) {
        if (status != 0)
            pr_err("ktest: user program wq_sysfs: check %d\n", ktest_wexitstatus(status));
        KEXPECT(status == 0);
        KEXPECT(u->saved_max_active == 8);
        mutex_lock(&u->mutex);
        KEXPECT(u->unbound_attrs->nice == -5);
        KEXPECT(cpumask_equal(&u->unbound_attrs->cpumask, cpumask_of(0)));
        KEXPECT(u->unbound_attrs->no_numa);
        mutex_unlock(&u->mutex);
    }
    destroy_workqueue(u);
    destroy_workqueue(u2);
    destroy_workqueue(b);
    // the name is free again
    u = alloc_workqueue("ktwq_u", WQ_SYSFS | WQ_UNBOUND, 1);
    KEXPECT(u && u->wq_dev);
    if (u)
        destroy_workqueue(u);
    if (skipped)
        KSKIP("no sysfs to mount");
}
