// I/O vector iterators: import of user vectors, movement, copies over every
// kind, pipes and page extraction, against the host's fake user memory and
// host pages.
#include <ovrel/uio.h>
#include <ovrel/uaccess.h>
#include <ovrel/pipe_fs_i.h>
#include <ovrel/slab.h>
#include <host/pages.h>
#include <host/support.h>
#include <host/uaccess.h>

namespace {
// Drives iov_iter through import, movement, copies, checksums, pipes and page extraction, over
// user ranges, kernel vectors, page vectors, pipes and discard iterators. The fixture resets the
// fake user memory and the host pages before each test and notes the warning count at that point,
// so new_warnings() gives the running total of the current test and reading it does not clear it.
// pages_mem and test_pipe own the pages and slots that iterators point into, so they have to
// outlive any use of the iterator. Besides the bytes moved, the tests read the iterator's own
// fields, since the position a call leaves behind is part of its contract.
struct Iov : ::testing::Test {
    void SetUp() override
    {
        host_user_reset();
        host_pages_reset();
        warnings = host_warnings();
    }
    void TearDown() override { host_user_reset(); }
    int new_warnings() { return host_warnings() - warnings; }
    int warnings;
};

// Page-aligned host memory that stands for physically contiguous pages.
struct pages_mem {
    explicit pages_mem(size_t n) : n(n)
    {
        // The alignment makes mem + k * PAGE_SIZE the first byte of page k, which is what pg()
        // hands to host_page.
        mem = (char *)aligned_alloc(PAGE_SIZE, n * PAGE_SIZE);
        for (size_t k = 0; k < n * PAGE_SIZE; k++)
            mem[k] = (char)(k * 7 + 1);
    }
    ~pages_mem() { free(mem); }
    page *pg(size_t k) const { return host_page(mem + k * PAGE_SIZE); }
    char *mem;
    size_t n;
};

// A pipe ring of `slots` slots.
struct test_pipe {
    // The slot count has to be a power of two, because positions become indexes by masking with
    // ring_size - 1: with 4 slots, position 5 lands in slot 1. bufs must not be resized later, as
    // p.bufs points into it.
    explicit test_pipe(u32 slots)
    {
        bufs.resize(slots);
        p.ring_size = slots;
        p.usage_limit = slots;
        p.bufs = bufs.data();
    }
    ~test_pipe()
    {
        // Releases whatever a test left between tail and head; a slot without ops was not filled
        // and is passed over.
        while (p.head != p.tail) {
            pipe_buf *b = &bufs[p.tail++ & (p.ring_size - 1)];
            if (b->ops)
                pipe_buf_release(&p, b);
        }
    }
    // head and tail run freely, so the unsigned difference stays right even after they wrap.
    u32 used() const { return p.head - p.tail; }
    // k counts from the oldest occupied slot, not from the start of the array.
    pipe_buf &slot(u32 k) { return bufs[(p.tail + k) & (p.ring_size - 1)]; }
    std::vector<pipe_buf> bufs;
    pipe_info p{};
};
} // namespace

TEST_F(Iov, ImportIovecLimitsAndErrors)
{
    host_user_buffer u(4096);
    iovec fast[UIO_FASTIOV];
    // iovp works in both directions: it goes in as the fast array and comes back null when there
    // is nothing to free, after success as well as failure. It therefore has to be pointed at fast
    // again before each call.
    iovec *iovp = fast;
    iov_iter it;

    EXPECT_EQ(import_iovec(READ, (const iovec __user *)u.data, 0, UIO_FASTIOV, &iovp, &it), 0);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(iov_iter_count(&it), 0u);

    iovp = fast;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)u.data, 1025, UIO_FASTIOV, &iovp, &it), -EINVAL);
    EXPECT_EQ(iovp, nullptr);

    // Totals are shortened to the most one call moves, never refused.
    iovec *uv = (iovec *)u.data;
    // The first segment uses up the whole allowance of 0x7ffff000, so the two 10-byte segments
    // behind it are cut to 0. It also runs far past the 4096-byte buffer and is still accepted:
    // import looks at address ranges, not at whether the memory is mapped.
    uv[0] = {u.data + 1024, 0x7ffff000};
    uv[1] = {u.data + 1024, 10};
    uv[2] = {u.data + 1024, 10};
    iovp = fast;
    EXPECT_EQ(import_iovec(WRITE, (const iovec __user *)uv, 3, UIO_FASTIOV, &iovp, &it), 0x7ffff000);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(fast[0].iov_len, 0x7ffff000u);
    EXPECT_EQ(fast[1].iov_len, 0u);
    EXPECT_EQ(fast[2].iov_len, 0u);
    // WRITE makes the iterator the source of the data; READ makes it the destination.
    EXPECT_TRUE(it.data_source);
    EXPECT_TRUE(it.user_backed);

    // More segments than the fast array: the caller frees the answer.
    iovp = fast;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)uv, 3, 2, &iovp, &it), 0x7ffff000);
    ASSERT_NE(iovp, nullptr);
    EXPECT_NE(iovp, fast);
    kfree(iovp);

    // A negative length fails before any range check; a bad range is -14.
    uv[1] = {(void *)(1UL << 60), (size_t)-1};
    iovp = fast;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)uv, 3, UIO_FASTIOV, &iovp, &it), -EINVAL);
    // Starts 4 bytes below 1UL << 48 and runs 6 bytes past it. With room for just one fast segment
    // the array also has to be allocated, and the null iovp shows that the caller gets nothing to
    // free after the error.
    uv[1] = {(void *)((1UL << 48) - 4), 10};
    iovp = fast;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)uv, 3, 1, &iovp, &it), -EFAULT);
    EXPECT_EQ(iovp, nullptr);
    // An unreadable array is -14.
    iovp = fast;
    // Just 6 bytes of the buffer remain at this address, less than a single iovec.
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)(u.data + 4090), 3, UIO_FASTIOV, &iovp, &it),
              -EFAULT);
}

TEST_F(Iov, ImportCompatIovec)
{
    host_user_buffer u(4096);
    host_user_set_compat(true);
    // Compat entries hold a 32-bit base and a 32-bit length; import widens them into the native
    // iovecs of fast.
    compat_iovec *cv = (compat_iovec *)u.data;
    cv[0] = {0x1000, 16};
    cv[1] = {0x2000, 32};
    iovec fast[UIO_FASTIOV];
    iovec *iovp = fast;
    iov_iter it;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)cv, 2, UIO_FASTIOV, &iovp, &it), 48);
    EXPECT_EQ(fast[1].iov_base, (void *)0x2000);
    EXPECT_EQ(fast[1].iov_len, 32u);
    // The 32-bit length has to be judged as signed: widened as unsigned it would pass for a
    // segment of nearly 4 GiB.
    cv[1].iov_len = -1;
    iovp = fast;
    EXPECT_EQ(import_iovec(READ, (const iovec __user *)cv, 2, UIO_FASTIOV, &iovp, &it), -EINVAL);
}

TEST_F(Iov, ImportSingleRange)
{
    iovec iov;
    iov_iter it;
    // A single range reports success as 0, not as a byte count, so the shortening from 1UL << 40
    // shows in iov and in the iterator's count.
    EXPECT_EQ(import_single_range(READ, (void __user *)0x1000, 1UL << 40, &iov, &it), 0);
    EXPECT_EQ(iov.iov_len, RW_BYTES_MAX);
    EXPECT_EQ(iov_iter_count(&it), RW_BYTES_MAX);
    // The first byte is the last one below 1UL << 48, so a length of 2 crosses the limit by one
    // byte.
    EXPECT_EQ(import_single_range(READ, (void __user *)((1UL << 48) - 1), 2, &iov, &it), -EFAULT);
}

TEST_F(Iov, AdvanceAndRevertRestorePositionForEverySegmentKind)
{
    char a[8], b[1], c[20];
    // Two empty segments in a row sit between the filled ones, so both directions of movement have
    // to step over more than one of them.
    kvec kv[] = {{a, 8}, {b, 0}, {b, 0}, {c, 20}};
    iovec uv[] = {{a, 8}, {b, 0}, {b, 0}, {c, 20}};
    pages_mem pm(2);
    // The initialisers are page, length, offset: 8 bytes at offset 100 of page 0, and 20 bytes at
    // the start of page 1.
    bio_vec bv[] = {{pm.pg(0), 8, 100}, {pm.pg(0), 0, 0}, {pm.pg(0), 0, 0}, {pm.pg(1), 20, 0}};
    for (int kind = 0; kind < 3; kind++) {
        iov_iter it;
        if (kind == 0)
            iov_iter_kvec(&it, READ, kv, 4, 28);
        else if (kind == 1)
            iov_iter_init(&it, READ, uv, 4, 28);
        else
            iov_iter_bvec(&it, READ, bv, 4, 28);
        iov_iter_state st;
        iov_iter_save_state(&it, &st);
        for (size_t n : {0ul, 3ul, 8ul, 9ul, 27ul, 28ul}) {
            // Works on a copy, so each n starts from the untouched position and segs can be
            // compared with that of the original.
            iov_iter t = it;
            iov_iter_advance(&t, n);
            EXPECT_EQ(t.count, 28 - n);
            // Eight bytes use up the first segment and both empty ones go with it, which leaves
            // one segment of four, at offset 0.
            if (n == 8) {
                // the empty segments are passed only as far as the bytes need
                EXPECT_EQ(t.nr_segs, 1u) << kind;
                EXPECT_EQ(t.seg_offset, 0u);
            }
            if (n == 9) {
                EXPECT_EQ(t.nr_segs, 1u);
                EXPECT_EQ(t.seg_offset, 1u);
            }
            // Going back from 9 takes 1 byte off the last segment, crosses the two empty ones and
            // takes 8 off the first, so segs and nr_segs have to return along with count.
            iov_iter_revert(&t, n);
            EXPECT_EQ(t.count, 28u);
            EXPECT_EQ(t.segs, it.segs) << kind << " " << n;
            EXPECT_EQ(t.nr_segs, 4u);
            EXPECT_EQ(t.seg_offset, 0u);
            iov_iter_advance(&t, n);
            // Restoring sets the saved position directly and does not need to know n.
            iov_iter_restore(&t, &st);
            EXPECT_EQ(t.segs, it.segs);
            EXPECT_EQ(t.count, 28u);
        }
        // more than count advances by count
        iov_iter t = it;
        iov_iter_advance(&t, 1000);
        EXPECT_EQ(t.count, 0u);
    }
    EXPECT_EQ(new_warnings(), 0);
}

TEST_F(Iov, RevertTooFarWarnsAndRestoreOfUserBuffer)
{
    iov_iter it;
    // A single user buffer has no segment array, so its position is just seg_offset and count.
    iov_iter_ubuf(&it, READ, (void __user *)0x10000, 100);
    iov_iter_state st;
    iov_iter_save_state(&it, &st);
    iov_iter_advance(&it, 40);
    iov_iter_restore(&it, &st);
    EXPECT_EQ(it.seg_offset, 0u);
    EXPECT_EQ(it.count, 100u);
    EXPECT_EQ(new_warnings(), 0);
    // An amount above RW_BYTES_MAX is rejected as a whole: one warning, and the iterator stays
    // where it was.
    iov_iter_revert(&it, RW_BYTES_MAX + 1);
    EXPECT_EQ(new_warnings(), 1);
    EXPECT_EQ(it.count, 100u);
}

TEST_F(Iov, Queries)
{
    iov_iter it;
    // Two bytes starting at the last byte of a page touch two pages; the second argument caps the
    // answer.
    iov_iter_ubuf(&it, READ, (void __user *)(0x10000 + 4095), 2);
    EXPECT_EQ(iov_iter_npages(&it, 16), 2);
    EXPECT_EQ(iov_iter_npages(&it, 1), 1);
    EXPECT_EQ(iov_iter_alignment(&it), (0x10000ul + 4095) | 2);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);

    // The empty middle segment must not influence the queries. Alignment ORs the addresses and
    // lengths of the others to 0x5201, where 0x3000 would have added the bit 0x2000.
    iovec uv[] = {{(void *)0x1000, 0x200}, {(void *)0x3000, 0}, {(void *)0x5000, 0x1001}};
    iov_iter_init(&it, READ, uv, 3, 0x1201);
    EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x200 | 0x5000 | 0x1001);
    // Only the inner edges count: the end of the first segment, 0x1000 + 0x200, and the start of
    // the last, 0x5000. The first start and the last end border on no gap.
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0x5000ul | 0x1200);
    // The first mask applies to addresses and the second to lengths. 0x1000 has a bit within
    // 0x1fff but none within 0xfff, and the odd length 0x1001 fails a length mask of 1.
    EXPECT_FALSE(iov_iter_is_aligned(&it, 0x1fff, 0));
    EXPECT_TRUE(iov_iter_is_aligned(&it, 0xfff, 0));
    EXPECT_FALSE(iov_iter_is_aligned(&it, 0, 1));
    // The first segment lies in one page; 0x1001 bytes from 0x5000 spill one byte into a second.
    EXPECT_EQ(iov_iter_npages(&it, 100), 1 + 2);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x200u);
    iov_iter_truncate(&it, 0x200);
    // After the cut to 0x200 bytes the last segment is out of reach, so its odd length no longer
    // spoils the answer.
    EXPECT_TRUE(iov_iter_is_aligned(&it, 0xfff, 0x1ff));

    kvec kv[] = {{(void *)0x1000, 4}};
    iov_iter_kvec(&it, READ, kv, 1, 4);
    // Gap alignment is meant for user memory; a kernel vector draws a warning and the answer with
    // all bits set, the worst possible alignment.
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0xffffffffu);
    EXPECT_EQ(new_warnings(), 1);
    iov_iter_discard(&it, READ, 100);
    EXPECT_EQ(iov_iter_alignment(&it), 0u);
    EXPECT_EQ(iov_iter_npages(&it, 10), 0);
}

TEST_F(Iov, CopyToUserIovecSkipsEmptySegments)
{
    host_user_buffer u(512);
    iovec uv[] = {{u.data, 10}, {u.data + 10, 0}, {u.data + 100, 200}};
    iov_iter it;
    iov_iter_init(&it, READ, uv, 3, 210);
    char src[100];
    for (int k = 0; k < 100; k++)
        src[k] = (char)(k + 1);
    // Ten bytes fill the first segment and the other 90 go to u.data + 100, so byte 190 is the
    // first one left alone. The iterator stops inside the third segment with 210 - 100 = 110 bytes
    // to go.
    EXPECT_EQ(copy_to_iter(src, 100, &it), 100u);
    EXPECT_EQ(memcmp(u.data, src, 10), 0);
    EXPECT_EQ(memcmp(u.data + 100, src + 10, 90), 0);
    EXPECT_EQ(u.data[190], 0);
    EXPECT_EQ(it.iov, &uv[2]);
    EXPECT_EQ(it.seg_offset, 90u);
    EXPECT_EQ(it.count, 110u);
}

TEST_F(Iov, CopyFromUserStopsExactlyAtTheFault)
{
    host_user_buffer u(8192);
    memset(u.data, 0x5a, 8192);
    // Leaves the first 5 bytes of the second page readable: the copy gets 30 bytes from the first
    // segment and 5 from the second, and the iterator moves by exactly those 35.
    host_user_unmap(u.data + 4096 + 5, 4096 - 5);
    iovec uv[] = {{u.data + 100, 30}, {u.data + 4096, 40}};
    iov_iter it;
    iov_iter_init(&it, WRITE, uv, 2, 70);
    char dst[70] = {};
    EXPECT_EQ(copy_from_iter(dst, 70, &it), 35u);
    EXPECT_EQ(it.count, 35u);
    EXPECT_EQ(it.iov, &uv[1]);
    EXPECT_EQ(it.seg_offset, 5u);
    // Fault the rest in: it stays unreadable and the answer says so.
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 35), 35u);
    host_user_map(u.data + 4096, 4096);
    // The return value counts the bytes that could not be reached, so 0 means that all 35 are
    // readable. The copy then resumes at the fault without repeating or skipping a byte.
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 35), 0u);
    EXPECT_EQ(copy_from_iter(dst + 35, 35, &it), 35u);
    EXPECT_EQ(dst[69], 0x5a);
    // Wrong direction warns and copies nothing.
    EXPECT_EQ(copy_to_iter(dst, 1, &it), 0u);
    EXPECT_EQ(new_warnings(), 1);
}

TEST_F(Iov, DiscardAndZero)
{
    iov_iter it;
    iov_iter_discard(&it, READ, 50);
    char src[80] = {};
    // A discard iterator swallows data up to its count, here 50 of 80, and the access counter
    // proves that no user memory was touched.
    EXPECT_EQ(copy_to_iter(src, 80, &it), 50u);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(host_user_bytes_accessed(), 0u);

    host_user_buffer u(64);
    memset(u.data, 1, 64);
    // The range starts at byte 10 and the mapping ends at byte 40, so 30 of the 50 bytes can be
    // zeroed.
    host_user_unmap(u.data + 40, 24);
    iov_iter_ubuf(&it, READ, u.data + 10, 50);
    EXPECT_EQ(iov_iter_zero(50, &it), 30u);
    EXPECT_EQ(u.data[9], 1);
    EXPECT_EQ(u.data[10], 0);
    EXPECT_EQ(u.data[39], 0);
    EXPECT_EQ(it.seg_offset, 30u);
}

TEST_F(Iov, BvecCopiesAcrossPages)
{
    pages_mem pm(3);
    memset(pm.mem, 0, 3 * PAGE_SIZE);
    // One entry may cover several adjacent pages: 8192 bytes from offset 100 reach 100 bytes into
    // the third page.
    bio_vec bv[] = {{pm.pg(0), 8192, 100}};
    iov_iter it;
    iov_iter_bvec(&it, READ, bv, 1, 8192);
    std::vector<char> src(8192);
    for (size_t k = 0; k < src.size(); k++)
        src[k] = (char)(k * 13 + 5);
    EXPECT_EQ(copy_to_iter(src.data(), src.size(), &it), 8192u);
    EXPECT_EQ(memcmp(pm.mem + 100, src.data(), 8192), 0);
    EXPECT_EQ(pm.mem[99], 0);
    EXPECT_EQ(pm.mem[100 + 8192], 0);
    // A segment that is used up completely is left behind at once, not kept at its end offset.
    EXPECT_EQ(it.nr_segs, 0u);
    iov_iter_revert(&it, 8192);
    std::vector<char> back(8192);
    iov_iter_bvec(&it, WRITE, bv, 1, 8192);
    EXPECT_EQ(copy_from_iter(back.data(), 8192, &it), 8192u);
    EXPECT_EQ(back, src);
}

TEST_F(Iov, PageCopiesCheckTheRange)
{
    pages_mem pm(2);
    char buf[300];
    kvec kv = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, WRITE, &kv, 1, sizeof(buf));
    // 4000 + 200 = 4200 runs past a single 4096-byte page, so nothing is copied and a warning is
    // given.
    EXPECT_EQ(copy_page_from_iter(pm.pg(0), 4000, 200, &it), 0u);
    EXPECT_EQ(new_warnings(), 1);
    // Within a compound page the range may run on.
    host_folio_make(pm.mem, 1, 0);
    memset(buf, 0x42, sizeof(buf));
    EXPECT_EQ(copy_page_from_iter(pm.pg(0), 4000, 200, &it), 200u);
    EXPECT_EQ(pm.mem[4000], 0x42);
    EXPECT_EQ(pm.mem[4199], 0x42);
    iov_iter_kvec(&it, READ, &kv, 1, sizeof(buf));
    // The offset counts from the page passed in, even when that is the second page of the
    // compound: the data comes from byte 4096 + 4000 of the memory.
    EXPECT_EQ(copy_page_to_iter(pm.pg(1), 4000, 96, &it), 96u);
    EXPECT_EQ(memcmp(buf, pm.mem + 4096 + 4000, 96), 0);
    host_folio_forget((folio *)pm.mem);

    host_user_buffer u(64);
    iov_iter_ubuf(&it, WRITE, u.data, 64);
    memset(u.data, 0x17, 64);
    EXPECT_EQ(copy_page_from_iter_atomic(pm.pg(1), 10, 64, &it), 64u);
    EXPECT_EQ(pm.mem[4096 + 10], 0x17);
}

TEST_F(Iov, ChecksumCopiesSplitAnywhereGiveTheSameSum)
{
    unsigned char src[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // Adds the upper 16 bits back into the lower ones. The second round takes up the carry that
    // the first may produce: 0xffff + 0xffff = 0x1fffe, which becomes 0xffff. Partial sums may
    // differ in 32 bits and still be equal after folding.
    auto fold = [](u32 s) {
        s = (s & 0xffff) + (s >> 16);
        s = (s & 0xffff) + (s >> 16);
        return s;
    };
    host_user_buffer u(64);
    for (int user = 0; user < 2; user++) {
        char kbuf[16];
        kvec kv = {kbuf, 16};
        iov_iter it;
        auto reset = [&] {
            if (user)
                iov_iter_ubuf(&it, READ, u.data + 1, 16);
            else
                iov_iter_kvec(&it, READ, &kv, 1, 16);
        };
        reset();
        csum_state whole = {0, 0};
        EXPECT_EQ(csum_and_copy_to_iter(src, 8, &whole, &it), 8u);
        reset();
        // The state carries the stream offset along with the sum. The second piece starts at odd
        // offset 3, where each byte falls into the other half of its 16-bit word, and the offset
        // is what allows for that.
        csum_state split = {0, 0};
        EXPECT_EQ(csum_and_copy_to_iter(src, 3, &split, &it), 3u);
        EXPECT_EQ(csum_and_copy_to_iter(src + 3, 5, &split, &it), 5u);
        EXPECT_EQ(fold(whole.csum), fold(split.csum)) << user;
        EXPECT_EQ(split.off, whole.off);
        // the reference: 16-bit little-endian words of the stream
        u32 ref = 0;
        // The words 0x3412, 0x7856, 0xbc9a and 0xf0de add up to 0x259e0, which folds to 0x59e2.
        for (int k = 0; k < 8; k += 2)
            ref += src[k] | (src[k + 1] << 8);
        EXPECT_EQ(fold(whole.csum), fold(ref));

        // and back: checksum while copying from the iterator
        reset();
        // reset() builds a destination iterator; turning the flag round lets the bytes just
        // written be read back through the same memory.
        it.data_source = true;
        unsigned char back[8];
        u32 sum = 0;
        EXPECT_EQ(csum_and_copy_from_iter(back, 8, &sum, &it), 8u);
        EXPECT_EQ(memcmp(back, src, 8), 0);
        EXPECT_EQ(fold(sum), fold(ref));
    }
}

TEST_F(Iov, PipeFillsMergesAndTruncates)
{
    test_pipe tp(4);
    iov_iter it;
    iov_iter_pipe(&it, READ, &tp.p, 100000);
    pages_mem pm(1);
    // two adjacent ranges of one page become one slot holding a reference
    EXPECT_EQ(copy_page_to_iter(pm.pg(0), 100, 50, &it), 50u);
    EXPECT_EQ(copy_page_to_iter(pm.pg(0), 150, 30, &it), 30u);
    EXPECT_EQ(tp.used(), 1u);
    EXPECT_EQ(tp.slot(0).len, 80u);
    EXPECT_EQ(tp.slot(0).offset, 100u);
    EXPECT_EQ(host_page_refs(pm.pg(0)), 1);
    // last_offset is the end of the data in the last slot, negated when the slot refers to
    // somebody else's page: -(100 + 80). For pages the iterator filled itself it is positive, as
    // below with 914.
    EXPECT_EQ(it.last_offset, -180);

    // copied data goes to fresh pages, filling the last one first
    std::vector<char> src(10000, 'x');
    // The page in slot 0 is borrowed, so the copy must not append to it although it has room. 5000
    // bytes take a full page of 4096 and 904 bytes of a second.
    EXPECT_EQ(copy_to_iter(src.data(), 5000, &it), 5000u);
    EXPECT_EQ(tp.used(), 3u);
    EXPECT_EQ(tp.slot(1).len, 4096u);
    EXPECT_EQ(tp.slot(2).len, 904u);
    EXPECT_EQ(iov_iter_zero(10, &it), 10u);
    EXPECT_EQ(tp.slot(2).len, 914u);
    EXPECT_EQ(it.last_offset, 914);
    // One slot of the four is still free, and the last page, filled to 914, can take more.
    EXPECT_EQ(iov_iter_npages(&it, 100), 1 + 1);

    // revert gives back the newest bytes first
    iov_iter_revert(&it, 914 + 10);
    EXPECT_EQ(tp.used(), 2u);
    EXPECT_EQ(tp.slot(1).len, 4086u);
    EXPECT_EQ(it.last_offset, 4086);
    // the pipe fills up: short copy, nothing lost
    EXPECT_EQ(copy_to_iter(src.data(), 10000, &it), 10u + 4096 + 4096);
    EXPECT_EQ(tp.used(), 4u);
    EXPECT_EQ(copy_to_iter(src.data(), 10, &it), 0u);

    // advance by 0 with nothing written discards everything the iterator added
    iov_iter it2;
    test_pipe tp2(4);
    iov_iter_pipe(&it2, READ, &tp2.p, 10000);
    EXPECT_EQ(copy_to_iter(src.data(), 5000, &it2), 5000u);
    EXPECT_EQ(tp2.used(), 2u);
    iov_iter_revert(&it2, 5000);
    EXPECT_EQ(tp2.used(), 0u);
    EXPECT_EQ(copy_to_iter(src.data(), 100, &it2), 100u);
    iov_iter_revert(&it2, 60);
    // 40 of the 100 bytes are still written at this point, so advancing by 0 must keep the slot.
    iov_iter_advance(&it2, 0);
    EXPECT_EQ(tp2.used(), 1u);
    EXPECT_EQ(tp2.slot(0).len, 40u);
    iov_iter_revert(&it2, 40);
    iov_iter_advance(&it2, 0);
    EXPECT_EQ(tp2.used(), 0u);
    EXPECT_EQ(new_warnings(), 0);
}

TEST_F(Iov, PipeAdvanceNeverReleasesWhatWasThereBefore)
{
    // another writer's data already sits in the pipe
    test_pipe tp(4);
    std::vector<char> src(200, 'y');
    iov_iter other;
    // Slot 0 belongs to this other iterator; those created below start behind it and must leave it
    // alone.
    iov_iter_pipe(&other, READ, &tp.p, 100);
    EXPECT_EQ(copy_to_iter(src.data(), 100, &other), 100u);
    ASSERT_EQ(tp.used(), 1u);

    // advancing past what this iterator wrote, or with nothing written,
    // releases nothing of it
    for (int wrote : {0, 1}) {
        iov_iter it;
        iov_iter_pipe(&it, READ, &tp.p, 1000);
        if (wrote)
            EXPECT_EQ(copy_to_iter(src.data(), 50, &it), 50u);
        // Moves 30 bytes beyond whatever this iterator wrote. Its own slot keeps its 50 bytes too,
        // as an advance that goes forward cuts nothing off.
        iov_iter_advance(&it, 30);
        EXPECT_EQ(tp.used(), 1u + wrote) << wrote;
        EXPECT_EQ(tp.slot(0).len, 100u);
        if (wrote) {
            EXPECT_EQ(tp.slot(1).len, 50u);
            iov_iter_revert(&it, 50);
        }
    }
    EXPECT_EQ(tp.used(), 1u);
}

TEST_F(Iov, PipeMisuseIsCaught)
{
    test_pipe tp(4);
    iov_iter it;
    iov_iter_pipe(&it, READ, &tp.p, 1000);
    char buf[10] = {};
    EXPECT_EQ(_copy_from_iter(buf, 10, &it), 0u);
    EXPECT_EQ(new_warnings(), 1);
    // someone else appended behind the iterator's back
    tp.p.head++;
    // Empties the log first, so the search below sees just the output of the next copy.
    host_log_take();
    // The iterator still expects its next slot at position 0 while head has become 1. It refuses
    // the copy and logs both views of the ring.
    EXPECT_EQ(copy_to_iter(buf, 10, &it), 0u);
    EXPECT_NE(host_log_take().find("idx = 0, offset = 0\nhead = 1, tail = 0, buffers = 4\n"),
              std::string::npos);
    // Takes the extra position back, as no data was ever put into that slot.
    tp.p.head--;
}

TEST_F(Iov, GetPagesFromUserMemory)
{
    host_user_buffer u(3 * PAGE_SIZE);
    page *pages[4];
    size_t start;
    iov_iter it;
    iov_iter_ubuf(&it, READ, u.data + 4090, 10);
    // With room for no pages the answer is 0 rather than an error, and the iterator does not move.
    EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 0, &start), 0);
    EXPECT_EQ(it.count, 10u);
    // Six bytes lie in the first page and four in the second. start is the offset within the first
    // page, and the iterator advances by the returned length.
    EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 4, &start), 10);
    EXPECT_EQ(start, 4090u);
    EXPECT_EQ(pages[0], host_page(u.data));
    EXPECT_EQ(pages[1], host_page(u.data + PAGE_SIZE));
    EXPECT_EQ(host_page_refs(pages[1]), 1);
    EXPECT_EQ(it.count, 0u);

    iovec uv[] = {{u.data, 100}, {u.data + 200, 100}};
    iov_iter_init(&it, WRITE, uv, 2, 200);
    // One call stops at the end of a segment, so it returns 100 of the 200 bytes and leaves the
    // iterator at the next segment.
    EXPECT_EQ(iov_iter_get_pages2(&it, pages, 1000, 4, &start), 100);
    EXPECT_EQ(it.iov, &uv[1]);

    // an unmapped first page: the pinning error, iterator unmoved
    host_user_unmap(u.data, PAGE_SIZE);
    EXPECT_EQ(iov_iter_get_pages2(&it, pages, 1000, 4, &start), -EFAULT);
    EXPECT_EQ(it.count, 100u);
}

TEST_F(Iov, GetPagesFromBvecAndPipeAndRefusals)
{
    pages_mem pm(4);
    bio_vec bv[] = {{pm.pg(0), 3 * PAGE_SIZE, 0}, {pm.pg(3), 10, 0}};
    iov_iter it;
    iov_iter_bvec(&it, READ, bv, 2, 3 * PAGE_SIZE + 10);
    page **pages = nullptr;
    size_t start = 1;
    // Neither the size nor the page count is limiting here; the call ends with the first entry. It
    // allocates the page array itself, and the caller has to free it with kvfree.
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, ~0UL, &start), (ssize_t)(3 * PAGE_SIZE));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(pages[2], pm.pg(2));
    EXPECT_EQ(it.bvec, &bv[1]);
    EXPECT_EQ(it.seg_offset, 0u);
    kvfree(pages);

    iov_iter_discard(&it, READ, 10);
    // A non-null start value makes sure that the null seen afterwards was stored by the call.
    pages = (page **)1;
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, 10, &start), -EFAULT);
    EXPECT_EQ(pages, nullptr);
    kvec kv = {pm.mem, 10};
    iov_iter_kvec(&it, READ, &kv, 1, 10);
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, 10, &start), -EFAULT);

    test_pipe tp(2);
    iov_iter_pipe(&it, READ, &tp.p, 100000);
    page *pp[4];
    // 10000 bytes would need three pages, but the ring has two slots, so two whole pages are
    // handed out. Once the ring is full the next call fails instead of returning 0.
    EXPECT_EQ(iov_iter_get_pages2(&it, pp, 10000, 4, &start), (ssize_t)(2 * PAGE_SIZE));
    EXPECT_EQ(tp.used(), 2u);
    EXPECT_EQ(host_page_refs(pp[0]), 1);
    EXPECT_EQ(iov_iter_get_pages2(&it, pp, 10000, 4, &start), -EFAULT);
    // Drops the references handed to the caller; the slots themselves are released by the
    // destructor of tp.
    put_page(pp[0]);
    put_page(pp[1]);
}

TEST_F(Iov, DupIter)
{
    kvec kv[] = {{nullptr, 1}, {nullptr, 2}};
    iov_iter it, dup;
    iov_iter_kvec(&it, READ, kv, 2, 3);
    // Moves to the second segment first: the duplicate holds just the segments still ahead, so its
    // first entry is the one of length 2. The copied array belongs to the caller.
    iov_iter_advance(&it, 1);
    const void *copy = dup_iter(&dup, &it, GFP_KERNEL);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(dup.kv[0].iov_len, 2u);
    EXPECT_NE((const void *)dup.kv, (const void *)&kv[1]);
    kfree(copy);
    iov_iter_discard(&it, READ, 3);
    // A discard iterator has no segment array to copy, so null is the normal answer here and no
    // sign of failed memory.
    EXPECT_EQ(dup_iter(&dup, &it, GFP_KERNEL), nullptr);
}
