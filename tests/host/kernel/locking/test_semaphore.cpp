// Counting semaphores: units handed to sleepers, timeouts, the trylock sense.
#include "../sched/fake_sched.h"
#include <ovrel/semaphore.h>

namespace {

// Checks a counting semaphore through its return codes, its count and its wait list. A unit
// released while a task sleeps goes straight to the longest waiter, and a wait that times out or
// is interrupted must leave no list entry and no change in count.
TEST(Semaphore, TrylockAndTimeoutWithoutUnits)
{
    semaphore sem;
    sema_init(&sem, 1);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1); // 1 on failure
    int calls = fake_schedule_calls;
    EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
    // A timeout of 0 fails without entering the scheduler, so the call counter stands still.
    EXPECT_EQ(fake_schedule_calls, calls);
    EXPECT_EQ(down_timeout(&sem, 3), -ETIME);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    up(&sem);
    // A stale waiter would have taken this unit and left the count at 0.
    EXPECT_EQ(sem.count, 1u);
}

TEST(Semaphore, UpHandsUnitToWaiterInOrder)
{
    static semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> order{0};
    int got[2] = {-1, -1};
    fake_task a([&] {
        down(&sem);
        got[0] = order++;
    });
    ASSERT_TRUE(fake_wait_sleeping(&a.task));
    fake_task b([&] {
        down(&sem);
        got[1] = order++;
    });
    ASSERT_TRUE(fake_wait_sleeping(&b.task));
    up(&sem);
    EXPECT_EQ(sem.count, 0u); // handed over, never counted
    a.join();
    // One up releases one waiter: a has already run, while b needs the second unit.
    EXPECT_TRUE(fake_sleeping(&b.task));
    up(&sem);
    b.join();
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(sem.count, 0u);
}

TEST(Semaphore, InterruptedWaiterLeavesCount)
{
    static semaphore sem;
    sema_init(&sem, 0);
    int r = 1;
    fake_task a([&] { r = down_interruptible(&sem); });
    ASSERT_TRUE(fake_wait_sleeping(&a.task));
    // Set before the wake-up, so the woken task finds the signal instead of sleeping again.
    fake_set_signal(&a.task, true);
    wake_up_process(&a.task);
    a.join();
    EXPECT_EQ(r, -EINTR);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(sem.count, 0u);
}

} // namespace
