// Bit waits: keyed wake-ups on a shared table, the bit lock, timeouts.
#include "fake_sched.h"
#include <ovrel/wait_bit.h>
#include <ovrel/jiffies.h>

namespace {

TEST(WaitBit, HashIsStableAndSpreads)
{
    unsigned long word = 0;
    // Waiter and waker each look up the queue on their own, so the same word and bit must lead to
    // the same one.
    EXPECT_EQ(bit_waitqueue(&word, 3), bit_waitqueue(&word, 3));
    std::set<wait_queue_head *> seen;
    for (int b = 0; b < 64; b++)
        seen.insert(bit_waitqueue(&word, b));
    // Bits may share a queue, so the test asks only for more than 32 different queues from 64
    // bits.
    EXPECT_GT(seen.size(), 32u);
}

TEST(WaitBit, WakeOfOneBitLeavesOthersAndSetBits)
{
    unsigned long word = 0;
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    task_struct t5{}, t6{};
    wait_bit_queue_entry w5, w6;
    auto setup = [](wait_bit_queue_entry &w, task_struct &t, unsigned long *word, int bit) {
        w.key = {word, bit, 0};
        w.wq_entry.flags = 0;
        w.wq_entry.private_ = &t;
        w.wq_entry.func = wake_bit_function;
        INIT_LIST_HEAD(&w.wq_entry.entry);
        t.__state = TASK_UNINTERRUPTIBLE;
    };
    setup(w5, t5, &word, 5);
    setup(w6, t6, &word, 6);
    // Both waiters are put on one private queue, as when two bits hash alike, so only the key can
    // tell them apart.
    add_wait_queue(&wq, &w5.wq_entry);
    add_wait_queue(&wq, &w6.wq_entry);
    word = 1UL << 5;
    __wake_up_bit(&wq, &word, 5); // bit 5 still set: nobody wakes
    EXPECT_EQ(t5.__state, (unsigned)TASK_UNINTERRUPTIBLE);
    word = 0;
    __wake_up_bit(&wq, &word, 5);
    EXPECT_EQ(t5.__state, (unsigned)TASK_RUNNING);
    EXPECT_EQ(t6.__state, (unsigned)TASK_UNINTERRUPTIBLE);
    EXPECT_TRUE(list_empty(&w5.wq_entry.entry));
    EXPECT_FALSE(list_empty(&w6.wq_entry.entry));
    remove_wait_queue(&wq, &w6.wq_entry);
}

TEST(WaitBit, TimeoutAfterDeadlineAnswersEagain)
{
    // The third field is the deadline in jiffies. It has already passed, so the call must answer
    // without sleeping.
    wait_bit_key key = {nullptr, 0, jiffies - 1};
    int calls = fake_schedule_calls;
    EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
    EXPECT_EQ(fake_schedule_calls, calls);
}

TEST(WaitBit, BitLockHandsOverBetweenTasks)
{
    static unsigned long word;
    word = 0;
    std::atomic<int> inside{0}, max_inside{0}, total{0};
    auto body = [&] {
        for (int i = 0; i < 200; i++) {
            EXPECT_EQ(wait_on_bit_lock(&word, 2, TASK_UNINTERRUPTIBLE), 0);
            int now = ++inside;
            // The plain compare and store is enough because the bit lock admits one task at a
            // time. A second task inside would make now 2.
            if (now > max_inside)
                max_inside = now;
            total++;
            // The count drops before the bit is released, otherwise the next owner could still see
            // this task inside.
            --inside;
            clear_and_wake_up_bit(2, &word);
        }
    };
    {
        // Leaving this block destroys the tasks, and the checks below rely on them being finished:
        // 3 tasks of 200 rounds give 600.
        fake_task a(body), b(body), c(body);
    }
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 600);
    EXPECT_EQ(word, 0u);
}

TEST(WaitBit, VarWaitWakesOnChange)
{
    static int var;
    var = 0;
    fake_task t([&] { wait_var_event(&var, READ_ONCE(var) == 1); });
    ASSERT_TRUE(fake_wait_sleeping(&t.task));
    WRITE_ONCE(var, 1);
    // The fence orders the store before the look for waiters in wake_up_var. Without it the waker
    // could see an empty queue while the waiter still reads the old value and sleeps on.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_var(&var);
    t.join();
}

} // namespace
