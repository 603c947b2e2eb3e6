// Scalable bitmaps.
#include <ovrel/sbitmap.h>
#include <host/support.h>
#include <host/seq_file.h>

namespace {

// The word size is picked from the depth when shift is -1: it drops from 64 bits until at least
// four words are filled. For 20 bits that gives 4-bit words (shift 2) and 20 / 4 = 5 of them; a
// depth of 3 is too small to spread and keeps one 64-bit word.
TEST(Sbitmap, InitChoosesShift)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, 0, false, true), 0);
    EXPECT_EQ(sb.shift, 2u);
    EXPECT_EQ(sb.map_nr, 5u);
    sbitmap_free(&sb);
    ASSERT_EQ(sbitmap_init_node(&sb, 3, -1, GFP_KERNEL, 0, false, true), 0);
    EXPECT_EQ(sb.shift, 6u);
    EXPECT_EQ(sb.map_nr, 1u);
    sbitmap_free(&sb);
    // A shift of 7 would mean 128 bits per word, more than a 64-bit long holds.
    EXPECT_EQ(sbitmap_init_node(&sb, 100, 7, GFP_KERNEL, 0, false, true), -EINVAL);
    ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, 0, false, true), 0);
    EXPECT_EQ(sb.map, nullptr);
    // Setup makes two allocations here, so failing the first and then the second covers both error
    // paths.
    for (long n : {0L, 1L}) {
        host_fail_allocations_after(n);
        EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, 0, false, true), -ENOMEM);
        host_stop_failing_allocations();
    }
}

TEST(Sbitmap, AllocateEverythingThenFoldFreedBits)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, 0, false, true), 0);
    std::set<int> got;
    for (int i = 0; i < 100; i++) {
        int nr = sbitmap_get(&sb);
        ASSERT_GE(nr, 0);
        ASSERT_LT(nr, 100);
        ASSERT_TRUE(got.insert(nr).second);
    }
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(*this_cpu_ptr(sb.alloc_hint), 0u); // reset after a failure
    EXPECT_EQ(sbitmap_weight(&sb), 100u);

    // freed bits stay busy in `word` until an allocator folds them back
    sbitmap_deferred_clear_bit(&sb, 42);
    EXPECT_TRUE(sbitmap_test_bit(&sb, 42));
    // The weight subtracts bits waiting to be folded, so it drops to 99 while the bit test above
    // still sees 42 as set.
    EXPECT_EQ(sbitmap_weight(&sb), 99u);
    // Every other bit is taken, so only folding bit 42 back can satisfy this call; afterwards the
    // map is full again and the shallow attempt must fail.
    EXPECT_EQ(sbitmap_get(&sb), 42);
    EXPECT_EQ(sbitmap_get_shallow(&sb, 4), -1);
    EXPECT_TRUE(sbitmap_any_bit_set(&sb));
    sbitmap_free(&sb);
}

TEST(Sbitmap, RoundRobinAndShallow)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 32, 3, GFP_KERNEL, 0, true, true), 0);
    *this_cpu_ptr(sb.alloc_hint) = 0;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(sbitmap_get(&sb), i); // strictly in order
    // Bit 3 is free again but lies behind the allocation hint, so a round-robin map goes on to 10
    // instead of reusing it.
    sbitmap_clear_bit(&sb, 3);
    EXPECT_EQ(sbitmap_get(&sb), 10);
    sbitmap_free(&sb);

    ASSERT_EQ(sbitmap_init_node(&sb, 32, 3, GFP_KERNEL, 0, false, true), 0);
    // at most the first 2 bits of each word
    int n = 0;
    while (sbitmap_get_shallow(&sb, 2) >= 0)
        n++;
    EXPECT_EQ(n, 8); // 4 words of 8 bits, 2 usable in each
    for (unsigned int i = 0; i < 32; i++)
        if (sbitmap_test_bit(&sb, i))
            EXPECT_LT(i % 8, 2u);
    sbitmap_free(&sb);
}

// Each thread marks a bit as its own after getting it. The exchange returns the previous mark, so
// any value other than 0 means that two threads held the same bit at once.
TEST(Sbitmap, ConcurrentGetAndFreeNeverHandOutABitTwice)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, 0, false, true), 0);
    std::vector<std::atomic<int>> owner(64);
    std::atomic<int> errors{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            // A CPU number per thread gives each one its own allocation hint.
            host_set_cpu(t + 1);
            for (int i = 0; i < 20000; i++) {
                int nr = sbitmap_get(&sb);
                if (nr < 0)
                    continue;
                if (owner[nr].exchange(t + 1) != 0)
                    errors++;
                // The mark must be wiped before the bit is freed. In the other order, another
                // thread could get the bit, find the stale mark and count a false error.
                owner[nr] = 0;
                sbitmap_deferred_clear_bit(&sb, nr);
            }
        });
    // The threads use the bitmap and the counters by reference, so they must end before the checks
    // and the free.
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(sbitmap_weight(&sb), 0u);
    sbitmap_free(&sb);
}

TEST(Sbitmap, DebugText)
{
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, 0, false, true), 0);
    sbitmap_set_bit(&sb, 0);
    sbitmap_set_bit(&sb, 9);
    host_seq_file m;
    sbitmap_bitmap_show(&sb, m.file());
    // The 4-bit words are packed into bytes: bit 0 gives 01, bit 9 is bit 1 of the second byte and
    // gives 02, and bits 16 to 19 fill a third byte.
    EXPECT_EQ(m.out, "00000000: 0102 00\n");
    host_seq_file s;
    sbitmap_deferred_clear_bit(&sb, 9);
    sbitmap_show(&sb, s.file());
    // Busy leaves out the deferred bit: two set minus one cleared.
    EXPECT_EQ(s.out, "depth=20\nbusy=1\ncleared=1\nbits_per_word=4\nmap_nr=5\n");
    sbitmap_free(&sb);
}

} // namespace

namespace {

TEST(SbitmapQueue, WakeBatchesAndBatchAllocation)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 128, -1, false, GFP_KERNEL, 0), 0);
    // The depth is shared among eight wait queues and the result is kept between 1 and 8: 128 / 8
    // = 16 is cut to 8.
    EXPECT_EQ(q.wake_batch, 8u);
    EXPECT_EQ(q.min_shallow_depth, UINT_MAX);
    sbitmap_queue_min_shallow_depth(&q, 1); // 2 words x 1 bit
    EXPECT_EQ(q.wake_batch, 1u);
    sbitmap_queue_min_shallow_depth(&q, 64);
    EXPECT_EQ(q.wake_batch, 8u);
    sbitmap_queue_recalculate_wake_batch(&q, 4); // 32 each: 4
    EXPECT_EQ(q.wake_batch, 4u);
    sbitmap_queue_recalculate_wake_batch(&q, 0);
    EXPECT_EQ(q.wake_batch, 1u);
    // Recalculating for zero users left the batch at 1; the count of eight frees below needs it
    // back at 8.
    q.wake_batch = 8;

    // one waiter: seven frees wake nobody, the eighth wakes it
    int bits[8];
    for (int &b : bits)
        ASSERT_GE(b = __sbitmap_queue_get(&q), 0);
    DEFINE_SBQ_WAIT(w);
    sbitmap_prepare_to_wait(&q, &q.ws[1], &w, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(atomic_read(&q.ws_active), 1);
    for (int i = 0; i < 7; i++)
        sbitmap_queue_clear(&q, bits[i], 0);
    EXPECT_FALSE(list_empty(&w.wait.entry));
    sbitmap_queue_clear(&q, bits[7], 0);
    EXPECT_TRUE(list_empty(&w.wait.entry)); // woken and unlinked
    // Still needed after the wake-up: it pairs with the prepare call, and the active count is back
    // to 0 after it.
    sbitmap_finish_wait(&q, &q.ws[1], &w);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    EXPECT_EQ(sbitmap_weight(&q.sb), 0u);

    unsigned int offset = 0;
    // Bit i of the returned mask stands for bit offset + i of the map.
    unsigned long mask = __sbitmap_queue_get_batch(&q, 4, &offset);
    ASSERT_EQ(mask, 0xfUL);
    for (unsigned int i = 0; i < 4; i++)
        EXPECT_TRUE(sbitmap_test_bit(&q.sb, offset + i));
    // Tags may be numbered from a base; the clear call takes that base, 100, off each tag to find
    // its bit.
    int tags[4] = {(int)offset + 100, (int)offset + 101, (int)offset + 102, (int)offset + 103};
    sbitmap_queue_clear_batch(&q, 100, tags, 4);
    EXPECT_EQ(sbitmap_weight(&q.sb), 0u);

    host_seq_file m;
    sbitmap_queue_show(&q, m.file());
    EXPECT_NE(m.out.find("wake_batch=8\n"), std::string::npos);
    EXPECT_NE(m.out.find("\t{.wait=inactive},\n"), std::string::npos);
    sbitmap_queue_free(&q);

    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, -1, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(__sbitmap_queue_get_batch(&q, 4, &offset), 0UL); // round-robin maps
    sbitmap_queue_free(&q);

    host_fail_allocations_after(2); // bitmap and hint, not the wait states
    EXPECT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), -ENOMEM);
    host_stop_failing_allocations();
}

} // namespace
