// Lock-less lists, binary search, FIFOs and lockref.
#include <ovrel/llist.h>
#include <ovrel/bsearch.h>
#include <ovrel/kfifo.h>
#include <ovrel/lockref.h>
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <host/uaccess.h>
#include <host/support.h>

namespace {

// Checks lock-less lists, binary search, FIFOs and lockref, first with sequences whose answers can
// be worked out by hand, then for lists, FIFOs and lockref with threads running against each
// other. Several FIFO tests set in and out directly to place data at the end of the buffer or the
// counters close to their wrap. This works because both counters run freely and are masked just
// for addressing, so the fill level is in - out. Threads that add to a list or use a lockref first
// take a CPU number of their own.
struct entry {
    llist_node node;
    int v;
};

TEST(Llist, AddDeleteAndReverse)
{
    LLIST_HEAD(head);
    entry e[4];
    for (int i = 0; i < 4; i++)
        e[i].v = i;
    EXPECT_EQ(llist_del_first(&head), nullptr);
    EXPECT_TRUE(llist_add(&e[0].node, &head)); // was empty
    EXPECT_FALSE(llist_add(&e[1].node, &head));
    // A batch has to be linked from first to last beforehand; adding it joins the whole chain in
    // front of the old list, so its inner order survives.
    e[2].node.next = &e[3].node;
    EXPECT_FALSE(llist_add_batch(&e[2].node, &e[3].node, &head));
    // newest first: 2, 3, 1, 0
    EXPECT_EQ(llist_del_first(&head), &e[2].node);
    llist_node *all = llist_reverse_order(llist_del_all(&head));
    std::vector<int> order;
    entry *pos;
    llist_for_each_entry(pos, all, node) order.push_back(pos->v);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_TRUE(llist_empty(&head));
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, ConcurrentProducersOneConsumer)
{
    LLIST_HEAD(head);
    constexpr int per_thread = 20000, threads = 4;
    std::vector<entry> items(per_thread * threads);
    std::atomic<int> empties{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            // Gives each producer a distinct CPU number, starting from 1.
            host_set_cpu(t + 1);
            for (int i = 0; i < per_thread; i++) {
                items[t * per_thread + i].v = i;
                if (llist_add(&items[t * per_thread + i].node, &head))
                    empties++;
            }
        });
    long taken = 0;
    while (taken < per_thread * threads) {
        // Taking single nodes needs a single consumer. With two, a node could be removed and added
        // again between reading its successor and swapping the head, and a stale successor would
        // become the head.
        if (llist_del_first(&head))
            taken++;
    }
    for (auto &t : ts)
        t.join();
    EXPECT_TRUE(llist_empty(&head));
    // Whichever add comes first finds the list empty; how many others do depends on timing.
    EXPECT_GE(empties.load(), 1);
}

// The key comes first and the element second. The subtraction cannot overflow for the small values
// used here.
int cmp_int(const void *k, const void *e) { return *(const int *)k - *(const int *)e; }
int calls;
int counting_cmp(const void *k, const void *e)
{
    calls++;
    return cmp_int(k, e);
}

TEST(Bsearch, FindsEachAndMissesBetween)
{
    int a[7] = {1, 3, 5, 7, 9, 11, 13};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(bsearch(&a[i], a, 7, sizeof(int), cmp_int), &a[i]);
    // 0 lies below the first element, 14 above the last, and 4 and 8 fall between neighbours.
    for (int k : {0, 4, 8, 14})
        EXPECT_EQ(bsearch(&k, a, 7, sizeof(int), cmp_int), nullptr);
    calls = 0;
    EXPECT_EQ(bsearch(&a[0], a, 0, sizeof(int), counting_cmp), nullptr);
    EXPECT_EQ(calls, 0);
    // With a count of 1 only a[0] may be looked at, so the key 7 is missed after one comparison
    // although the array holds it further on.
    EXPECT_EQ(bsearch(&a[3], a, 1, sizeof(int), counting_cmp), nullptr);
    EXPECT_EQ(calls, 1);
}

// --- kfifo ----------------------------------------------------------------------

TEST(Kfifo, AllocInitAndErrors)
{
    __kfifo f;
    // Five elements are rounded up to eight, since the mask needs a power of two.
    EXPECT_EQ(__kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
    EXPECT_EQ(f.mask, 7u);
    EXPECT_EQ(f.esize, 4u);
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    // A FIFO of one element is refused, and the failed call leaves an empty description behind
    // rather than stale fields.
    EXPECT_EQ(__kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(f.mask, 0u);
    host_fail_allocations_after(0);
    EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);
    char buf[3];
    // A buffer supplied by the caller cannot grow, so its size is rounded down: 3 becomes 2. With
    // 2-byte elements the same 3 bytes hold just one, which is too few.
    EXPECT_EQ(__kfifo_init(&f, buf, 3, 1), 0);
    EXPECT_EQ(kfifo_size(&f), 2u);
    EXPECT_EQ(__kfifo_init(&f, buf, 3, 2), -EINVAL);
    EXPECT_EQ(__kfifo_alloc(&f, 0x80000000u, 1UL << 40, GFP_KERNEL), -ENOMEM); // size overflow
}

TEST(Kfifo, WrapAroundAndCounterOverflow)
{
    unsigned char buf[8];
    __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, 8, 1), 0);
    // Starting at 6 of 8, the first two bytes go to the end of the buffer and the other four to
    // its start.
    f.in = f.out = 6;
    const unsigned char in[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(__kfifo_in(&f, in, 6), 6u);
    EXPECT_EQ(buf[6], 1);
    EXPECT_EQ(buf[7], 2);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[3], 6);
    EXPECT_EQ(__kfifo_in(&f, in, 6), 2u); // limited to the free space
    unsigned char out[8];
    // Peeking copies without moving out, so all 8 bytes are still there for the next call.
    EXPECT_EQ(__kfifo_out_peek(&f, out, 3), 3u);
    EXPECT_EQ(kfifo_len(&f), 8u);
    EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
    EXPECT_EQ(memcmp(out, in, 6), 0);

    // the 32-bit counters wrap without losing the fill level
    u32 elems[4];
    __kfifo g;
    ASSERT_EQ(__kfifo_init(&g, elems, sizeof(elems), 4), 0);
    // Adding 3 carries in past 32 bits to 1, and 1 - 0xfffffffe is still 3 in unsigned arithmetic.
    // The elements land in slots 2, 3 and 0.
    g.in = g.out = 0xfffffffe;
    u32 v[3] = {10, 20, 30}, w[3] = {};
    EXPECT_EQ(__kfifo_in(&g, v, 3), 3u);
    EXPECT_EQ(kfifo_len(&g), 3u);
    EXPECT_EQ(__kfifo_out(&g, w, 3), 3u);
    EXPECT_EQ(w[2], 30u);
    EXPECT_TRUE(kfifo_is_empty(&g));
}

TEST(Kfifo, Records)
{
    unsigned char buf[16];
    __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, 16, 1), 0);
    // Each record is stored behind a header that holds its length, here one byte, so 3 bytes of
    // data take up 4.
    EXPECT_EQ(__kfifo_in_r(&f, "abc", 3, 1), 3u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 3u);
    char out[8] = {};
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 8, 1), 3u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 2, 1), 2u); // the whole record goes
    EXPECT_EQ(kfifo_len(&f), 0u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 2, 1), 0u);

    // 10 bytes + a 2-byte header do not fit in 11 free bytes
    f.in = f.out = 0;
    EXPECT_EQ(__kfifo_in(&f, "12345", 5), 5u);
    EXPECT_EQ(__kfifo_in_r(&f, "0123456789", 10, 2), 0u);
    EXPECT_EQ(kfifo_len(&f), 5u);
    f.in = f.out = 15; // header across the buffer end
    // The header takes bytes 15 and 0 and the data follows from byte 1, so the length has to be
    // put together from both ends of the buffer.
    EXPECT_EQ(__kfifo_in_r(&f, "0123456789", 10, 2), 10u);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 10u);
    __kfifo_skip_r(&f, 2);
    EXPECT_TRUE(kfifo_is_empty(&f));
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(300, 2), 300u);

    // an over-long record is cut to what its header can express
    unsigned char big[1024];
    __kfifo g;
    ASSERT_EQ(__kfifo_init(&g, big, sizeof(big), 1), 0);
    std::vector<char> rec(400, 'r');
    // One header byte can express up to 255. The return value tells the caller that the other 145
    // bytes were not taken, and the fill level grows by 256.
    EXPECT_EQ(__kfifo_in_r(&g, rec.data(), 400, 1), 255u);
    EXPECT_EQ(__kfifo_len_r(&g, 1), 255u);
    EXPECT_EQ(kfifo_len(&g), 256u);

    // Finishing a DMA transfer writes the header for data that is already in place and moves in by
    // 7 + 1. The out counterpart drops the oldest record, which brings the 7-byte one to the
    // front.
    __kfifo_dma_in_finish_r(&g, 7, 1);
    EXPECT_EQ(kfifo_len(&g), 256u + 8u);
    __kfifo_dma_out_finish_r(&g, 1);
    EXPECT_EQ(__kfifo_len_r(&g, 1), 7u);
}

TEST(Kfifo, UserCopiesAndFaults)
{
    unsigned char buf[8];
    __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, 8, 1), 0);
    host_user_buffer ub(4096);
    char *src = ub.data, *dst = ub.data + 2048;
    for (int i = 0; i < 8; i++)
        src[i] = (char)(i + 1);
    unsigned int copied;
    EXPECT_EQ(__kfifo_from_user(&f, src, 8, &copied), 0);
    EXPECT_EQ(copied, 8u);
    // a fault after 3 of 8 bytes: 3 consumed
    host_user_unmap(dst + 3, 2048 - 3);
    EXPECT_EQ(__kfifo_to_user(&f, dst, 8, &copied), -EFAULT);
    host_user_map(dst + 3, 2048 - 3);
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(f.out, 3u);
    EXPECT_EQ(dst[2], 3);

    // records: a fault commits nothing and consumes nothing
    __kfifo r;
    unsigned char rb[32];
    ASSERT_EQ(__kfifo_init(&r, rb, 32, 1), 0);
    // Four of the six bytes can be read before the fault. in has not moved by then, so the record
    // stays invisible and the retry writes over it.
    host_user_unmap(src + 4, 4);
    EXPECT_EQ(__kfifo_from_user_r(&r, src, 6, &copied, 1), -EFAULT);
    host_user_map(src + 4, 4);
    EXPECT_EQ(copied, 0u);
    EXPECT_TRUE(kfifo_is_empty(&r));
    EXPECT_EQ(__kfifo_from_user_r(&r, src, 6, &copied, 1), 0);
    EXPECT_EQ(copied, 6u);
    host_user_unmap(dst + 1, 8);
    EXPECT_EQ(__kfifo_to_user_r(&r, dst, 6, &copied, 1), -EFAULT);
    host_user_map(dst + 1, 8);
    // The record is still whole after the failed read: 6 bytes and its header.
    EXPECT_EQ(kfifo_len(&r), 7u);
    // A short read gives 4 of the 6 bytes and drops the rest with the record.
    EXPECT_EQ(__kfifo_to_user_r(&r, dst, 4, &copied, 1), 0);
    EXPECT_EQ(copied, 4u);
    EXPECT_TRUE(kfifo_is_empty(&r));
    // An empty FIFO is no error: the call succeeds and reports 0 bytes copied.
    EXPECT_EQ(__kfifo_to_user_r(&r, dst, 4, &copied, 1), 0);
    EXPECT_EQ(copied, 0u);
}

TEST(Kfifo, ScatterGatherDescriptions)
{
    // Page alignment keeps the number of entries predictable: the buffer is exactly two adjacent
    // pages, which merge into one entry.
    alignas(4096) static unsigned char buf[8192];
    __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
    scatterlist sg[4];
    sg_init_table(sg, 4);
    // filled data that wraps around the buffer end: two entries
    f.out = 8000;
    // Of the 500 bytes, 8192 - 8000 = 192 lie before the end of the buffer and 308 at its start.
    f.in = 8000 + 500;
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 1000), 2u);
    EXPECT_EQ(sg_virt(&sg[0]), buf + 8000);
    EXPECT_EQ(sg[0].length, 192u);
    EXPECT_EQ(sg_virt(&sg[1]), buf);
    EXPECT_EQ(sg[1].length, 308u);
    sg_init_table(sg, 4);
    // With a single entry available just the piece up to the buffer end is described, not an
    // error.
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 1, 1000), 1u);
    // free space: from `in` up to the end, then the start (contiguous pages merge)
    sg_init_table(sg, 4);
    // in is 8500, which masks to 308, so the free space runs from there to 8000 without wrapping:
    // 7692 bytes in one piece.
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 100000), 1u);
    EXPECT_EQ(sg_virt(&sg[0]), buf + 308);
    EXPECT_EQ(sg[0].length, 8192u - 500);
    // records: the header is skipped, oversized records are refused
    f.in = f.out = 0;
    sg_init_table(sg, 4);
    // The first two bytes are kept free for the header, which the finish call fills in once the
    // length is known.
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 100, 2), 1u);
    EXPECT_EQ(sg_virt(&sg[0]), buf + 2);
    __kfifo_dma_in_finish_r(&f, 100, 2);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 100u);
    sg_init_table(sg, 4);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 100, 2), 1u);
    // Asking for more than the 100 bytes the record holds yields no entries.
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 101, 2), 0u);
    __kfifo_dma_out_finish_r(&f, 2);
    EXPECT_TRUE(kfifo_is_empty(&f));
}

TEST(Kfifo, OneProducerOneConsumer)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, sizeof(u32), GFP_KERNEL), 0);
    constexpr u32 total = 200000;
    std::thread producer([&] {
        for (u32 i = 0; i < total;) {
            // The difference is the fill level, and 64 is the capacity; the acquire load of out
            // comes before a freed slot is used again.
            if (__atomic_load_n(&f.in, __ATOMIC_ACQUIRE) - __atomic_load_n(&f.out, __ATOMIC_ACQUIRE) < 64) {
                // single producer: only `in` is written here
                unsigned int in = f.in;
                ((u32 *)f.data)[in & f.mask] = i;
                // The release store publishes the element before the new index. It pairs with the
                // consumer's acquire load of in, so a visible index implies a readable element.
                __atomic_store_n(&f.in, in + 1, __ATOMIC_RELEASE);
                i++;
            }
        }
    });
    u32 expect = 0;
    while (expect < total) {
        u32 v;
        // out is read plainly because this thread is the one that changes it.
        if (__atomic_load_n(&f.in, __ATOMIC_ACQUIRE) != f.out && __kfifo_out(&f, &v, 1) == 1) {
            ASSERT_EQ(v, expect);
            expect++;
        }
    }
    producer.join();
    __kfifo_free(&f);
}

// --- lockref ----------------------------------------------------------------------

lockref make(int count)
{
    lockref l;
    // Clears lock and count together, so the lock starts out free, before the count is set.
    l.lock_count = 0;
    l.count = count;
    return l;
}

TEST(Lockref, ConditionsAndAnswers)
{
    lockref l = make(0);
    EXPECT_EQ(lockref_get_not_zero(&l), 0);
    EXPECT_EQ(l.count, 0);
    lockref_get(&l);
    EXPECT_EQ(l.count, 1);
    // Refuses to take the count from 1 to 0 and leaves it at 1; the next call does drop it and
    // returns the new count.
    EXPECT_EQ(lockref_put_not_zero(&l), 0);
    EXPECT_EQ(lockref_put_return(&l), 0);
    // A count of 0 cannot be lowered, so -1 means that nothing changed.
    EXPECT_EQ(lockref_put_return(&l), -1);
    EXPECT_EQ(l.count, 0);

    l = make(1);
    EXPECT_EQ(lockref_put_or_lock(&l), 0); // the last reference: lock held
    EXPECT_TRUE(spin_is_locked(&l.lock));
    // The count stays at 1 when the lock is handed over, so the holder decides what becomes of the
    // object.
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(lockref_put_return(&l), -1); // locked: no lockless put
    // Marking as dead is done while the lock is held. Afterwards both conditional gets fail and
    // leave the mark in place.
    lockref_mark_dead(&l);
    spin_unlock(&l.lock);
    EXPECT_EQ(l.count, LOCKREF_DEAD);
    EXPECT_EQ(lockref_get_not_dead(&l), 0);
    EXPECT_EQ(lockref_get_not_zero(&l), 0);
    EXPECT_EQ(l.count, LOCKREF_DEAD);

    l = make(3);
    // With other references left the count simply drops from 3 to 2 without keeping the lock, and
    // the following get brings it back to 3.
    EXPECT_EQ(lockref_put_or_lock(&l), 1);
    EXPECT_EQ(lockref_get_not_dead(&l), 1);
    EXPECT_EQ(l.count, 3);
    EXPECT_FALSE(spin_is_locked(&l.lock));
}

TEST(Lockref, WaitsForTheLockHolderAndCountsUnderContention)
{
    lockref l = make(1);
    spin_lock(&l.lock);
    std::atomic<bool> done{false};
    std::thread t([&] {
        host_set_cpu(1); // the queued lock needs distinct CPUs
        lockref_get(&l);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // lockref_get must not change the count while somebody holds the lock, so the thread is still
    // waiting.
    EXPECT_FALSE(done.load());
    l.count += 10; // the holder may change the count with plain stores
    spin_unlock(&l.lock);
    t.join();
    // 1 at the start, 10 from the lock holder and 1 from the waiting thread; a lost update would
    // show here.
    EXPECT_EQ(l.count, 12);

    constexpr int threads = 3, rounds = 10000;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&, i] {
            host_set_cpu(i + 1);
            // Each round is balanced: one get and one put, and every 64th round adds one under the
            // lock and drops it again. The count therefore never falls below the 12 it starts
            // with, and no put can meet the last reference.
            for (int r = 0; r < rounds; r++) {
                lockref_get(&l);
                if (r % 64 == 0) {
                    spin_lock(&l.lock); // force some locked-path traffic
                    l.count++;
                    spin_unlock(&l.lock);
                    EXPECT_EQ(lockref_put_not_zero(&l), 1);
                }
                // Odd threads use the put that waits for a lock holder. Even ones try the lockless
                // put first, which gives -1 while another thread holds the lock, and then fall
                // back to lockref_put_not_zero, so each get is matched by exactly one put.
                if (i % 2)
                    EXPECT_EQ(lockref_put_or_lock(&l), 1);
                else
                    EXPECT_GE(lockref_put_return(&l) == -1 ? (lockref_put_not_zero(&l) ? 1 : -1) : 1, 1);
            }
        });
    for (auto &t2 : ts)
        t2.join();
    EXPECT_EQ(l.count, 12);
}

} // namespace
