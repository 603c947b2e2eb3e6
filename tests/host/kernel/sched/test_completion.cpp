// Completions: units, the complete-all gate, timeouts and signals.
#include "fake_sched.h"
#include <ovrel/completion.h>

namespace {

TEST(Completion, CompleteBeforeWaitIsConsumedOnce)
{
    DECLARE_COMPLETION_ONSTACK(c);
    EXPECT_FALSE(try_wait_for_completion(&c));
    EXPECT_FALSE(completion_done(&c));
    // Completions made before a wait add up: of these two units the blocking wait takes one and
    // the next try takes the other.
    complete(&c);
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
    wait_for_completion(&c);
    EXPECT_TRUE(try_wait_for_completion(&c));
    EXPECT_FALSE(try_wait_for_completion(&c));
    EXPECT_EQ(wait_for_completion_timeout(&c, 3), 0u); // a second wait sleeps and times out
    EXPECT_EQ(c.done, 0u);
}

TEST(Completion, CompleteAllStaysOpen)
{
    DECLARE_COMPLETION_ONSTACK(c);
    complete_all(&c);
    for (int i = 0; i < 5; i++)
        wait_for_completion(&c);
    EXPECT_TRUE(try_wait_for_completion(&c));
    // The count is already at its maximum, so adding one would wrap it to 0 and close the gate.
    complete(&c);
    EXPECT_EQ(c.done, 0xFFFFFFFFu);
    reinit_completion(&c);
    EXPECT_FALSE(try_wait_for_completion(&c));
}

TEST(Completion, TimedWaitAnswersAtLeastOne)
{
    DECLARE_COMPLETION_ONSTACK(c);
    complete(&c);
    // a unit already there: the whole timeout comes back
    EXPECT_EQ(wait_for_completion_timeout(&c, 7), 7u);
    complete(&c);
    EXPECT_EQ(wait_for_completion_timeout(&c, 0), 1u); // zero left but a unit: 1
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 2), 0);
}

TEST(Completion, InterruptibleWithPendingSignalConsumesNothing)
{
    DECLARE_COMPLETION_ONSTACK(c);
    fake_set_signal(current, true);
    int calls = fake_schedule_calls;
    EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
    // An unchanged call count shows that the signal was noticed before the waiter went to sleep.
    EXPECT_EQ(fake_schedule_calls, calls);
    // a unit that is there is taken whatever is pending
    complete(&c);
    EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
    EXPECT_EQ(c.done, 0u);
    // The fake keeps pending signals in a set shared by the whole program, so one left behind
    // would interrupt later waits of this thread.
    fake_set_signal(current, false);
}

TEST(Completion, EachCompleteWakesOneWaiter)
{
    static completion c;
    init_completion(&c);
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<fake_task>> tasks;
    for (int i = 0; i < 3; i++) {
        tasks.push_back(std::make_unique<fake_task>([&] {
            wait_for_completion(&c);
            done++;
        }));
        // Each waiter must be asleep before the next one starts. That fixes the queue order, so
        // the single complete below is known to wake tasks[0].
        ASSERT_TRUE(fake_wait_sleeping(&tasks.back()->task));
    }
    complete(&c);
    tasks[0]->join();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fake_sleeping(&tasks[1]->task));
    complete_all(&c);
    for (auto &t : tasks)
        t->join();
    EXPECT_EQ(done, 3);
}

TEST(Completion, KillableEndsOnlyOnFatalSignal)
{
    static completion c;
    init_completion(&c);
    int ret = 1;
    fake_task t([&] { ret = wait_for_completion_killable(&c); });
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    fake_set_signal(&t.task, true); // an ordinary signal: keeps sleeping
    // Setting a signal in the fake only records it, so an explicit wake-up is needed to make the
    // waiter check again.
    wake_up_process(&t.task);
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    fake_set_signal(&t.task, true, true);
    wake_up_process(&t.task);
    // ret is a plain int written by the task's thread, so it may be read only after the join.
    t.join();
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_EQ(c.done, 0u);
    // An interrupted waiter has to take itself off the queue, or a later complete would pick a
    // waiter that is gone.
    EXPECT_FALSE(swait_active(&c.wait));
}

} // namespace
