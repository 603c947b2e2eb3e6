// Reader-writer semaphores: sharing and exclusion among sleeping tasks, the
// hand-off rules of wake marking, interrupted waits and downgrading.
#include "../sched/fake_sched.h"
#include <ovrel/rwsem.h>

namespace {

// Checks a reader-writer semaphore by running host tasks against it and reading its count and
// owner words. Where queue order matters, a test starts one task at a time and waits until it
// sleeps before starting the next, so the release meets a known queue. Each test ends with a count
// of 0, which shows that no reader, writer or waiter flag is left behind.
TEST(Rwsem, ReadersShareWritersExclude)
{
    static DECLARE_RWSEM(sem);
    static long value;
    value = 0;
    std::atomic<int> readers{0}, max_readers{0}, bad{0};
    auto writer = [&] {
        for (int i = 0; i < 3000; i++) {
            down_write(&sem);
            if (readers)
                bad++;
            long v = value;
            // Yielding between the load and the store gives a wrongly admitted second writer time
            // to read the same value, so that one update is lost.
            if (i % 64 == 0)
                std::this_thread::yield();
            value = v + 1;
            up_write(&sem);
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 3000; i++) {
            down_read(&sem);
            int n = ++readers;
            if (n > max_readers)
                max_readers = n;
            long v1 = value;
            // The yield happens with the read lock held; a writer let in meanwhile would change
            // value and be counted in bad.
            std::this_thread::yield();
            if (value != v1)
                bad++;
            --readers;
            up_read(&sem);
        }
    };
    {
        fake_task w1(writer), w2(writer), r1(reader), r2(reader), r3(reader);
    }
    // Two writers add 3000 each, so a lost update gives less than 6000.
    EXPECT_EQ(value, 6000);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Rwsem, TrylocksAndCountWord)
{
    DECLARE_RWSEM(sem);
    EXPECT_EQ(down_read_trylock(&sem), 1);
    EXPECT_EQ(down_read_trylock(&sem), 1);
    EXPECT_EQ((unsigned long)atomic_long_read(&sem.count), 2 * RWSEM_READER_BIAS);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    up_read(&sem);
    up_read(&sem);
    EXPECT_EQ(down_write_trylock(&sem), 1);
    EXPECT_EQ(down_read_trylock(&sem), 0);
    EXPECT_EQ((unsigned long)atomic_long_read(&sem.owner), (unsigned long)current);
    up_write(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
    EXPECT_EQ(atomic_long_read(&sem.owner), 0);
}

TEST(Rwsem, FirstReaderWakesReadersBehindWriters)
{
    static DECLARE_RWSEM(sem);
    down_write(&sem);
    std::atomic<int> in_read{0};
    std::atomic<bool> w_got{false};
    fake_task r1([&] {
        down_read(&sem);
        in_read++;
        // If up_write woke r1 alone, this loop would never end: the test would hang rather than
        // fail.
        while (in_read < 2)
            std::this_thread::yield(); // both readers hold it together
        up_read(&sem);
    });
    ASSERT_TRUE(fake_wait_sleeping(&r1.task));
    // Queued between r1 and r2, so r2 can only join r1 by passing a waiting writer.
    fake_task w([&] {
        down_write(&sem);
        w_got = true;
        up_write(&sem);
    });
    ASSERT_TRUE(fake_wait_sleeping(&w.task));
    fake_task r2([&] {
        down_read(&sem);
        in_read++;
        while (in_read < 2)
            std::this_thread::yield();
        up_read(&sem);
    });
    ASSERT_TRUE(fake_wait_sleeping(&r2.task));
    up_write(&sem); // the first waiter is a reader: both readers go
    r1.join();
    r2.join();
    EXPECT_EQ(in_read, 2);
    w.join();
    EXPECT_TRUE(w_got);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Rwsem, KilledWriterLeavesNoFlags)
{
    static DECLARE_RWSEM(sem);
    down_read(&sem);
    // Starts as neither 0 nor -EINTR, so the later check also proves that the call returned.
    int r = 1;
    fake_task w([&] { r = down_write_killable(&sem); });
    ASSERT_TRUE(fake_wait_sleeping(&w.task));
    EXPECT_TRUE(atomic_long_read(&sem.count) & RWSEM_FLAG_WAITERS);
    // The signal is set before the wake-up; a task woken first could find no signal and go back to
    // sleep.
    fake_set_signal(&w.task, true, true);
    wake_up_process(&w.task);
    w.join();
    EXPECT_EQ(r, -EINTR);
    // Only this task's own read hold remains: the waiters flag seen above must go when the last
    // waiter leaves.
    EXPECT_EQ((unsigned long)atomic_long_read(&sem.count), RWSEM_READER_BIAS);
    up_read(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Rwsem, DowngradeWakesQueuedReaders)
{
    static DECLARE_RWSEM(sem);
    down_write(&sem);
    std::atomic<int> got{0};
    fake_task r1([&] {
        down_read(&sem);
        got++;
        up_read(&sem);
    });
    ASSERT_TRUE(fake_wait_sleeping(&r1.task));
    // The lock is kept as a reader, so r1 can finish while it is still held, and the release below
    // is up_read.
    downgrade_write(&sem);
    r1.join();
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(atomic_long_read(&sem.owner) & RWSEM_READER_OWNED);
    up_read(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

} // namespace
