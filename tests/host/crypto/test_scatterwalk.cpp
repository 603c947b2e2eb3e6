// Scatterlist walking: copies across page and entry boundaries, prefixes
// skipped, and copies between lists.
#include <ovrel/crypto/scatterwalk.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Three entries over two-page blocks: 8192 bytes at offset 0, 100 bytes at
// offset 50, 300 bytes at offset 4000 (crossing a page).
struct Lists {
    page *pages[3];
    scatterlist sg[3];
    Lists()
    {
        sg_init_table(sg, 3);
        static const unsigned len[3] = {8192, 100, 300}, off[3] = {0, 50, 4000};
        for (int i = 0; i < 3; i++) {
            pages[i] = alloc_pages(GFP_KERNEL, 1);
            memset(page_address(pages[i]), 0, 2 * PAGE_SIZE);
            sg_set_page(&sg[i], pages[i], len[i], off[i]);
        }
    }
    ~Lists()
    {
        for (page *p : pages)
            __free_pages(p, 1);
    }
    u8 *at(int i, unsigned pos) { return (u8 *)page_address(pages[i]) + sg[i].offset + pos; }
};

TEST(ScatterWalk, CopyCrossesPagesAndEntries)
{
    Lists l;
    std::vector<u8> src(8192 + 100 + 300);
    std::iota(src.begin(), src.end(), 1);
    scatterwalk_map_and_copy(src.data(), l.sg, 0, (unsigned)src.size(), SCATTERWALK_TO_SG);
    EXPECT_EQ(memcmp(l.at(0, 0), src.data(), 8192), 0);
    EXPECT_EQ(memcmp(l.at(1, 0), src.data() + 8192, 100), 0);
    EXPECT_EQ(memcmp(l.at(2, 0), src.data() + 8292, 300), 0);

    // 10 bytes from 4090 into the first entry: 6 then 4 across the page
    u8 out[10];
    scatterwalk_map_and_copy(out, l.sg, 4090, 10, SCATTERWALK_FROM_SG);
    EXPECT_EQ(memcmp(out, src.data() + 4090, 10), 0);
    scatter_walk w;
    scatterwalk_start(&w, l.sg);
    scatterwalk_advance(&w, 4090);
    EXPECT_EQ(scatterwalk_clamp(&w, 10), 6u);

    // a range spanning the end of the second entry and into the third
    u8 span[60];
    scatterwalk_map_and_copy(span, l.sg, 8192 + 70, sizeof(span), SCATTERWALK_FROM_SG);
    EXPECT_EQ(memcmp(span, src.data() + 8262, sizeof(span)), 0);
    scatterwalk_map_and_copy(nullptr, l.sg, 5, 0, SCATTERWALK_FROM_SG); // nothing to do
}

TEST(ScatterWalk, SkipMovesWithoutTouching)
{
    Lists l;
    scatter_walk w;
    scatterwalk_start(&w, l.sg);
    scatterwalk_copychunks(nullptr, &w, 8192 + 30, SCATTERWALK_SKIP);
    EXPECT_EQ(w.sg, &l.sg[1]);
    EXPECT_EQ(w.offset, 50u + 30u);
    for (unsigned i = 0; i < 8192; i++)
        ASSERT_EQ(*l.at(0, i), 0);
}

TEST(ScatterWalk, FastForward)
{
    Lists l;
    scatterlist tmp[2];
    // exactly at an entry start: that entry, tmp untouched
    memset(tmp, 0xaa, sizeof(tmp));
    EXPECT_EQ(scatterwalk_ffwd(tmp, l.sg, 8192 + 100), &l.sg[2]);
    EXPECT_EQ(tmp[0].length, 0xaaaaaaaau);
    EXPECT_EQ(scatterwalk_ffwd(tmp, l.sg, 0), &l.sg[0]);
    // inside the second: a two-entry list chained to the third
    scatterlist *s = scatterwalk_ffwd(tmp, l.sg, 8192 + 40);
    EXPECT_EQ(s, tmp);
    EXPECT_EQ(sg_page(s), l.pages[1]);
    EXPECT_EQ(s->offset, 90u);
    EXPECT_EQ(s->length, 60u);
    EXPECT_EQ(sg_next(s), &l.sg[2]);
    // inside the last: a one-entry list
    s = scatterwalk_ffwd(tmp, l.sg, 8292 + 10);
    EXPECT_EQ(s->length, 290u);
    EXPECT_EQ(sg_next(s), nullptr);
}

TEST(ScatterWalk, ListToListCopy)
{
    Lists a, b;
    std::vector<u8> src(8592);
    std::iota(src.begin(), src.end(), 7);
    scatterwalk_map_and_copy(src.data(), a.sg, 0, (unsigned)src.size(), SCATTERWALK_TO_SG);
    // entries of different lengths on both sides
    scatterlist one[2];
    sg_init_table(one, 2);
    page *big = alloc_pages(GFP_KERNEL, 2);
    sg_set_page(&one[0], big, 3000, 100);
    sg_set_page(&one[1], big, 5592, 3100);
    memcpy_sglist(one, a.sg, 8592);
    EXPECT_EQ(memcmp((u8 *)page_address(big) + 100, src.data(), 8592), 0);
    // the same memory on both sides: nothing to copy
    memcpy_sglist(a.sg, a.sg, 8592);
    std::vector<u8> back(8592);
    scatterwalk_map_and_copy(back.data(), a.sg, 0, 8592, SCATTERWALK_FROM_SG);
    EXPECT_EQ(back, src);
    memcpy_sglist(b.sg, a.sg, 0);
    EXPECT_EQ(*b.at(0, 0), 0);
    __free_pages(big, 2);
}

} // namespace
