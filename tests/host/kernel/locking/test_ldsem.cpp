// The line-discipline semaphore: timeouts that leave the count as it was,
// hand-offs between readers and writers, a writer giving up.
#include "../sched/fake_sched.h"
#include <ovrel/ldsem.h>

namespace {

TEST(Ldsem, TrylocksAndTimeouts)
{
    ld_semaphore sem;
    init_ldsem(&sem);
    EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
    EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
    EXPECT_EQ(ldsem_down_write(&sem, 3), 0); // times out behind the reader
    EXPECT_EQ(atomic_long_read(&sem.count), LDSEM_READ_BIAS); // as if never tried
    ldsem_up_read(&sem);
    EXPECT_EQ(ldsem_down_write(&sem, 3), 1);
    EXPECT_EQ(ldsem_down_read(&sem, 3), 0);
    EXPECT_EQ(atomic_long_read(&sem.count), LDSEM_WRITE_BIAS);
    ldsem_up_write(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Ldsem, WriterWokenByLastReaderThenReaderByWriter)
{
    static ld_semaphore sem;
    init_ldsem(&sem);
    EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1); // the test holds it for reading
    int w = -1, r = -1;
    fake_task writer([&] { w = ldsem_down_write(&sem, 300); });
    ASSERT_TRUE(fake_wait_sleeping(&writer.task));
    ldsem_up_read(&sem); // the writer is woken and gets it
    writer.join();
    EXPECT_EQ(w, 1);
    // now the writer's hold keeps a reader waiting until it releases
    fake_task reader([&] { r = ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT); });
    ASSERT_TRUE(fake_wait_sleeping(&reader.task));
    ldsem_up_write(&sem); // the main thread releases on the writer's behalf
    reader.join();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(atomic_long_read(&sem.count), LDSEM_READ_BIAS);
    ldsem_up_read(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Ldsem, WriterTimeoutLetsQueuedReadersIn)
{
    static ld_semaphore sem;
    init_ldsem(&sem);
    ASSERT_EQ(ldsem_down_write(&sem, 1), 1); // held by the test
    int w = -1, r = -1;
    // long enough that a loaded host still sees the writer asleep before
    // its time-out ends the wait
    fake_task writer([&] { w = ldsem_down_write(&sem, 200); });
    ASSERT_TRUE(fake_wait_sleeping(&writer.task));
    fake_task reader([&] { r = ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT); });
    ASSERT_TRUE(fake_wait_sleeping(&reader.task));
    // the writer times out while the test holds the lock: the readers it
    // would let in stay queued (a writer holds it) until the release
    writer.join();
    EXPECT_EQ(w, 0);
    ldsem_up_write(&sem);
    reader.join();
    EXPECT_EQ(r, 1);
    ldsem_up_read(&sem);
    EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

} // namespace
