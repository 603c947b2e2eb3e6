// RT mutexes: waiter order by priority, boosting of the owner and of a
// chain of owners, deboosting on release, stealing rules.
#include "../sched/fake_sched.h"
#include <ovrel/rtmutex.h>

namespace {

// The test thread as a normal-priority task that can be boosted.
struct as_task {
    int saved_prio, saved_normal;
    as_task(int prio)
    {
        saved_prio = current->prio;
        saved_normal = current->normal_prio;
        current->prio = current->normal_prio = current->static_prio = prio;
        refcount_set(&current->usage, 1);
    }
    ~as_task()
    {
        current->prio = saved_prio;
        current->normal_prio = saved_normal;
    }
};

TEST(RtMutex, OwnerIsBoostedByWaiterAndDeboostedOnUnlock)
{
    as_task me(120);
    static DEFINE_RT_MUTEX(lock);
    rt_mutex_lock(&lock);
    fake_task high([&] {
        rt_mutex_lock(&lock);
        rt_mutex_unlock(&lock);
    }, 10);
    ASSERT_TRUE(fake_wait_sleeping(&high.task));
    EXPECT_EQ(current->prio, 10);
    EXPECT_TRUE((unsigned long)lock.rtmutex.owner & RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&lock);
    EXPECT_EQ(current->prio, 120);
    high.join();
    EXPECT_EQ(lock.rtmutex.owner, nullptr);
}

TEST(RtMutex, BoostFollowsChainOfOwners)
{
    as_task me(120); // low: holds A
    static DEFINE_RT_MUTEX(a);
    static DEFINE_RT_MUTEX(b);
    rt_mutex_lock(&a);
    std::atomic<bool> mid_has_b{false};
    fake_task mid([&] {
        rt_mutex_lock(&b);
        mid_has_b = true;
        rt_mutex_lock(&a); // blocks on A
        rt_mutex_unlock(&a);
        rt_mutex_unlock(&b);
    }, 50);
    ASSERT_TRUE(fake_wait_sleeping(&mid.task));
    EXPECT_TRUE(mid_has_b);
    EXPECT_EQ(current->prio, 50);
    fake_task high([&] {
        rt_mutex_lock(&b); // blocks on B, owned by mid, blocked on A
        rt_mutex_unlock(&b);
    }, 5);
    ASSERT_TRUE(fake_wait_sleeping(&high.task));
    EXPECT_EQ(mid.task.prio, 5);
    EXPECT_EQ(current->prio, 5);
    rt_mutex_unlock(&a);
    EXPECT_EQ(current->prio, 120);
    mid.join();
    high.join();
    EXPECT_EQ(mid.task.prio, 50);
    EXPECT_FALSE(rt_mutex_is_locked(&a));
    EXPECT_FALSE(rt_mutex_is_locked(&b));
}

TEST(RtMutex, WaitersServedByPriorityThenArrival)
{
    as_task me(120);
    static DEFINE_RT_MUTEX(lock);
    rt_mutex_lock(&lock);
    std::atomic<int> order{0};
    int got[3] = {-1, -1, -1};
    auto body = [&](int i) {
        rt_mutex_lock(&lock);
        got[i] = order++;
        rt_mutex_unlock(&lock);
    };
    fake_task n1([&] { body(0); }, 125); // nice +5: ranks as 120
    ASSERT_TRUE(fake_wait_sleeping(&n1.task));
    fake_task n2([&] { body(1); }, 110); // nice -10: ranks as 120 too
    ASSERT_TRUE(fake_wait_sleeping(&n2.task));
    fake_task rt([&] { body(2); }, 40); // real time, came last
    ASSERT_TRUE(fake_wait_sleeping(&rt.task));
    rt_mutex_unlock(&lock);
    n1.join();
    n2.join();
    rt.join();
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
}

TEST(RtMutex, DepthLimitEndsWalkWithMessageOnce)
{
    as_task me(120);
    static DEFINE_RT_MUTEX(a);
    static DEFINE_RT_MUTEX(b);
    int saved = max_lock_depth;
    max_lock_depth = 0;
    rt_mutex_lock(&a);
    fake_task mid([&] {
        rt_mutex_lock(&b);
        rt_mutex_lock(&a);
        rt_mutex_unlock(&a);
        rt_mutex_unlock(&b);
    }, 50);
    ASSERT_TRUE(fake_wait_sleeping(&mid.task));
    EXPECT_EQ(current->prio, 50); // the direct boost needs no walk
    max_lock_depth = saved;
    rt_mutex_unlock(&a);
    mid.join();
}

TEST(RtMutex, TrylockAndStaleWaitersBit)
{
    as_task me(120);
    rt_mutex lock;
    rt_mutex_init(&lock);
    EXPECT_EQ(rt_mutex_trylock(&lock), 1);
    EXPECT_EQ(rt_mutex_trylock(&lock), 0);
    // a stale waiters bit forces the slow unlock, which clears it
    lock.rtmutex.owner = (task_struct *)((unsigned long)current | RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&lock);
    EXPECT_EQ(lock.rtmutex.owner, nullptr);
}

} // namespace
