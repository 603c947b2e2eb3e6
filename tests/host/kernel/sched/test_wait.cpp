// Wait queues: insertion order, the exclusive budget, priority waiters,
// bookmarked passes, and real sleeps of host-thread tasks.
#include "fake_sched.h"
#include <vector>

namespace {

// A waiter with a scripted wake function that records the wake order.
struct rec_entry {
    wait_queue_entry e;
    int id;
    int result; // what the wake function answers
    std::vector<int> *log;
};

// The answer steers the walk: a positive one counts as a wake and uses the budget if the entry is
// exclusive, 0 leaves the budget alone, and a negative one ends the walk.
int rec_wake(wait_queue_entry *e, unsigned, int, void *)
{
    auto *r = container_of(e, rec_entry, e);
    r->log->push_back(r->id);
    // Only a woken entry leaves the queue. With 0 or a negative answer it stays linked and a later
    // wake meets it again.
    if (r->result > 0)
        list_del_init(&e->entry);
    return r->result;
}

struct WaitQueue : ::testing::Test {
    wait_queue_head wq;
    std::vector<int> log;
    // The queue links point into the entries, so each one is allocated separately and keeps its
    // address when the vector grows.
    std::vector<std::unique_ptr<rec_entry>> entries;
    void SetUp() override { init_waitqueue_head(&wq); }
    rec_entry *make(int id, int result = 1)
    {
        entries.push_back(std::make_unique<rec_entry>());
        rec_entry *r = entries.back().get();
        init_waitqueue_func_entry(&r->e, rec_wake);
        r->id = id;
        r->result = result;
        r->log = &log;
        return r;
    }
};

TEST_F(WaitQueue, ExclusiveBudgetWakesNonExclusiveAndOneExclusive)
{
    add_wait_queue_exclusive(&wq, &make(1)->e);
    add_wait_queue_exclusive(&wq, &make(2)->e);
    add_wait_queue(&wq, &make(3)->e);
    add_wait_queue(&wq, &make(4)->e); // non-exclusive: newest first, ahead of exclusive
    // The queue reads 4, 3, 1, 2. Entries 4 and 3 are woken without touching the budget, 1 uses it
    // up, and 2 stays queued. The result counts exclusive wakes only, hence 1 and not 3.
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
    EXPECT_EQ(log, (std::vector<int>{4, 3, 1}));
    EXPECT_TRUE(waitqueue_active(&wq));
}

TEST_F(WaitQueue, NotWokenExclusiveDoesNotUseBudgetAndNegativeStops)
{
    add_wait_queue_exclusive(&wq, &make(1, 0)->e); // already running: not woken
    add_wait_queue_exclusive(&wq, &make(2)->e);
    add_wait_queue_exclusive(&wq, &make(3)->e);
    // Entry 1 answers 0, so the budget of one passes on to entry 2 and the walk ends before 3.
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));

    log.clear();
    add_wait_queue_exclusive(&wq, &make(4, -1)->e);
    wait_queue_head wq2;
    init_waitqueue_head(&wq2);
    add_wait_queue(&wq2, &make(5, -1)->e);
    add_wait_queue_exclusive(&wq2, &make(6)->e);
    // A count of 0 sets no limit on exclusive wakes, so only the -1 from entry 5 can keep the walk
    // from reaching 6.
    EXPECT_EQ(__wake_up(&wq2, TASK_NORMAL, 0, nullptr), 0);
    EXPECT_EQ(log, (std::vector<int>{5}));
}

TEST_F(WaitQueue, PriorityWaitersFirstInInsertionOrder)
{
    add_wait_queue(&wq, &make(1)->e);
    add_wait_queue_exclusive(&wq, &make(2)->e);
    add_wait_queue_priority(&wq, &make(3)->e);
    add_wait_queue_priority(&wq, &make(4)->e);
    // The queue grows from 1, 2 to 3, 4, 1, 2 with the priority entries, and entry 5 then goes in
    // behind them: 3, 4, 5, 1, 2.
    add_wait_queue(&wq, &make(5)->e); // after the priority entries
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
    // the first priority waiter is exclusive and uses the whole budget
    EXPECT_EQ(log, (std::vector<int>{3}));
    log.clear();
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 0, nullptr), 2); // exclusive ones: 4 and 2
    EXPECT_EQ(log, (std::vector<int>{4, 5, 1, 2}));
}

TEST_F(WaitQueue, LongWalkRunsInPassesAndWakesEachOnce)
{
    // count the passes through the lock by counting entries seen while a
    // bookmark is on the list
    for (int i = 0; i < 200; i++)
        add_wait_queue(&wq, &make(i)->e);
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 0, nullptr), 0);
    // The size and the set work together: 200 calls with 200 different ids mean that no entry was
    // skipped or visited twice across the passes.
    ASSERT_EQ(log.size(), 200u);
    std::set<int> seen(log.begin(), log.end());
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST_F(WaitQueue, BookmarkSplitsAfter65Entries)
{
    for (int i = 0; i < 200; i++)
        add_wait_queue(&wq, &make(i, 0)->e); // none is woken: all stay queued
    // The bookmark keeps the place of the walk in the list while the lock is dropped. Its
    // WAIT_BOOKMARK flag stays set as long as entries remain, which is what the loop tests.
    wait_queue_entry bookmark;
    init_waitqueue_func_entry(&bookmark, nullptr);
    int passes = 0;
    do {
        spin_lock(&wq.lock);
        // This call expects the queue lock to be held and does one pass, so the caller takes and
        // releases the lock around each pass.
        __wake_up_locked_key_bookmark(&wq, TASK_NORMAL, nullptr, &bookmark);
        spin_unlock(&wq.lock);
        passes++;
        // Three full passes log 65, 130 and 195 entries. The fourth handles the last 5, so the
        // multiple of 65 no longer holds there.
        if (passes < 4)
            EXPECT_EQ(log.size(), 65u * passes);
    } while (bookmark.flags & WAIT_BOOKMARK);
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(log.size(), 200u);
}

TEST_F(WaitQueue, PrepareToWaitExclusiveAnswersEmptyOnlyOnce)
{
    wait_queue_entry a, b;
    init_wait_entry(&a, 0);
    init_wait_entry(&b, 0);
    // The answer is true only if the queue was empty before the entry went in. The second call
    // finds a already queued and the third finds a ahead of b, so both answer false.
    EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &a, TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &a, TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &b, TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(wq.head.next, &a.entry);
    finish_wait(&wq, &a);
    finish_wait(&wq, &b);
    EXPECT_EQ(current->__state, (unsigned)TASK_RUNNING);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST_F(WaitQueue, PrepareToWaitEventWithSignalDequeues)
{
    wait_queue_entry a;
    init_wait_entry(&a, 0);
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_INTERRUPTIBLE), 0);
    EXPECT_TRUE(waitqueue_active(&wq));
    fake_set_signal(current, true);
    // The signal is ignored here and the entry stays queued, so the next call has something to
    // unlink.
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_UNINTERRUPTIBLE), 0); // not for this state
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_INTERRUPTIBLE), -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&wq));
    EXPECT_TRUE(list_empty(&a.entry));
    // killable sleeps end only on a fatal signal
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_KILLABLE), 0);
    fake_set_signal(current, true, true);
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_KILLABLE), -ERESTARTSYS);
    fake_set_signal(current, false);
    // The failed call has already unlinked the entry, so only the task state is left to restore.
    __set_current_state(TASK_RUNNING);
}

TEST_F(WaitQueue, WaitWokenDoesNotSleepAfterWake)
{
    wait_queue_entry e;
    init_waitqueue_func_entry(&e, woken_wake_function);
    // The wake function finds the task to wake through private_, so it must be set before the
    // entry is queued.
    e.private_ = current;
    add_wait_queue(&wq, &e);
    set_current_state(TASK_INTERRUPTIBLE);
    // The wake comes before the wait and leaves WAIT_WOKEN in the entry. wait_woken finds the
    // flag, returns the whole timeout of 1234 without calling schedule, and clears the flag so
    // that a later wait can sleep.
    wake_up(&wq);
    int calls = fake_schedule_calls;
    EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 1234), 1234);
    EXPECT_EQ(fake_schedule_calls, calls);
    EXPECT_FALSE(e.flags & WAIT_WOKEN);
    // This wake function leaves the entry on the queue, so it is removed by hand before it goes
    // out of scope.
    remove_wait_queue(&wq, &e);
}

TEST_F(WaitQueue, SyncKeyOnNullHeadDoesNothing) { __wake_up_sync_key(nullptr, TASK_NORMAL, nullptr); }

TEST(WaitEvent, TasksSleepUntilConditionAndWake)
{
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<int> cond{0};
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<fake_task>> tasks;
    for (int i = 0; i < 4; i++)
        tasks.push_back(std::make_unique<fake_task>([&] {
            wait_event(wq, cond.load() != 0);
            done++;
        }));
    // All four must be asleep first, otherwise done == 0 could just mean that they had not started
    // yet.
    for (auto &t : tasks)
        ASSERT_TRUE(fake_wait_sleeping(&t->task));
    EXPECT_EQ(done, 0);
    // The condition changes before the wake, because a woken task tests it again and would go back
    // to sleep if it were still false.
    cond = 1;
    wake_up_all(&wq);
    for (auto &t : tasks)
        t->join();
    EXPECT_EQ(done, 4);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitEvent, TimeoutAnswersZeroOrTicksLeft)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<int> cond{0};
    // A false condition uses up all 5 ticks and gives 0, while one that is true at the start gives
    // back the full 5.
    EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 5), 0);
    cond = 1;
    EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 5), 5);
    long left = -1;
    cond = 0;
    fake_task t([&] { left = wait_event_timeout(wq, cond.load() != 0, 10000); });
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    cond = 1;
    wake_up(&wq);
    t.join();
    // A wake with the condition true gives at least 1, so 0 is left to mean a timeout. Reading
    // left is sound only after the join.
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 10000);
}

TEST(WaitEvent, InterruptibleEndsOnSignal)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    int ret = 1;
    fake_task t([&] { ret = wait_event_interruptible(wq, false); });
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    // The condition can never become true, so only the signal ends the wait. It is set before the
    // wake, or the task would find nothing pending and sleep again.
    fake_set_signal(&t.task, true);
    wake_up_process(&t.task);
    t.join();
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&wq));
}

} // namespace
