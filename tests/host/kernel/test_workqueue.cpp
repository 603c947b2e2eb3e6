// Host tests of the workqueue engine over a fake scheduler whose tasks are
// host threads: where items run, non-reentrancy, ordering, max_active and
// the inactive list, flush colours with many flushers, cancel, drain,
// destruction, the run-on-CPU conveniences and kernel-thread workers.
#include "../../../kernel/workqueue_internal.h"
#include "fake_kthread.h"
#include "sched/fake_sched.h"
#include <ovrel/jiffies.h>
#include <ovrel/kthread_worker.h>
#include <host/support.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Brings the engine up once for the whole program, so the tests share the system workqueues and
// their pools. A test must therefore leave those queues idle and thawed for the next one.
class WorkqueueEnv : public ::testing::Environment {
  public:
    void SetUp() override
    {
        // The early stage has to come first; the tests run only after both stages.
        workqueue_init_early();
        workqueue_init();
    }
    void TearDown() override
    {
        // the kworkers sleep for ever in the fake scheduler: end here
        fake_kthread_exit_program(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
    }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. The framework owns the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new WorkqueueEnv);

// Polls cond on the calling thread about once a millisecond and returns as soon as it holds. Since
// cond races with the workers, it should read atomics or data they no longer touch.
bool eventually(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, so that a change during the final sleep still counts.
    return cond();
}

// A work item that records how it ran. With hold set, its function stays in the worker until the
// test clears the flag, which keeps that worker's slot occupied. Most probes live on a test's
// stack, so the item must be finished or cancelled before the test returns.
struct probe {
    work_struct work;
    std::atomic<int> runs{0};
    std::atomic<int> cpu{-1};
    std::atomic<int> concurrent{0};
    std::atomic<int> max_concurrent{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> started{false};
    probe() { INIT_WORK(&work, fn); }
    static void fn(work_struct *w)
    {
        // The engine passes only the embedded work_struct, from which the enclosing probe is
        // recovered.
        auto *p = container_of(w, probe, work);
        int now = ++p->concurrent;
        int m = p->max_concurrent;
        // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
        // the stored value is at least now; instances seeing 1 and 2 leave 2 in either order.
        while (now > m && !p->max_concurrent.compare_exchange_weak(m, now))
            ;
        p->cpu = smp_processor_id();
        // Set after cpu, so a test that has seen started can rely on cpu. It is not cleared again
        // and so only tells of the first run.
        p->started = true;
        while (p->hold)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The instance leaves the concurrent count before it adds to runs, so a waiter that sees
        // the new run count no longer sees this instance as active.
        --p->concurrent;
        ++p->runs;
    }
};

TEST(WorkqueueEngine, SystemWorkqueuesExist)
{
    for (workqueue *wq : {system_wq, system_highpri_wq, system_long_wq, system_unbound_wq, system_freezable_wq,
                          system_power_efficient_wq, system_freezable_power_efficient_wq})
        ASSERT_NE(wq, nullptr);
    EXPECT_STREQ(system_wq->name, "events");
    // names are cut to the 24-byte buffer
    EXPECT_STREQ(system_freezable_power_efficient_wq->name, "events_freezable_power_");
    EXPECT_EQ(system_unbound_wq->saved_max_active, wq_unbound_max_active_for((int)num_possible_cpus()));
    EXPECT_TRUE(wq_online);
    // A lower bound only, as other kernel threads may be alive too.
    EXPECT_GE(fake_kthreads_alive(), 2 * (int)num_online_cpus());
}

// Whatever the first flush answers, the item must have finished when it returns, which is why runs
// and cpu can be read directly and the probe can go out of scope.
TEST(WorkqueueEngine, RunsOnTheQueuedCpuAndFlushes)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        probe p;
        ASSERT_TRUE(queue_work_on((int)cpu, system_wq, &p.work));
        (void)flush_work(&p.work); // the worker may finish before the flush looks
        EXPECT_EQ(p.runs, 1);
        EXPECT_EQ(p.cpu, (int)cpu);
        EXPECT_FALSE(flush_work(&p.work)) << "idle: nothing to wait for";
        // An item that is no longer queued keeps the id of the pool it last ran on in its data
        // word. For system_wq that is the CPU's pool at index 0.
        EXPECT_EQ(work_data_offq_pool_id(work_data_bits(&p.work)), per_cpu(cpu_worker_pools, cpu)[0].id);
    }
}

// Pending and running are separate states: an item stops being pending when its function starts,
// so it can be queued once more while it runs, but not twice.
TEST(WorkqueueEngine, PendingItemQueuesOnceAndNeverRunsTwiceAtOnce)
{
    probe p;
    p.hold = true;
    ASSERT_TRUE(queue_work_on(0, system_wq, &p.work));
    ASSERT_TRUE(eventually([&] { return p.started.load(); }));
    // running, not pending: may be queued again, even on another CPU
    EXPECT_TRUE(queue_work_on(1, system_wq, &p.work));
    EXPECT_FALSE(queue_work_on(1, system_wq, &p.work)) << "already pending";
    EXPECT_TRUE(work_busy(&p.work) & WORK_BUSY_RUNNING);
    // Gives a worker on CPU 1 time to start the second instance wrongly; max_concurrent would then
    // show 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.hold = false;
    ASSERT_TRUE(eventually([&] { return p.runs == 2; }));
    EXPECT_EQ(p.max_concurrent, 1) << "the second instance waits behind the first";
    EXPECT_EQ(p.cpu, 0) << "queued behind itself on the pool where it ran";
}

// Thirty-two items append their index to one log, which must come out as 0 to 31.
TEST(WorkqueueEngine, OrderedRunsInQueueingOrder)
{
    workqueue *wq = alloc_ordered_workqueue("host_ordered", 0);
    ASSERT_NE(wq, nullptr);
    // The value is the union of the three masked flags, so all of them must be set.
    EXPECT_EQ(wq->flags & (WQ_UNBOUND | WQ_ORDERED | WQ_ORDERED_EXPLICIT), 0xa0002U);
    // Static because the work function is a captureless lambda and cannot capture locals. The
    // vector needs no lock, as an ordered queue runs one item at a time and the test reads it only
    // after the flush.
    static std::vector<int> log;
    struct item {
        work_struct work;
        int index;
    };
    static item items[32];
    log.clear();
    for (int i = 0; i < 32; i++) {
        items[i].index = i;
        INIT_WORK(&items[i].work, [](work_struct *w) {
            // Items 0, 5, 10 and so on are slow, so a successor would overtake them if two items
            // could run together.
            if (container_of(w, item, work)->index % 5 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log.push_back(container_of(w, item, work)->index);
        });
        ASSERT_TRUE(queue_work(wq, &items[i].work));
    }
    flush_workqueue(wq);
    ASSERT_EQ(log.size(), 32u);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(log[i], i);
    destroy_workqueue(wq);
}

// With a limit of one, the held item a uses up the only active slot on CPU 2, and b is parked
// until a finishes.
TEST(WorkqueueEngine, MaxActiveOneKeepsSecondItemInactive)
{
    workqueue *wq = alloc_workqueue("host_ma1", 0, 1);
    ASSERT_NE(wq, nullptr);
    probe a, b;
    a.hold = true;
    ASSERT_TRUE(queue_work_on(2, wq, &a.work));
    ASSERT_TRUE(eventually([&] { return a.started.load(); }));
    ASSERT_TRUE(queue_work_on(2, wq, &b.work));
    // One snapshot serves both checks: a parked item is already tied to its pool_workqueue, though
    // it is marked inactive and not counted in nr_active.
    unsigned long data = work_data_bits(&b.work);
    EXPECT_TRUE(data & WORK_INACTIVE);
    EXPECT_TRUE(data & WORK_PWQ);
    EXPECT_TRUE(workqueue_congested(2, wq));
    pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, 2);
    EXPECT_EQ(pwq->nr_active, 1);
    // Must come before the flush, which also waits for the parked item and so could not return
    // while a holds the slot.
    a.hold = false;
    flush_workqueue(wq);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(pwq->nr_active, 0);
    EXPECT_FALSE(workqueue_congested(2, wq));
    destroy_workqueue(wq);
}

// The blocker occupies the ordered queue, so victim stays pending and each cancel meets a known
// state. Cancelling answers true only when it took a pending item back.
TEST(WorkqueueEngine, CancelTakesBackPendingItemsAndWaitsForRunningOnes)
{
    workqueue *wq = alloc_ordered_workqueue("host_cancel", 0);
    probe blocker, victim;
    blocker.hold = true;
    ASSERT_TRUE(queue_work(wq, &blocker.work));
    ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
    ASSERT_TRUE(queue_work(wq, &victim.work));
    EXPECT_TRUE(cancel_work(&victim.work));
    EXPECT_FALSE(work_pending(&victim.work));
    EXPECT_FALSE(cancel_work(&victim.work));
    ASSERT_TRUE(queue_work(wq, &victim.work));
    EXPECT_TRUE(cancel_work_sync(&victim.work));
    // The synchronous cancel leaves the data word as freshly initialised, with no pending bit or
    // pool left in it.
    EXPECT_EQ(work_data_bits(&victim.work), (unsigned long)WORK_DATA_INIT);

    // a running item: cancel_work_sync returns after it finished
    std::atomic<bool> returned{false};
    // Runs as a separate task because the cancel sleeps until blocker ends, and only the test
    // thread can release it. The answer is false because the item was running, not pending.
    fake_task canceller([&] {
        EXPECT_FALSE(cancel_work_sync(&blocker.work));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    blocker.hold = false;
    canceller.join();
    EXPECT_TRUE(returned);
    // Waiting does not abort the function: it ran to its end, once.
    EXPECT_EQ(blocker.runs, 1);
    flush_workqueue(wq);
    EXPECT_EQ(victim.runs, 0);
    destroy_workqueue(wq);
}

TEST(WorkqueueEngine, FlushWaitsForAQueuedItem)
{
    workqueue *wq = alloc_ordered_workqueue("host_flushq", 0);
    probe blocker, item;
    blocker.hold = true;
    ASSERT_TRUE(queue_work(wq, &blocker.work));
    ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
    ASSERT_TRUE(queue_work(wq, &item.work)); // queued behind the blocker, not running
    std::atomic<bool> flushed{false}, waited{false};
    fake_task flusher([&] {
        // Stored before flushed, so the answer is in place once flushed is seen.
        waited = flush_work(&item.work);
        flushed = true;
    });
    // Waiting until the task sleeps shows that it is blocked inside flush_work; otherwise flushed
    // could be false merely because the task had not started.
    ASSERT_TRUE(fake_wait_sleeping(&flusher.task));
    EXPECT_FALSE(flushed);
    blocker.hold = false;
    flusher.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(item.runs, 1);
    EXPECT_FALSE(flush_work(&item.work)) << "idle: answers false at once";
    destroy_workqueue(wq);
}

// The held item keeps any flush from completing, so each flusher adds to the backlog until the
// colours run out and late ones go to the overflow list.
TEST(WorkqueueEngine, SixteenFlushersShareFifteenColours)
{
    workqueue *wq = alloc_workqueue("host_flushers", 0, 0);
    probe blocker;
    blocker.hold = true;
    ASSERT_TRUE(queue_work_on(3, wq, &blocker.work));
    ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<fake_task>> flushers;
    for (int i = 0; i < 16; i++) {
        flushers.push_back(std::make_unique<fake_task>([&] {
            flush_workqueue(wq);
            done++;
        }));
        // The next flusher starts only when this one sleeps, so they enter the flush one by one
        // and the state checked below is settled.
        ASSERT_TRUE(fake_wait_sleeping(&flushers.back()->task));
    }
    {
        // The flush state is shared with the flushers and is read under the queue's mutex.
        mutex_lock(&wq->mutex);
        EXPECT_FALSE(list_empty(&wq->flusher_overflow)) << "all colours in use";
        // The colours form a ring. When the one after work_color is the oldest still being
        // flushed, no further colour can be handed out.
        EXPECT_EQ(work_next_color(wq->work_color), wq->flush_color);
        mutex_unlock(&wq->mutex);
    }
    EXPECT_EQ(done, 0);
    blocker.hold = false;
    for (auto &f : flushers)
        f->join();
    EXPECT_EQ(done, 16);
    // Equal colours and no first flusher mean that the overflowed flushers were served as well and
    // nothing is left in progress.
    EXPECT_EQ(wq->flush_color, wq->work_color) << "flush state idle again";
    EXPECT_EQ(wq->first_flusher, nullptr);
    destroy_workqueue(wq);
}

// An item that requeues itself counts down from 50, making 50 runs and 49 requeues. Draining has
// to admit these and return only when the chain ends.
TEST(WorkqueueEngine, DrainRunsChainedWork)
{
    workqueue *wq = alloc_workqueue("host_drain", WQ_UNBOUND, 4);
    static workqueue *target;
    static std::atomic<int> left;
    static work_struct chain;
    target = wq;
    left = 50;
    INIT_WORK(&chain, [](work_struct *w) {
        if (--left > 0)
            queue_work(target, w); // chained: accepted while draining
    });
    ASSERT_TRUE(queue_work(wq, &chain));
    drain_workqueue(wq);
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(wq->flags & WQ_DRAINING);
    (void)host_log_take();
    destroy_workqueue(wq);
    // The log was taken just before destruction, so a complaint found here could only come from
    // destroy_workqueue.
    EXPECT_EQ(host_log_take().find("busy pwq"), std::string::npos);
}

// A queue made with WQ_MEM_RECLAIM gets a rescuer thread of its own, named after the queue.
// Ordinary work still completes on it, and destruction must cope with the extra thread.
TEST(WorkqueueEngine, ReclaimQueueHasRescuerStoppedAtDestruction)
{
    workqueue *wq = alloc_workqueue("host_reclaim", WQ_MEM_RECLAIM, 0);
    ASSERT_NE(wq, nullptr);
    ASSERT_NE(wq->rescuer, nullptr);
    EXPECT_STREQ(wq->rescuer->task->comm, "host_reclaim");
    probe p;
    ASSERT_TRUE(queue_work(wq, &p.work));
    flush_workqueue(wq);
    EXPECT_EQ(p.runs, 1);
    destroy_workqueue(wq);
}

// Pools of unbound queues are shared by attributes: a and b match and get one pool, while
// WQ_HIGHPRI sets h apart. A pool bound to no CPU has cpu -1.
TEST(WorkqueueEngine, UnboundQueuesShareAPool)
{
    workqueue *a = alloc_workqueue("host_ua", WQ_UNBOUND, 0);
    workqueue *b = alloc_workqueue("host_ub", WQ_UNBOUND, 0);
    workqueue *h = alloc_workqueue("host_uh", WQ_UNBOUND | WQ_HIGHPRI, 0);
    ASSERT_TRUE(a && b && h);
    EXPECT_EQ(a->dfl_pwq->pool, b->dfl_pwq->pool);
    EXPECT_NE(a->dfl_pwq->pool, h->dfl_pwq->pool);
    EXPECT_EQ(a->dfl_pwq->pool->cpu, -1);
    probe p;
    ASSERT_TRUE(queue_work(a, &p.work));
    (void)flush_work(&p.work);
    EXPECT_EQ(p.runs, 1);
    for (workqueue *wq : {a, b, h})
        destroy_workqueue(wq);
}

TEST(WorkqueueEngine, RunOnCpuConveniences)
{
    // Indexed by CPU number, so the host setup must stay below 64 CPUs. Static, since the
    // captureless callback needs to reach it.
    static std::atomic<int> hits[64];
    for (auto &h : hits)
        h = 0;
    // The counters are read right after the call, which therefore has to wait for the item on each
    // CPU.
    ASSERT_EQ(schedule_on_each_cpu([](work_struct *) { hits[smp_processor_id()]++; }), 0);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        EXPECT_EQ(hits[cpu], 1) << cpu;
    // CPU 1 with argument 7 gives 1 * 100 + 7 = 107, so one value shows that the CPU, the argument
    // and the result all came through.
    EXPECT_EQ(work_on_cpu(1, [](void *arg) -> long { return smp_processor_id() * 100 + (long)arg; }, (void *)7),
              107);
    EXPECT_EQ(work_on_cpu_safe(2, [](void *) -> long { return smp_processor_id(); }, nullptr), 2);
}

// Items queued while freezing is in force are accepted but parked as inactive, and the thaw
// activates them.
TEST(WorkqueueEngine, FreezingHoldsFreezableItemsUntilThaw)
{
    probe p;
    freeze_workqueues_begin();
    ASSERT_TRUE(queue_work_on(0, system_freezable_wq, &p.work));
    EXPECT_TRUE(work_data_bits(&p.work) & WORK_INACTIVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.runs, 0);
    // A parked item does not count as busy, so the freeze is complete even with p still waiting.
    EXPECT_FALSE(freeze_workqueues_busy());
    // Must precede the flush, which would otherwise wait for an item that cannot start. It also
    // frees the shared system queue for later tests.
    thaw_workqueues();
    (void)flush_work(&p.work);
    EXPECT_EQ(p.runs, 1);
}

// Time moves only when the test sets jiffies, and fake_timers_run then fires what is due and
// returns how many timers ran. This makes expiry exact: nothing at start + 9, one timer at start +
// 10.
TEST(WorkqueueEngine, DelayedWorkWaitsForItsTimer)
{
    static std::atomic<int> runs;
    static std::atomic<unsigned long> ran_at;
    runs = 0;
    static delayed_work dw;
    INIT_DELAYED_WORK(&dw, [](work_struct *) {
        ran_at = jiffies;
        runs++;
    });
    unsigned long start = jiffies;
    ASSERT_TRUE(queue_delayed_work_on(1, system_wq, &dw, 10));
    EXPECT_FALSE(queue_delayed_work_on(1, system_wq, &dw, 10)) << "already pending";
    EXPECT_EQ(dw.cpu, 1);
    EXPECT_EQ(dw.wq, system_wq);
    jiffies = start + 9;
    EXPECT_EQ(fake_timers_run(), 0);
    jiffies = start + 10;
    EXPECT_EQ(fake_timers_run(), 1);
    (void)flush_work(&dw.work);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_at, start + 10);

    // a delay of 0 queues at once, without the timer
    ASSERT_TRUE(queue_delayed_work(system_wq, &dw, 0));
    EXPECT_FALSE(timer_pending(&dw.timer));
    flush_delayed_work(&dw);
    EXPECT_EQ(runs, 2);

    // cancelled while the timer waits: the function never runs
    ASSERT_TRUE(queue_delayed_work(system_wq, &dw, 5));
    EXPECT_TRUE(cancel_delayed_work(&dw));
    // Moves to the time at which the cancelled timer would have fired, to show that it is really
    // gone.
    jiffies += 5;
    EXPECT_EQ(fake_timers_run(), 0);
    EXPECT_EQ(runs, 2);

    // mod: idle -> false and armed; waiting -> true and re-armed
    EXPECT_FALSE(mod_delayed_work(system_wq, &dw, 20));
    EXPECT_TRUE(mod_delayed_work(system_wq, &dw, 3));
    // The new delay replaces the old one and counts from now; it is not added to the 20.
    EXPECT_EQ(dw.timer.expires, jiffies + 3);
    // flushing a waiting item queues it at once and waits
    (void)flush_delayed_work(&dw);
    EXPECT_EQ(runs, 3);
    // The flush has already run the item, so there is nothing pending to take back.
    EXPECT_FALSE(cancel_delayed_work_sync(&dw));
}

// ---- kernel-thread workers ---------------------------------------------------------------------
struct kitem {
    // Embedded so that the callback, given only the kthread_work, can find its index with
    // container_of.
    kthread_work work;
    int index;
};
// At namespace scope so that the captureless callback can append to it; the test clears it first.
std::vector<int> klog;

TEST(KthreadWorker, RunsInOrderAndFlushes)
{
    kthread_worker *worker = kthread_create_worker(0, "host_kw");
    ASSERT_FALSE(IS_ERR(worker));
    static kitem items[10];
    klog.clear();
    for (int i = 0; i < 10; i++) {
        items[i].index = i;
        kthread_init_work(&items[i].work, [](kthread_work *w) { klog.push_back(container_of(w, kitem, work)->index); });
        EXPECT_TRUE(kthread_queue_work(worker, &items[i].work));
    }
    EXPECT_FALSE(kthread_queue_work(worker, &items[9].work) && klog.size() == 10);
    // Returns once the items queued before it have run, so the log can then be compared.
    kthread_flush_worker(worker);
    ASSERT_EQ(klog.size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(klog[i], i);
    kthread_flush_worker(worker); // idle: returns after its own request ran
    kthread_destroy_worker(worker);
}

// A synchronous cancel of a running item waits for it and, until it returns, keeps the item from
// being queued again.
TEST(KthreadWorker, CancelWaitsForRunningItemAndBlocksQueueing)
{
    kthread_worker *worker = kthread_create_worker(0, "host_kw2");
    ASSERT_FALSE(IS_ERR(worker));
    static std::atomic<bool> hold, started;
    static std::atomic<int> runs;
    hold = true;
    started = false;
    runs = 0;
    static kthread_work w;
    kthread_init_work(&w, [](kthread_work *) {
        started = true;
        while (hold)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        runs++;
    });
    ASSERT_TRUE(kthread_queue_work(worker, &w));
    ASSERT_TRUE(eventually([] { return started.load(); }));
    std::atomic<bool> returned{false};
    fake_task canceller([&] {
        EXPECT_FALSE(kthread_cancel_work_sync(&w));
        returned = true;
    });
    // Waits until the cancel has marked the item, since queueing before that would be accepted.
    // Testing returned as well ends the wait early if the cancel did not block.
    ASSERT_TRUE(eventually([&] { return w.canceling > 0 || returned; }));
    EXPECT_FALSE(kthread_queue_work(worker, &w)) << "blocked while a cancel waits";
    hold = false;
    canceller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(runs, 1);
    // The block ends with the cancel. As hold is now false, this second run passes straight
    // through.
    EXPECT_TRUE(kthread_queue_work(worker, &w));
    kthread_flush_work(&w);
    EXPECT_EQ(runs, 2);
    kthread_destroy_worker(worker);
}

// Changing the delay of an idle item arms it and answers false; for a waiting item it answers true
// and the new delay, 4 instead of 10, takes over.
TEST(KthreadWorker, DelayedItemsAndModification)
{
    kthread_worker *worker = kthread_create_worker(0, "host_kw3");
    ASSERT_FALSE(IS_ERR(worker));
    static std::atomic<int> runs;
    runs = 0;
    static kthread_delayed_work dw;
    kthread_init_delayed_work(&dw, [](kthread_work *) { runs++; });
    unsigned long start = jiffies;
    EXPECT_FALSE(kthread_mod_delayed_work(worker, &dw, 10)) << "never queued: armed, false";
    EXPECT_TRUE(kthread_mod_delayed_work(worker, &dw, 4)) << "waiting: re-armed, true";
    EXPECT_EQ(dw.timer.expires, start + 4);
    EXPECT_FALSE(kthread_queue_delayed_work(worker, &dw, 1)) << "already waiting";
    // Unlike flush_delayed_work, this does not hurry the item along, so the timer must still fire
    // below for the first run.
    kthread_flush_work(&dw.work); // waiting on its timer: returns at once
    jiffies = start + 4;
    EXPECT_EQ(fake_timers_run(), 1);
    kthread_flush_worker(worker);
    EXPECT_EQ(runs, 1);

    EXPECT_TRUE(kthread_queue_delayed_work(worker, &dw, 0)) << "delay 0 queues at once";
    kthread_flush_worker(worker);
    EXPECT_EQ(runs, 2);

    // Cancelling before expiry answers true and removes the timer: moving on by the full 50 fires
    // nothing, and runs stays at 2.
    EXPECT_TRUE(kthread_queue_delayed_work(worker, &dw, 50));
    EXPECT_TRUE(kthread_cancel_delayed_work_sync(&dw));
    jiffies += 50;
    EXPECT_EQ(fake_timers_run(), 0);
    kthread_flush_worker(worker);
    EXPECT_EQ(runs, 2);
    kthread_destroy_worker(worker);
}

} // namespace
