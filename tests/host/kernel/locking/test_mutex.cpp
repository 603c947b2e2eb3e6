// Mutexes: mutual exclusion among sleeping tasks, the flag rules of the
// owner word, and wound-wait ordering of stamped transactions.
#include "../sched/fake_sched.h"
#include <ovrel/mutex.h>
#include <ovrel/ww_mutex.h>

namespace {

TEST(Mutex, ProtectsCounterAcrossTasks)
{
    static DEFINE_MUTEX(lock);
    static long counter;
    counter = 0;
    auto body = [] {
        for (int i = 0; i < 20000; i++) {
            mutex_lock(&lock);
            long v = counter;
            if (i % 64 == 0)
                std::this_thread::yield();
            counter = v + 1;
            mutex_unlock(&lock);
        }
    };
    {
        fake_task a(body), b(body), c(body), d(body);
        // Join all before any record goes: a spinner may still look at the
        // last owner's record (the kernel frees task records after RCU).
        for (fake_task *t : {&a, &b, &c, &d})
            t->join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_FALSE(mutex_is_locked(&lock));
    EXPECT_EQ(atomic_long_read(&lock.owner), 0); // the last waiter cleared every flag
}

TEST(Mutex, HandoffGoesToFirstWaiterWithPickup)
{
    static DEFINE_MUTEX(lock);
    mutex_lock(&lock);
    std::atomic<bool> got{false};
    fake_task t([&] {
        mutex_lock(&lock);
        got = true;
        mutex_unlock(&lock);
    });
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    EXPECT_TRUE(atomic_long_read(&lock.owner) & MUTEX_FLAG_WAITERS);
    // the waiter asks for a hand-over (as the first waiter does after a wake-up)
    atomic_long_or(MUTEX_FLAG_HANDOFF, &lock.owner);
    // hold the waiter off the CPU so that the pick-up state is visible
    mutex_unlock(&lock);
    unsigned long owner = atomic_long_read(&lock.owner);
    if (!got) {
        EXPECT_TRUE((owner & ~7UL) == (unsigned long)&t.task || owner == 0);
        // a third party cannot take a lock handed to another task
        if ((owner & ~7UL) == (unsigned long)&t.task && (owner & MUTEX_FLAG_PICKUP))
            EXPECT_FALSE(mutex_trylock(&lock));
    }
    t.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(atomic_long_read(&lock.owner), 0);
}

TEST(Mutex, FreeLockKeepsWaitersFlagForStealer)
{
    mutex lock;
    mutex_init(&lock);
    // a free lock whose wait list is not empty
    atomic_long_set(&lock.owner, MUTEX_FLAG_WAITERS);
    EXPECT_TRUE(mutex_trylock(&lock));
    EXPECT_EQ((unsigned long)atomic_long_read(&lock.owner), (unsigned long)current | MUTEX_FLAG_WAITERS);
    // the unlock takes the slow path and keeps the flag (no waiter to wake here)
    mutex_unlock(&lock);
    EXPECT_EQ(atomic_long_read(&lock.owner), MUTEX_FLAG_WAITERS);
}

TEST(Mutex, InterruptibleAndKillableSignals)
{
    static DEFINE_MUTEX(lock);
    mutex_lock(&lock);
    int r1 = 1, r2 = 1;
    fake_task a([&] { r1 = mutex_lock_interruptible(&lock); });
    fake_task b([&] { r2 = mutex_lock_killable(&lock); });
    ASSERT_TRUE(fake_wait_sleeping(&a.task));
    ASSERT_TRUE(fake_wait_sleeping(&b.task));
    fake_set_signal(&a.task, true);
    fake_set_signal(&b.task, true); // not fatal: b keeps waiting
    wake_up_process(&a.task);
    wake_up_process(&b.task);
    a.join();
    EXPECT_EQ(r1, -EINTR);
    ASSERT_TRUE(fake_wait_sleeping(&b.task));
    fake_set_signal(&b.task, true, true);
    wake_up_process(&b.task);
    b.join();
    EXPECT_EQ(r2, -EINTR);
    EXPECT_EQ((unsigned long)atomic_long_read(&lock.owner), (unsigned long)current); // flags cleared
    mutex_unlock(&lock);
}

TEST(Mutex, AtomicDecAndLock)
{
    DEFINE_MUTEX(lock);
    atomic_t cnt = ATOMIC_INIT(2);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &lock), 0);
    EXPECT_EQ(atomic_read(&cnt), 1);
    EXPECT_FALSE(mutex_is_locked(&lock));
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &lock), 1);
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_TRUE(mutex_is_locked(&lock));
    mutex_unlock(&lock);
}

TEST(WwMutex, SameContextAnswersAlready)
{
    static DEFINE_WW_CLASS(cls);
    ww_mutex m;
    ww_mutex_init(&m, &cls);
    ww_acquire_ctx ctx;
    ww_acquire_init(&ctx, &cls);
    ASSERT_EQ(ww_mutex_lock(&m, &ctx), 0);
    EXPECT_EQ(ctx.acquired, 1u);
    EXPECT_EQ(ww_mutex_lock(&m, &ctx), -EALREADY);
    EXPECT_EQ(ctx.acquired, 1u);
    ww_mutex_unlock(&m);
    EXPECT_EQ(ctx.acquired, 0u);
    EXPECT_EQ(m.ctx, nullptr);
    ww_acquire_fini(&ctx);
}

// Two transactions take the same two locks in opposite orders; the younger
// backs off with -EDEADLK, the older never does, and both finish.
void ww_cross(ww_class *cls)
{
    static ww_mutex a, b;
    ww_mutex_init(&a, cls);
    ww_mutex_init(&b, cls);
    ww_acquire_ctx old_ctx, young_ctx;
    ww_acquire_init(&old_ctx, cls);
    ww_acquire_init(&young_ctx, cls);
    EXPECT_LT((long)(old_ctx.stamp - young_ctx.stamp), 0);
    std::atomic<int> old_backoffs{0}, young_backoffs{0}, done{0};
    std::atomic<int> phase{0};
    auto txn = [&](ww_acquire_ctx *ctx, ww_mutex *first, ww_mutex *second, std::atomic<int> *backoffs) {
        ctx->task = current;
        ww_mutex *contended = nullptr;
        for (;;) {
            if (contended)
                ww_mutex_lock_slow(contended, ctx);
            if (contended != first && ww_mutex_lock(first, ctx) == -EDEADLK) {
                (*backoffs)++;
                if (contended)
                    ww_mutex_unlock(contended);
                contended = first;
                continue;
            }
            phase++;
            while (phase < 2)
                std::this_thread::yield(); // both hold their first lock
            if (contended != second) {
                int r = ww_mutex_lock(second, ctx);
                if (r == -EDEADLK) {
                    (*backoffs)++;
                    ww_mutex_unlock(first);
                    if (contended && contended != first)
                        ww_mutex_unlock(contended);
                    contended = second;
                    continue;
                }
                EXPECT_EQ(r, 0);
            }
            break;
        }
        done++;
        ww_mutex_unlock(first);
        ww_mutex_unlock(second);
    };
    {
        fake_task o([&] { txn(&old_ctx, &a, &b, &old_backoffs); });
        fake_task y([&] { txn(&young_ctx, &b, &a, &young_backoffs); });
    }
    EXPECT_EQ(done, 2);
    EXPECT_EQ(old_backoffs, 0);
    EXPECT_GE(young_backoffs, 1);
    EXPECT_FALSE(ww_mutex_is_locked(&a));
    EXPECT_FALSE(ww_mutex_is_locked(&b));
}

TEST(WwMutex, WaitDieYoungerBacksOff)
{
    static DEFINE_WD_CLASS(wd);
    ww_cross(&wd);
}

TEST(WwMutex, WoundWaitYoungerBacksOff)
{
    static DEFINE_WW_CLASS(ww);
    ww_cross(&ww);
}

TEST(WwMutex, ContextWithNothingHeldIsUnwounded)
{
    static DEFINE_WW_CLASS(cls);
    ww_mutex m;
    ww_mutex_init(&m, &cls);
    ww_acquire_ctx ctx;
    ww_acquire_init(&ctx, &cls);
    ctx.wounded = 1;
    EXPECT_EQ(ww_mutex_trylock(&m, &ctx), 1);
    EXPECT_EQ(ctx.wounded, 0);
    ww_mutex_unlock(&m);
}

} // namespace
