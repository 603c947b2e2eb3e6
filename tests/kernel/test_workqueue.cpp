// In-kernel tests of workqueues and kernel-thread workers: where items run,
// delays, flush and cancel, ordering, the max_active limit, kthread workers
// and running a function on every CPU.
#include <ovrel/ktest.h>
#include <ovrel/atomic.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread_worker.h>
#include <ovrel/percpu.h>
#include <ovrel/workqueue.h>

// Workers exist once the first kernel thread has set the workqueues up.
extern bool wq_online;
#define KSKIP_WITHOUT_WORKERS()                                                      \
    do {                                                                             \
        if (!wq_online)                                                              \
            KSKIP("no worker threads");                                              \
    } while (0)

namespace {

struct cpu_probe {
    work_struct work;
    int cpu = -1;
    unsigned long ran_at = 0;
    int runs = 0;
};

void probe_fn(work_struct *w)
{
    auto *p = container_of(w, cpu_probe, work);
    p->cpu = smp_processor_id();
    p->ran_at = jiffies;
    WRITE_ONCE(p->runs, p->runs + 1);
}

// Waits up to `ms` for the flag to become true.
bool wait_for(const int *counter, int value, unsigned int ms)
{
    for (unsigned int i = 0; i < ms && READ_ONCE(*counter) < value; i += 4)
        msleep(4);
    return READ_ONCE(*counter) >= value;
}

} // namespace

KTEST(wq_runs_on_queued_cpu)
{
    KSKIP_WITHOUT_WORKERS();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        cpu_probe p;
        INIT_WORK(&p.work, probe_fn);
        KEXPECT(queue_work_on((int)cpu, system_wq, &p.work));
        // the worker may finish before the flush looks: only "ran once" is sure
        (void)flush_work(&p.work);
        KEXPECT(p.runs == 1);
        KEXPECT(p.cpu == (int)cpu);
        KEXPECT(!flush_work(&p.work)); // idle now: nothing to wait for
    }
}

KTEST(wq_delayed_work_waits)
{
    KSKIP_WITHOUT_WORKERS();
    struct holder {
        delayed_work dw;
        int runs;
        unsigned long ran_at;
    };
    static holder h;
    INIT_DELAYED_WORK(&h.dw, [](work_struct *w) {
        auto *hh = container_of(to_delayed_work(w), holder, dw);
        hh->ran_at = jiffies;
        WRITE_ONCE(hh->runs, hh->runs + 1);
    });
    h.runs = 0;
    unsigned long start = jiffies;
    KEXPECT(queue_delayed_work(system_wq, &h.dw, 10));
    KEXPECT(!queue_delayed_work(system_wq, &h.dw, 10)); // already pending
    KEXPECT(wait_for(&h.runs, 1, 2000));
    KEXPECT(time_after_eq(h.ran_at, start + 10));

    // cancelled while its timer waits: never runs
    h.runs = 0;
    KEXPECT(queue_delayed_work(system_wq, &h.dw, 20));
    KEXPECT(cancel_delayed_work(&h.dw));
    msleep(120);
    KEXPECT(h.runs == 0);
    KEXPECT(!delayed_work_pending(&h.dw));
}

namespace {
struct blocker {
    work_struct work;
    int started;
    int release;
};
void blocker_fn(work_struct *w)
{
    auto *b = container_of(w, blocker, work);
    WRITE_ONCE(b->started, 1);
    while (!READ_ONCE(b->release))
        msleep(2);
}
} // namespace

KTEST(wq_flush_and_cancel_sync)
{
    KSKIP_WITHOUT_WORKERS();
    workqueue *wq = alloc_ordered_workqueue("wq_test_cancel", 0);
    KASSERT(wq);
    static blocker b;
    b.started = b.release = 0;
    INIT_WORK(&b.work, blocker_fn);
    cpu_probe p;
    INIT_WORK(&p.work, probe_fn);
    KEXPECT(queue_work(wq, &b.work));
    KEXPECT(queue_work(wq, &p.work)); // waits behind the blocker
    KEXPECT(wait_for(&b.started, 1, 2000));
    KEXPECT(work_busy(&b.work) & WORK_BUSY_RUNNING);
    KEXPECT(work_pending(&p.work));
    // pending, not running: taken back, never runs
    KEXPECT(cancel_work_sync(&p.work));
    KEXPECT(!work_pending(&p.work));
    KEXPECT(!cancel_work_sync(&p.work));
    WRITE_ONCE(b.release, 1);
    (void)flush_work(&b.work); // may already have finished
    __flush_workqueue(wq);
    KEXPECT(p.runs == 0);

    // cancel_work_sync of a running item waits for it to finish
    b.started = b.release = 0;
    KEXPECT(queue_work(wq, &b.work));
    KEXPECT(wait_for(&b.started, 1, 2000));
    WRITE_ONCE(b.release, 1);
    KEXPECT(!cancel_work_sync(&b.work));
    KEXPECT(!(work_busy(&b.work) & WORK_BUSY_RUNNING));
    destroy_workqueue(wq);
}

namespace {
struct ordered_item {
    work_struct work;
    int index;
};
int order_log[16];
int order_len;
void ordered_fn(work_struct *w)
{
    auto *it = container_of(w, ordered_item, work);
    if (it->index % 3 == 0)
        msleep(1); // a sleep lets other workers start if the order were not kept
    order_log[order_len++] = it->index;
}
} // namespace

KTEST(wq_ordered_runs_in_order)
{
    KSKIP_WITHOUT_WORKERS();
    workqueue *wq = alloc_ordered_workqueue("wq_test_ordered", 0);
    KASSERT(wq);
    static ordered_item items[16];
    order_len = 0;
    for (int i = 0; i < 16; i++) {
        items[i].index = i;
        INIT_WORK(&items[i].work, ordered_fn);
        KEXPECT(queue_work(wq, &items[i].work));
    }
    __flush_workqueue(wq);
    KEXPECT(order_len == 16);
    for (int i = 0; i < order_len; i++)
        KEXPECT(order_log[i] == i);
    destroy_workqueue(wq);
}

namespace {
atomic_t ma_running;
atomic_t ma_peak;
struct ma_item {
    work_struct work;
};
void ma_fn(work_struct *)
{
    int now = atomic_inc_return(&ma_running);
    int peak;
    while ((peak = atomic_read(&ma_peak)) < now && atomic_cmpxchg(&ma_peak, peak, now) != peak)
        ;
    msleep(8); // blocks: concurrency management starts another worker
    atomic_dec(&ma_running);
}
} // namespace

KTEST(wq_max_active_limits_concurrency)
{
    KSKIP_WITHOUT_WORKERS();
    workqueue *wq = alloc_workqueue("wq_test_ma", 0, 2);
    KASSERT(wq);
    static ma_item items[6];
    atomic_set(&ma_running, 0);
    atomic_set(&ma_peak, 0);
    int cpu = smp_processor_id();
    for (auto &it : items) {
        INIT_WORK(&it.work, ma_fn);
        KEXPECT(queue_work_on(cpu, wq, &it.work));
    }
    KEXPECT(workqueue_congested(cpu, wq)); // the rest wait inactive
    __flush_workqueue(wq);
    KEXPECT(atomic_read(&ma_peak) == 2);
    KEXPECT(atomic_read(&ma_running) == 0);
    destroy_workqueue(wq);
}

namespace {
struct kw_item {
    kthread_work work;
    int index;
};
int kw_log[8];
int kw_len;
void kw_fn(kthread_work *w)
{
    auto *it = container_of(w, kw_item, work);
    kw_log[kw_len++] = it->index;
}
struct kw_delayed {
    kthread_delayed_work dw;
    int runs;
};
void kw_delayed_fn(kthread_work *w)
{
    auto *d = container_of(w, kw_delayed, dw.work);
    WRITE_ONCE(d->runs, d->runs + 1);
}
} // namespace

KTEST(wq_kthread_worker_order_and_delay)
{
    KSKIP_WITHOUT_WORKERS();
    kthread_worker *worker = kthread_create_worker(0, "wq_test_kw");
    KASSERT(!IS_ERR(worker));
    static kw_item items[8];
    kw_len = 0;
    for (int i = 0; i < 8; i++) {
        items[i].index = i;
        kthread_init_work(&items[i].work, kw_fn);
        KEXPECT(kthread_queue_work(worker, &items[i].work));
    }
    kthread_flush_worker(worker);
    KEXPECT(kw_len == 8);
    for (int i = 0; i < kw_len; i++)
        KEXPECT(kw_log[i] == i);
    // after it ran, the item queues again
    KEXPECT(kthread_queue_work(worker, &items[0].work));
    kthread_flush_worker(worker);
    KEXPECT(kw_len == 9);

    static kw_delayed d;
    d.runs = 0;
    kthread_init_delayed_work(&d.dw, kw_delayed_fn);
    KEXPECT(!kthread_mod_delayed_work(worker, &d.dw, 10)); // never queued: armed, false
    KEXPECT(kthread_mod_delayed_work(worker, &d.dw, 5));   // waiting: re-armed, true
    KEXPECT(!kthread_queue_delayed_work(worker, &d.dw, 5));
    KEXPECT(wait_for(&d.runs, 1, 2000));
    KEXPECT(kthread_queue_delayed_work(worker, &d.dw, 50));
    KEXPECT(kthread_cancel_delayed_work_sync(&d.dw));
    msleep(300);
    KEXPECT(d.runs == 1);
    kthread_destroy_worker(worker);
}

namespace {
DEFINE_PER_CPU(int, each_cpu_hits);
void each_cpu_fn(work_struct *) { this_cpu_write(each_cpu_hits, this_cpu_read(each_cpu_hits) + 1); }
} // namespace

KTEST(wq_schedule_on_each_cpu)
{
    KSKIP_WITHOUT_WORKERS();
    unsigned int cpu;
    for_each_online_cpu(cpu)
        per_cpu(each_cpu_hits, cpu) = 0;
    KEXPECT(schedule_on_each_cpu(each_cpu_fn) == 0);
    for_each_online_cpu(cpu)
        KEXPECT(per_cpu(each_cpu_hits, cpu) == 1);
    pr_info("wq: schedule_on_each_cpu reached %u CPUs\n", num_online_cpus());
}

// ---- unbound attributes and their files (no worker needed) ---------------------------------
#include "../../kernel/workqueue_internal.h"
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>

KTEST(wq_attrs_files)
{
    char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(buf);
    workqueue *a = alloc_workqueue("wq_test_ua", WQ_UNBOUND, 4);
    workqueue *b = alloc_workqueue("wq_test_ub", WQ_UNBOUND, 4);
    workqueue *o = alloc_workqueue("wq_test_uo", WQ_UNBOUND, 1);
    KASSERT(a && b && o);

    // equal nice level and mask: one shared pool
    char ids_a[64], ids_b[64];
    wq_pool_ids_show(a, buf);
    strscpy(ids_a, buf, sizeof(ids_a));
    wq_pool_ids_show(b, buf);
    strscpy(ids_b, buf, sizeof(ids_b));
    KEXPECT(!strcmp(ids_a, ids_b));
    KEXPECT(!strncmp(ids_a, "0:", 2));

    wq_per_cpu_show(a, buf);
    KEXPECT(!strcmp(buf, "0\n"));
    wq_per_cpu_show(system_wq, buf);
    KEXPECT(!strcmp(buf, "1\n"));
    wq_max_active_show(a, buf);
    KEXPECT(!strcmp(buf, "4\n"));
    KEXPECT(wq_max_active_store(a, "0", 1) == -EINVAL);
    KEXPECT(wq_max_active_store(a, "7", 1) == 1);
    KEXPECT(a->saved_max_active == 7);

    KEXPECT(wq_nice_store(a, "20", 2) == -EINVAL);
    KEXPECT(wq_nice_store(a, "-21", 3) == -EINVAL);
    KEXPECT(wq_nice_store(a, "-5", 2) == 2);
    wq_nice_show(a, buf);
    KEXPECT(!strcmp(buf, "-5\n"));
    // a different nice level: a different pool
    wq_pool_ids_show(a, buf);
    KEXPECT(strcmp(buf, ids_b));

    // implicitly ordered: a new mask removes the ordering
    KEXPECT(o->flags & __WQ_ORDERED);
    KEXPECT(wq_cpumask_store(o, "1", 1) == 1);
    KEXPECT(!(o->flags & __WQ_ORDERED));
    // created ordered: its attributes keep it out of the per-node split
    wq_numa_show(o, buf);
    KEXPECT(!strcmp(buf, "0\n"));
    KEXPECT(wq_numa_store(o, "1", 1) == 1);
    wq_numa_show(o, buf);
    KEXPECT(!strcmp(buf, "1\n"));
    KEXPECT(wq_numa_store(o, "0", 1) == 1);
    wq_numa_show(o, buf);
    KEXPECT(!strcmp(buf, "0\n"));
    KEXPECT(wq_numa_store(o, "x", 1) == -EINVAL);

    // draining needs workers: destroyed only when they exist
    if (wq_online) {
        destroy_workqueue(a);
        destroy_workqueue(b);
        destroy_workqueue(o);
    }
    kfree(buf);
}
