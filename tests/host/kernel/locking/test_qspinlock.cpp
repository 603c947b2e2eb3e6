// Queued spinlocks and reader-writer locks with host threads as CPUs.
#include <ovrel/spinlock.h>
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
