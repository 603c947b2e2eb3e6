// Queued spinlocks and reader-writer locks with host threads as CPUs.
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <host/support.h>

TEST(Spinlock, UncontendedNeverQueues)
{
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    EXPECT_EQ(lock.val, 1u);
    EXPECT_FALSE(spin_trylock(&lock));
    spin_unlock(&lock);
    EXPECT_EQ(lock.val, 0u);
    EXPECT_TRUE(spin_trylock(&lock));
    spin_unlock(&lock);
}

// Many CPUs hammer one lock: every increment must survive (mutual
// exclusion), and the queue must drain to an empty word.
TEST(Spinlock, MutualExclusionUnderContention)
{
    DEFINE_SPINLOCK(lock);
    long counter = 0;
    const int threads = 4, rounds = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            host_set_cpu(t);
            for (int i = 0; i < rounds; i++) {
                spin_lock(&lock);
                long v = counter;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = v + 1;
                spin_unlock(&lock);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, (long)threads * rounds);
    EXPECT_EQ(lock.val, 0u);
}

TEST(Rwlock, ReadersShareWritersExclude)
{
    DEFINE_RWLOCK(l);
    long value = 0;
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            host_set_cpu(t);
            for (int i = 0; i < 1000; i++) {
                if (t % 3 == 0) {
                    write_lock(&l);
                    value++;
                    value++;
                    write_unlock(&l);
                } else {
                    read_lock(&l);
                    if (value & 1)
                        bad = true; // saw a half-done update
                    read_unlock(&l);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(value, 2 * 1000);
    EXPECT_EQ(l.cnts, 0u);
}

TEST(Rwlock, FailedTrylocksLeaveNoTrace)
{
    DEFINE_RWLOCK(l);
    write_lock(&l);
    EXPECT_FALSE(read_trylock(&l));
    EXPECT_FALSE(write_trylock(&l));
    write_unlock(&l);
    EXPECT_EQ(l.cnts, 0u);
    read_lock(&l);
    EXPECT_FALSE(write_trylock(&l));
    EXPECT_TRUE(read_trylock(&l));
    read_unlock(&l);
    read_unlock(&l);
    EXPECT_EQ(l.cnts, 0u);
}

TEST(Spinlock, GuardReleasesOnEveryPath)
{
    DEFINE_SPINLOCK(lock);
    auto f = [&](bool early) {
        guard<spinlock_irqsave> g(&lock);
        if (early)
            return 1;
        return 2;
    };
    EXPECT_EQ(f(true), 1);
    EXPECT_EQ(lock.val, 0u);
    EXPECT_EQ(f(false), 2);
    EXPECT_EQ(lock.val, 0u);
}

// One lock kind through a guard: held for exactly the guard's scope, with
// interrupts masked inside when the kind masks them, and unmasked again after.
template <typename Kind, typename Lock, typename Held>
static void expect_scoped(Lock *lock, Held held, bool masks_irqs)
{
    local_irq_enable();
    {
        guard<Kind> g(lock);
        EXPECT_TRUE(held());
        EXPECT_EQ(irqs_disabled(), masks_irqs);
    }
    EXPECT_FALSE(held());
    EXPECT_FALSE(irqs_disabled());
}

TEST(Guard, EachKindHoldsForItsScope)
{
    DEFINE_SPINLOCK(s);
    DEFINE_RWLOCK(rw);
    DEFINE_MUTEX(m);
    auto spin_held = [&] { return spin_is_locked(&s); };
    auto read_held = [&] { return rw.cnts == _QR_BIAS; };
    auto write_held = [&] { return rw.cnts == _QW_LOCKED; };
    auto mutex_held = [&] { return mutex_is_locked(&m); };
    expect_scoped<spinlock>(&s, spin_held, false);
    expect_scoped<spinlock_irq>(&s, spin_held, true);
    expect_scoped<spinlock_irqsave>(&s, spin_held, true);
    expect_scoped<spinlock_bh>(&s, spin_held, false);
    expect_scoped<rwlock_read>(&rw, read_held, false);
    expect_scoped<rwlock_read_irq>(&rw, read_held, true);
    expect_scoped<rwlock_read_irqsave>(&rw, read_held, true);
    expect_scoped<rwlock_read_bh>(&rw, read_held, false);
    expect_scoped<rwlock_write>(&rw, write_held, false);
    expect_scoped<rwlock_write_irq>(&rw, write_held, true);
    expect_scoped<rwlock_write_irqsave>(&rw, write_held, true);
    expect_scoped<rwlock_write_bh>(&rw, write_held, false);
    expect_scoped<mutex>(&m, mutex_held, false);
}

// The saving kinds give back the mask they found, also an already masked one.
TEST(Guard, IrqsaveKindsKeepAMaskedCaller)
{
    DEFINE_SPINLOCK(s);
    DEFINE_RWLOCK(rw);
    local_irq_disable();
    { guard<spinlock_irqsave> g(&s); }
    EXPECT_TRUE(irqs_disabled());
    { guard<rwlock_read_irqsave> g(&rw); }
    EXPECT_TRUE(irqs_disabled());
    { guard<rwlock_write_irqsave> g(&rw); }
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
    EXPECT_EQ(s.val, 0u);
    EXPECT_EQ(rw.cnts, 0u);
}

// Dropping the lock inside the scope: a return while dropped must not
// release it a second time, a return after retaking must release it.
TEST(Guard, DropAndRetakeReleaseOnce)
{
    DEFINE_SPINLOCK(lock);
    auto f = [&](bool return_while_dropped) {
        guard<spinlock_irqsave> g(&lock);
        g.unlock();
        EXPECT_EQ(lock.val, 0u);
        EXPECT_FALSE(irqs_disabled());
        if (return_while_dropped)
            return;
        g.lock();
        EXPECT_EQ(lock.val, 1u);
    };
    local_irq_enable();
    f(true);
    EXPECT_EQ(lock.val, 0u);
    f(false);
    EXPECT_EQ(lock.val, 0u);
    EXPECT_FALSE(irqs_disabled());
    // a second taker now gets the lock at once: nothing was left behind
    EXPECT_TRUE(spin_trylock(&lock));
    spin_unlock(&lock);
}
