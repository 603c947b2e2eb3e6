// Simple wait queues: oldest first, wake-all leaves re-queued waiters, the
// signal path unlinks.
#include "fake_sched.h"
#include <ovrel/swait.h>

namespace {

TEST(Swait, WakeOneWakesOnlyTheOldest)
{
    // The tasks are zeroed records with no thread behind them, so a wake shows only as a change of
    // __state.
    DECLARE_SWAIT_QUEUE_HEAD(q);
    swake_up_one(&q); // empty: nothing
    task_struct t[3] = {};
    swait_queue w[3];
    for (int i = 0; i < 3; i++) {
        w[i].task = &t[i];
        INIT_LIST_HEAD(&w[i].task_list);
        t[i].__state = TASK_UNINTERRUPTIBLE;
        // The entries are linked by hand, so the test takes the queue lock itself. Adding at the
        // tail makes w[0] the oldest.
        spin_lock(&q.lock);
        list_add_tail(&w[i].task_list, &q.task_list);
        spin_unlock(&q.lock);
    }
    swake_up_one(&q);
    EXPECT_EQ(t[0].__state, (unsigned)TASK_RUNNING);
    EXPECT_EQ(t[1].__state, (unsigned)TASK_UNINTERRUPTIBLE);
    // A wake also unlinks the entry, which moves w[1] to the front for the next wake.
    EXPECT_TRUE(list_empty(&w[0].task_list));
    EXPECT_EQ(q.task_list.next, &w[1].task_list);
    swake_up_all(&q);
    EXPECT_EQ(t[2].__state, (unsigned)TASK_RUNNING);
    EXPECT_FALSE(swait_active(&q));
}

TEST(Swait, SignalPathUnlinksWaiter)
{
    DECLARE_SWAIT_QUEUE_HEAD(q);
    DECLARE_SWAITQUEUE(w);
    EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_KILLABLE), 0);
    EXPECT_TRUE(swait_active(&q));
    fake_set_signal(current, true); // not fatal: a killable sleep goes on
    EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_KILLABLE), 0);
    fake_set_signal(current, true, true);
    EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_KILLABLE), -ERESTARTSYS);
    EXPECT_FALSE(swait_active(&q));
    EXPECT_TRUE(list_empty(&w.task_list));
    fake_set_signal(current, false);
    // The entry is already unlinked by the signal path, yet finish_swait is still needed to set
    // the task back to running.
    finish_swait(&q, &w);
    EXPECT_EQ(current->__state, (unsigned)TASK_RUNNING);
}

TEST(Swait, SleepersWakeInOrder)
{
    static DECLARE_SWAIT_QUEUE_HEAD(q);
    std::atomic<int> order{0};
    int got[2] = {-1, -1};
    std::atomic<bool> go[2] = {false, false};
    auto body = [&](int i) {
        DECLARE_SWAITQUEUE(w);
        for (;;) {
            // Queueing and setting the state come before the test of go. A wake that falls between
            // the test and schedule() then resets the state and is not lost.
            prepare_to_swait_exclusive(&q, &w, TASK_UNINTERRUPTIBLE);
            if (go[i])
                break;
            schedule();
        }
        finish_swait(&q, &w);
        got[i] = order++;
    };
    fake_task a([&] { body(0); });
    // Waiting until a sleeps before b starts fixes the queue order.
    ASSERT_TRUE(fake_wait_sleeping(&a.task));
    fake_task b([&] { body(1); });
    ASSERT_TRUE(fake_wait_sleeping(&b.task));
    // Both conditions hold before the single wake, so b can stay asleep only because that wake did
    // not reach it.
    go[0] = go[1] = true;
    swake_up_one(&q);
    a.join();
    EXPECT_TRUE(fake_sleeping(&b.task));
    swake_up_all(&q);
    b.join();
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 1);
}

} // namespace
