// Scatter-gather lists: chained tables, tables from pages, the mapping
// iterator and copies, splitting.
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>
#include <host/pages.h>
#include <host/support.h>

namespace {
// Page counts are compared with absolute numbers, so each test starts from a reset. Some tests end
// with allocation failures still switched on; the teardown ends that, so it cannot reach the next
// test.
struct Sg : ::testing::Test {
    void SetUp() override { host_pages_reset(); }
    void TearDown() override { host_stop_failing_allocations(); }
};

// Owns n page-aligned pages in one block, so pages[k] and pages[k + 1] are neighbours in memory,
// which the merging tests rely on. It must outlive the tables that point into it.
struct pages_mem {
    explicit pages_mem(size_t n)
    {
        mem = (char *)aligned_alloc(PAGE_SIZE, n * PAGE_SIZE);
        for (size_t k = 0; k < n * PAGE_SIZE; k++)
            mem[k] = (char)(k * 11 + 3);
        for (size_t k = 0; k < n; k++)
            pages.push_back(host_page(mem + k * PAGE_SIZE));
    }
    ~pages_mem() { free(mem); }
    char *mem;
    std::vector<page *> pages;
};
} // namespace

// One page holds 128 entries. A table of 128 fits without a link; with 129, the last slot of the
// first page becomes the link, leaving 127 entries there and two in the second chunk.
TEST_F(Sg, ChainedTableLayout)
{
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, 128, GFP_KERNEL), 0);
    EXPECT_EQ(t.cpu_nents, 128u);
    EXPECT_TRUE(sg_is_last(&t.sgl[127]));
    EXPECT_EQ(sg_nents(t.sgl), 128);
    EXPECT_EQ(host_pages_allocated(), 1);
    sg_free_table(&t);
    EXPECT_EQ(host_pages_allocated(), 0);

    ASSERT_EQ(sg_alloc_table(&t, 129, GFP_KERNEL), 0);
    EXPECT_TRUE(sg_is_chain(&t.sgl[127]));
    scatterlist *second = sg_chain_ptr(&t.sgl[127]);
    // Stepping on from the last real entry follows the link, so callers never get the link slot
    // itself as an entry.
    EXPECT_EQ(sg_next(&t.sgl[126]), second);
    EXPECT_TRUE(sg_is_last(&second[1]));
    EXPECT_EQ(sg_nents(t.sgl), 129);
    EXPECT_EQ(sg_last(t.sgl, 129), &second[1]);
    sg_free_table(&t);
    EXPECT_EQ(host_pages_allocated(), 0);

    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
    // A failure half-way frees every chunk allocated (ASan checks the rest).
    host_pages_fail_after(1);
    // 400 entries split as 127 + 127 + 127 + 19. The first page is granted and the second refused,
    // so there is a chunk to give back.
    EXPECT_EQ(sg_alloc_table(&t, 400, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(host_pages_allocated(), 0);
    host_fail_allocations_after(0);
    // 300 entries split as 127 + 127 + 46, the last chunk being shorter than a page.
    EXPECT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(host_pages_allocated(), 0);
}

// Lengths are added up until they cover the request: 100 bytes need one entry, 101 need two, and
// 301 exceed the total of 300. A null list is an error for a non-zero length.
TEST_F(Sg, NentsForLen)
{
    scatterlist sg[3];
    sg_init_table(sg, 3);
    for (auto &e : sg)
        e.length = 100;
    EXPECT_EQ(sg_nents_for_len(sg, 0), 0);
    EXPECT_EQ(sg_nents_for_len(sg, 100), 1);
    EXPECT_EQ(sg_nents_for_len(sg, 101), 2);
    EXPECT_EQ(sg_nents_for_len(sg, 301), -EINVAL);
    EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
}

TEST_F(Sg, TableFromPagesMergesContiguousPages)
{
    pages_mem pm(4);
    sg_table t;
    ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pm.pages.data(), 4, 100, 16000, UINT_MAX,
                                                GFP_KERNEL), 0);
    // The data ends at 100 + 16000 = 16100, inside the four adjoining pages, so one entry covers
    // it.
    EXPECT_EQ(t.cpu_nents, 1u);
    EXPECT_EQ(t.sgl[0].offset, 100u);
    EXPECT_EQ(t.sgl[0].length, 16000u);
    EXPECT_TRUE(sg_is_last(&t.sgl[0]));
    sg_free_table(&t);

    ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pm.pages.data(), 4, 100, 16000, 8192,
                                                GFP_KERNEL), 0);
    ASSERT_EQ(t.cpu_nents, 2u);
    // The limit counts from the start of the page, so the offset shortens the first entry: 8192 -
    // 100 = 8092. The remaining 7908 bytes begin at page 2.
    EXPECT_EQ(t.sgl[0].length, 8092u);
    EXPECT_EQ(t.sgl[1].length, 7908u);
    EXPECT_EQ(sg_page(&t.sgl[1]), pm.pages[2]);
    sg_free_table(&t);

    // non-contiguous pages make separate entries
    page *mixed[] = {pm.pages[0], pm.pages[2], pm.pages[3]};
    ASSERT_EQ(sg_alloc_table_from_pages(&t, mixed, 3, 0, 3 * PAGE_SIZE, GFP_KERNEL), 0);
    EXPECT_EQ(t.cpu_nents, 2u);
    EXPECT_EQ(t.sgl[1].length, 2 * PAGE_SIZE);
    sg_free_table(&t);

    // A segment limit smaller than a page is refused.
    EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, pm.pages.data(), 4, 0, 100, 100, GFP_KERNEL),
              -EINVAL);

    // appending continues the last entry
    sg_append_table at = {};
    // The argument before the flags tells how many pages are still to come: 2 here keeps the table
    // open, and 0 in the next call closes it and marks the last entry.
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, pm.pages.data(), 2, 0, 2 * PAGE_SIZE,
                                               UINT_MAX, 2, GFP_KERNEL), 0);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&at, pm.pages.data() + 2, 2, 0, 2 * PAGE_SIZE,
                                               UINT_MAX, 0, GFP_KERNEL), 0);
    EXPECT_EQ(at.table.cpu_nents, 1u);
    EXPECT_EQ(at.last->length, 4 * PAGE_SIZE);
    EXPECT_TRUE(sg_is_last(at.last));
    // With an entry already in place, an append has to start at offset 0 of its first page.
    EXPECT_EQ(sg_alloc_append_table_from_pages(&at, pm.pages.data(), 1, 5, 100, UINT_MAX, 0,
                                               GFP_KERNEL), -EINVAL);
    sg_free_append_table(&at);
}

TEST_F(Sg, SglAllocAndCopies)
{
    unsigned int nent = 0;
    scatterlist *sgl = sgl_alloc(5000, GFP_KERNEL, &nent);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(nent, 2u);
    EXPECT_EQ(sgl[0].length, 4096u);
    EXPECT_EQ(sgl[1].length, 904u);
    EXPECT_EQ(host_pages_allocated(), 2);

    std::vector<char> in(6000), out(6000, 0);
    for (size_t k = 0; k < in.size(); k++)
        in[k] = (char)(k * 3);
    EXPECT_EQ(sg_copy_from_buffer(sgl, 2, in.data(), 5000), 5000u);
    // a buffer longer than the list gets the list's total
    EXPECT_EQ(sg_copy_to_buffer(sgl, 2, out.data(), 6000), 5000u);
    EXPECT_EQ(memcmp(in.data(), out.data(), 5000), 0);
    // Skipping 4090 bytes leaves 6 in the first entry, so the other 94 come from the second.
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, 2, out.data(), 100, 4090), 100u);
    EXPECT_EQ(memcmp(out.data(), in.data() + 4090, 100), 0);
    // The skip goes past the 5000 bytes of the list, so nothing is copied.
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, 2, out.data(), 100, 6000), 0u);
    // Clears bytes 4095 to 4104: one in the first entry and nine in the second. The read below
    // starts one byte earlier and ends one byte later, so out[0] and out[11] show that the
    // neighbours are untouched.
    EXPECT_EQ(sg_zero_buffer(sgl, 2, 10, 4095), 10u);
    EXPECT_EQ(sg_pcopy_to_buffer(sgl, 2, out.data(), 12, 4094), 12u);
    EXPECT_EQ(out[0], in[4094]);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], in[4105]);

    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, 2, MITER_FROM_SG);
    // A skip beyond the end reports false; the iterator is still stopped before the list is freed.
    EXPECT_FALSE(sg_miter_skip(&miter, 5001));
    sg_miter_stop(&miter);
    sgl_free(sgl);
    EXPECT_EQ(host_pages_allocated(), 0);

    // The second of three pages is refused, and the first must be given back.
    host_pages_fail_after(1);
    EXPECT_EQ(sgl_alloc(3 * PAGE_SIZE, GFP_KERNEL, &nent), nullptr);
    EXPECT_EQ(host_pages_allocated(), 0);
    // 2^40 bytes would take 2^28 pages of 4096 bytes; the request yields null.
    EXPECT_EQ(sgl_alloc_order(1ULL << 40, 0, false, GFP_KERNEL, &nent), nullptr);
}

TEST_F(Sg, PageIteratorWalksEveryPage)
{
    pages_mem pm(4);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // Both entries cross a page boundary: 100 + 5000 = 5100 ends in page 1, and 4090 + 10 = 4100
    // puts four bytes in page 3. The walk must report pages and not entries.
    sg_set_page(&sg[0], pm.pages[0], 5000, 100);   // pages 0, 1
    sg_set_page(&sg[1], pm.pages[2], 10, 4090);    // pages 2, 3
    sg_page_iter piter;
    std::vector<page *> seen;
    for_each_sg_page(sg, &piter, 2, 0)
        seen.push_back(sg_page_iter_page(&piter));
    EXPECT_EQ(seen, (std::vector<page *>{pm.pages[0], pm.pages[1], pm.pages[2], pm.pages[3]}));
}

TEST_F(Sg, SplitCases)
{
    pages_mem pm(1);
    scatterlist one[1];
    sg_init_table(one, 1);
    sg_set_page(&one[0], pm.pages[0], 1000, 10);
    size_t sizes[] = {300, 600};
    scatterlist *out[2];
    int nents[2];
    // Skipping 100 bytes starts the first piece at offset 10 + 100 = 110; the second follows at
    // 110 + 300 = 410 and ends exactly with the input. Each piece is an array of its own, which
    // the caller frees.
    ASSERT_EQ(sg_split(one, 0, 100, 2, sizes, out, nents, GFP_KERNEL), 0);
    EXPECT_EQ(nents[0], 1);
    EXPECT_EQ(out[0][0].offset, 110u);
    EXPECT_EQ(out[0][0].length, 300u);
    EXPECT_EQ(out[1][0].offset, 410u);
    EXPECT_EQ(out[1][0].length, 600u);
    EXPECT_TRUE(sg_is_last(&out[1][0]));
    kfree(out[0]);
    kfree(out[1]);

    scatterlist three[3];
    sg_init_table(three, 3);
    // All entries may share one page because only lengths and addresses are checked; the differing
    // DMA addresses tell them apart.
    for (int k = 0; k < 3; k++) {
        sg_set_page(&three[k], pm.pages[0], 500, 0);
        three[k].dma_addr = 0x10000 * (k + 1);
        three[k].dma_len = 500;
    }
    size_t one_piece[] = {800};
    // Passing three mapped entries has the DMA side split as well. 800 bytes take all 500 of the
    // first entry and 300 of the second, whose DMA length is cut to match.
    ASSERT_EQ(sg_split(three, 3, 0, 1, one_piece, out, nents, GFP_KERNEL), 0);
    EXPECT_EQ(nents[0], 2);
    EXPECT_EQ(out[0][0].length, 500u);
    EXPECT_EQ(out[0][1].length, 300u);
    EXPECT_TRUE(sg_is_last(&out[0][1]));
    EXPECT_EQ(out[0][1].dma_addr, 0x20000u);
    EXPECT_EQ(out[0][1].dma_len, 300u);
    kfree(out[0]);

    // One byte more than the 3 * 500 available; the output pointer must stay as it was.
    size_t too_much[] = {1501};
    out[0] = nullptr;
    EXPECT_EQ(sg_split(three, 0, 0, 1, too_much, out, nents, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(out[0], nullptr);
    // an empty piece at the very end of the input would be a list of no
    // entries: refused, nothing allocated or written
    size_t empty_last[] = {1500, 0};
    out[0] = out[1] = nullptr;
    EXPECT_EQ(sg_split(three, 0, 0, 2, empty_last, out, nents, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    // The first allocation succeeds and the second fails, so the split gives up part-way.
    host_fail_allocations_after(1);
    EXPECT_EQ(sg_split(three, 0, 0, 1, one_piece, out, nents, GFP_KERNEL), -ENOMEM);
}
