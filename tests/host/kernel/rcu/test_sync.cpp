// Host tests of rcu_sync: the writer-side state machine over real grace
// periods (the host RCU), including re-entry before the exit's grace period
// has passed and the replay of an exit.
#include <ovrel/rcu_sync.h>
#include <host/support.h>
#include <atomic>
#include <thread>

namespace {

TEST(RcuSync, EnterWaitsThenExitReturnsToIdleAfterAGracePeriod)
{
    rcu_sync rs;
    rcu_sync_init(&rs);
    EXPECT_TRUE(rcu_sync_is_idle(&rs));
    rcu_sync_enter(&rs);
    EXPECT_EQ(rs.gp_state, GP_PASSED);
    EXPECT_FALSE(rcu_sync_is_idle(&rs));
    rcu_read_lock();
    rcu_sync_exit(&rs);
    // readers stay on the slow path until the exit's grace period has passed
    EXPECT_EQ(rs.gp_state, GP_EXIT);
    EXPECT_FALSE(rcu_sync_is_idle(&rs));
    rcu_read_unlock();
    rcu_barrier();
    EXPECT_TRUE(rcu_sync_is_idle(&rs));
    rcu_sync_dtor(&rs);
}

// A read-side section held by the test keeps the exit's grace period from
// ending, so the callback cannot run in between the steps.
TEST(RcuSync, EnterDuringExitEndsInPassedWithoutWaiting)
{
    rcu_sync rs;
    rcu_sync_init(&rs);
    rcu_sync_enter(&rs);
    rcu_read_lock();
    rcu_sync_exit(&rs);
    ASSERT_EQ(rs.gp_state, GP_EXIT);
    rcu_sync_enter(&rs); // returns at once: waiting here would never end
    EXPECT_EQ(rs.gp_count, 1);
    rcu_read_unlock();
    rcu_barrier();
    EXPECT_EQ(rs.gp_state, GP_PASSED);
    rcu_sync_exit(&rs);
    rcu_barrier();
    EXPECT_EQ(rs.gp_state, GP_IDLE);
}

TEST(RcuSync, ExitEnterExitReplaysAndIdlesAGracePeriodAfterTheLastExit)
{
    rcu_sync rs;
    rcu_sync_init(&rs);
    rcu_sync_enter(&rs);
    rcu_read_lock();
    rcu_sync_exit(&rs);
    rcu_sync_enter(&rs);
    rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, GP_REPLAY);
    rcu_read_unlock();
    rcu_barrier(); // the first callback re-queues itself (GP_EXIT) ...
    rcu_barrier(); // ... and only the second one idles the switch
    EXPECT_EQ(rs.gp_state, GP_IDLE);
    rcu_sync_dtor(&rs);
}

TEST(RcuSync, SecondWriterSleepsUntilPassed)
{
    rcu_sync rs;
    rcu_sync_init(&rs);
    // a first writer is in GP_ENTER (its grace period has not passed)
    spin_lock_irq(&rs.gp_wait.lock);
    rs.gp_state = GP_ENTER;
    rs.gp_count = 1;
    spin_unlock_irq(&rs.gp_wait.lock);
    std::atomic<bool> done{false};
    std::thread second([&] {
        host_set_cpu(1); // its own per-CPU lock nodes
        rcu_sync_enter(&rs);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // the first writer's grace period passes
    spin_lock_irq(&rs.gp_wait.lock);
    rs.gp_state = GP_PASSED;
    spin_unlock_irq(&rs.gp_wait.lock);
    wake_up_all(&rs.gp_wait);
    second.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(rs.gp_count, 2);
    rcu_sync_exit(&rs);
    rcu_sync_exit(&rs);
    rcu_barrier();
    EXPECT_TRUE(rcu_sync_is_idle(&rs));
}

} // namespace
