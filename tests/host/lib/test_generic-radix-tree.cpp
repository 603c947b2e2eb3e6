// Pointer-array concatenation and generic radix trees.
#include <ovrel/memcat_p.h>
#include <ovrel/generic-radix-tree.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <host/pages.h>

namespace {

TEST(MemcatP, JoinsInOrder)
{
    int x, y, z;
    void *empty[] = {nullptr};
    void *a[] = {&x, &y, nullptr};
    void *b[] = {&z, nullptr};
    // Joining two empty arrays still allocates a result holding just the terminator, so null can
    // only mean failure and the caller frees in every other case.
    void **r = __memcat_p(empty, empty);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], nullptr);
    kfree(r);
    r = __memcat_p(empty, b);
    EXPECT_EQ(r[0], &z);
    EXPECT_EQ(r[1], nullptr);
    kfree(r);
    // Two pointers and one pointer give four slots, as only one terminator is kept.
    r = __memcat_p(a, b);
    EXPECT_EQ(r[0], &x);
    EXPECT_EQ(r[1], &y);
    EXPECT_EQ(r[2], &z);
    EXPECT_EQ(r[3], nullptr);
    EXPECT_EQ(a[0], &x); // inputs untouched
    kfree(r);
    host_fail_allocations_after(0);
    EXPECT_EQ(__memcat_p(a, b), nullptr);
    host_stop_failing_allocations();
}

struct item {
    u64 a, b, c; // 24 bytes: 170 per page, 16 bytes left at each page end
};

TEST(Genradix, GrowsAndLooksUp)
{
    GENRADIX(item) r;
    genradix_init(&r);
    // The double-underscore calls take byte offsets, while the typed macros further down take
    // object indexes. A plain lookup does not allocate.
    EXPECT_EQ(__genradix_ptr(&r.tree, 0), nullptr);
    u8 *p0 = (u8 *)__genradix_ptr_alloc(&r.tree, 0, GFP_KERNEL);
    ASSERT_NE(p0, nullptr);
    // Pages are aligned, which leaves the low bits of the root pointer free to carry the tree
    // depth.
    EXPECT_EQ((unsigned long)r.tree.root & 7, 0UL); // depth 0: a data page
    EXPECT_EQ(__genradix_ptr(&r.tree, 4096), nullptr);
    u8 *p1 = (u8 *)__genradix_ptr_alloc(&r.tree, 4096, GFP_KERNEL);
    EXPECT_EQ((unsigned long)r.tree.root & 7, 1UL);
    EXPECT_EQ(__genradix_ptr(&r.tree, 0), p0); // the old page became child 0
    EXPECT_EQ(__genradix_ptr(&r.tree, 4097), p1 + 1);
    // An interior page holds 4096 / 8 = 512 pointers, so depth 1 covers 512 * 4096 = 2^21 bytes.
    // This is the last offset that fits; the next one forces depth 2.
    ASSERT_NE(__genradix_ptr_alloc(&r.tree, (1UL << 21) - 1, GFP_KERNEL), nullptr);
    EXPECT_EQ((unsigned long)r.tree.root & 7, 1UL);
    ASSERT_NE(__genradix_ptr_alloc(&r.tree, 1UL << 21, GFP_KERNEL), nullptr);
    EXPECT_EQ((unsigned long)r.tree.root & 7, 2UL);
    // Growth adds levels above the existing pages and never moves data, so pointers handed out
    // earlier stay valid.
    EXPECT_EQ(__genradix_ptr(&r.tree, 4097), p1 + 1);

    // typed access: objects never straddle a page
    item *it = genradix_ptr_alloc(&r, 170, GFP_KERNEL);
    ASSERT_NE(it, nullptr);
    // Page 0 holds objects 0 to 169 in 170 * 24 = 4080 bytes. Object 170 would cross the boundary
    // at 4096, so it starts the next page.
    EXPECT_EQ((unsigned long)it & (PAGE_SIZE - 1), 0UL);
    it->a = 42;
    EXPECT_EQ(genradix_ptr(&r, 170)->a, 42u);
    genradix_free(&r);
    EXPECT_EQ(r.tree.root, nullptr);
}

TEST(Genradix, PreallocIterateAndFailure)
{
    long before = host_pages_allocated();
    GENRADIX(item) r;
    genradix_init(&r);
    // The size is in bytes: 10000 reaches into the pages at offsets 0, 4096 and 8192.
    EXPECT_EQ(__genradix_prealloc(&r.tree, 10000, GFP_KERNEL), 0);
    // three data pages and one interior page
    EXPECT_EQ(host_pages_allocated() - before, 4);
    genradix_free(&r);
    EXPECT_EQ(host_pages_allocated(), before);

    // pages 0 and 5 exist: the walk jumps from page 0's objects to page 5's
    genradix_init(&r);
    ASSERT_NE(genradix_ptr_alloc(&r, 0, GFP_KERNEL), nullptr);
    // Allocating one object brings in its whole page, so the walk yields all 170 objects of page 5
    // and not just the fourth.
    ASSERT_NE(genradix_ptr_alloc(&r, 5 * 170 + 3, GFP_KERNEL), nullptr);
    genradix_iter iter = genradix_iter_init(&r, 0);
    std::vector<size_t> positions;
    // Peek skips over absent pages and returns null at the end of the tree, so iter.pos must be
    // read after it. After 169 the next position is 5 * 170 = 850.
    for (item *p; (p = genradix_iter_peek(&iter, &r)); genradix_iter_advance(&iter, &r))
        positions.push_back(iter.pos);
    ASSERT_EQ(positions.size(), 340u);
    EXPECT_EQ(positions[169], 169u);
    EXPECT_EQ(positions[170], 5u * 170);
    EXPECT_EQ(positions.back(), 6u * 170 - 1);

    // an iterator at the largest offset ends with both fields all ones
    genradix_iter end = {SIZE_MAX - 10, 0};
    EXPECT_EQ(__genradix_iter_peek(&end, &r.tree, 170), nullptr);
    genradix_free(&r);

    genradix_init(&r);
    host_pages_fail_after(0);
    EXPECT_EQ(__genradix_ptr_alloc(&r.tree, 0, GFP_KERNEL), nullptr);
    EXPECT_EQ(r.tree.root, nullptr);
    host_pages_fail_after(1); // the tree can grow, the data page cannot come
    // 8192 bytes need two data pages, but only one page allocation may succeed.
    EXPECT_EQ(__genradix_prealloc(&r.tree, 8192, GFP_KERNEL), -ENOMEM);
    host_pages_fail_after(-1);
    // A failed preallocation is not rolled back: the page obtained first stays in the tree until
    // genradix_free.
    EXPECT_NE(__genradix_ptr(&r.tree, 0), nullptr);
    EXPECT_EQ(__genradix_ptr(&r.tree, 4096), nullptr);
    genradix_free(&r);
}

TEST(Genradix, ConcurrentAllocationsAgree)
{
    GENRADIX(u64) r;
    genradix_init(&r);
    std::vector<std::thread> ts;
    // One vector per thread, created up front, lets the threads record pointers without a lock.
    std::vector<std::vector<u64 *>> got(4);
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            // 20000 objects of 8 bytes span 40 pages, and a stride of 7 visits each page many
            // times. The threads therefore race both to grow the tree and to install pages.
            for (size_t i = 0; i < 20000; i += 7)
                got[t].push_back(genradix_ptr_alloc(&r, i, GFP_KERNEL));
        });
    for (auto &t : ts)
        t.join();
    // A thread that loses a race must use the winner's page; had it kept its own, its pointers
    // would differ here.
    for (int t = 1; t < 4; t++)
        EXPECT_EQ(got[t], got[0]);
    genradix_free(&r);
}

} // namespace
