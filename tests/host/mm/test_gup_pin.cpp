// Pin counting of folios and the flag rules of the pinning entry points.
#include "rmap_fixture.h"
#include "../../../mm/gup_internal.h"

// Takes references and pins on a test folio through try_grab_page and try_grab_folio, drops them
// through the unpin calls, and compares the counters after each step. A small folio holds a pin as
// GUP_PIN_COUNTING_BIAS references, while a large one takes a single reference per pin and keeps a
// separate compound_pincount in its second page. The node statistics, the zero page number and the
// pageblock type are globals shared by the tests, so they are compared as differences or set back
// after use.
TEST(GupPin, SmallFolioPinsCountInTheReferenceCount)
{
    test_folio tf;
    long acq = rmap_test_node_stat[NR_FOLL_PIN_ACQUIRED], rel = rmap_test_node_stat[NR_FOLL_PIN_RELEASED];
    ASSERT_TRUE(try_grab_page(tf.pg(), GUP_PIN));
    ASSERT_TRUE(try_grab_page(tf.pg(), GUP_PIN));
    // The folio starts with one reference, so two pins give 1 + 2 * 1024 = 2049.
    EXPECT_EQ(tf.refs(), 1 + 2 * GUP_PIN_COUNTING_BIAS);
    EXPECT_TRUE(folio_maybe_dma_pinned(tf.f()));
    EXPECT_EQ(rmap_test_node_stat[NR_FOLL_PIN_ACQUIRED], acq + 2);
    page *pages[2] = {tf.pg(), tf.pg()};
    unpin_user_pages(pages, 2); // one run, one subtraction
    EXPECT_EQ(tf.refs(), 1);
    EXPECT_FALSE(folio_maybe_dma_pinned(tf.f()));
    EXPECT_EQ(rmap_test_node_stat[NR_FOLL_PIN_RELEASED], rel + 2);

    // ordinary references do not count as pins until there are 1024
    ASSERT_TRUE(try_grab_page(tf.pg(), GUP_GET));
    EXPECT_EQ(tf.refs(), 2);
    EXPECT_FALSE(folio_maybe_dma_pinned(tf.f()));
    // 2 + 1024 = 1026 reaches the bias, so the folio is reported as pinned although no pin is
    // held. The answer is only a "maybe" for small folios.
    page_ref_add(tf.pg(), GUP_PIN_COUNTING_BIAS);
    EXPECT_TRUE(folio_maybe_dma_pinned(tf.f()));
}

TEST(GupPin, LargeFolioPinsCountApart)
{
    test_folio tf(2);
    ASSERT_TRUE(try_grab_page(tf.pg(3), GUP_PIN));
    // A pin on tail page 3 is counted on the whole folio: 1 + 1 = 2.
    EXPECT_EQ(tf.refs(), 2);
    EXPECT_EQ(atomic_read(&tf.pg(1)->compound_pincount), 1);
    EXPECT_TRUE(folio_maybe_dma_pinned(tf.f()));
    folio *f = try_grab_folio(tf.pg(1), 3, GUP_PIN);
    ASSERT_EQ(f, tf.f());
    // Three more pins add three to both counters, 2 + 3 here and 1 + 3 in the pincount.
    EXPECT_EQ(tf.refs(), 5);
    EXPECT_EQ(atomic_read(&tf.pg(1)->compound_pincount), 4);
    gup_put_folio(f, 4, GUP_PIN);
    EXPECT_EQ(tf.refs(), 1);
    EXPECT_EQ(atomic_read(&tf.pg(1)->compound_pincount), 0);
    EXPECT_FALSE(folio_maybe_dma_pinned(tf.f()));
}

TEST(GupPin, ZeroPageIsNeverCounted)
{
    test_folio tf;
    rmap_test_zero_pfn = page_to_pfn(tf.pg());
    long acq = rmap_test_node_stat[NR_FOLL_PIN_ACQUIRED];
    ASSERT_TRUE(try_grab_page(tf.pg(), GUP_PIN));
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, GUP_PIN), tf.f());
    EXPECT_EQ(tf.refs(), 1);
    // The unpin has to skip the zero page as the grab did, or it would subtract references that
    // were never added.
    unpin_user_page(tf.pg());
    EXPECT_EQ(tf.refs(), 1);
    EXPECT_EQ(rmap_test_node_stat[NR_FOLL_PIN_ACQUIRED], acq);
    // No frame has this number, so later tests do not meet a zero page by chance.
    rmap_test_zero_pfn = ~0UL;
}

TEST(GupPin, SpeculativeGrabRefusesFreedAndUnpinnableFolios)
{
    test_folio tf;
    set_page_count(tf.pg(), 0); // being freed
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, GUP_GET), nullptr);
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, GUP_PIN), nullptr);
    set_page_count(tf.pg(), 1);
    // Pages in a CMA block must stay movable, which a long-term pin would prevent.
    rmap_test_pageblock_mt = MIGRATE_CMA;
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, GUP_PIN | GUP_LONGTERM), nullptr);
    EXPECT_EQ(tf.refs(), 1);
    rmap_test_pageblock_mt = MIGRATE_MOVABLE;
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, GUP_PIN | GUP_LONGTERM), tf.f());
    unpin_user_page(tf.pg());
    EXPECT_EQ(tf.refs(), 1);
}

TEST(GupPin, RefusedRequestsTouchNothing)
{
    test_folio tf;
    int warn0 = host_warnings();
    EXPECT_FALSE(try_grab_page(tf.pg(), GUP_GET | GUP_PIN));
    EXPECT_EQ(try_grab_folio(tf.pg(), 1, 0), nullptr);
    page *one[1] = {tf.pg()};
    // The get check refuses GUP_PIN, and GUP_LONGTERM without a pin. The pin check refuses GUP_GET
    // and a missing page array.
    struct {
        int got, want;
    } cases[] = {
        {gup_check_get_flags(GUP_PIN), -EINVAL},
        {gup_check_get_flags(GUP_LONGTERM), -EINVAL},
        {gup_check_get_flags(GUP_WRITE | GUP_FORCE), 0},
        {gup_check_pin_flags(GUP_GET, one), -EINVAL},
        {gup_check_pin_flags(GUP_WRITE, nullptr), -EINVAL},
        {gup_check_pin_flags(GUP_WRITE | GUP_LONGTERM, one), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);
    // Taken as unsigned, -5 is a huge count. It must be refused before the array is walked, since
    // that has one element.
    unpin_user_pages(one, (unsigned long)-5); // an error code as a count
    EXPECT_EQ(tf.refs(), 1);
    EXPECT_GT(host_warnings(), warn0); // each site warns once
}

TEST(GupPin, UnpinRangeReleasesPerFolioRuns)
{
    test_folio big(2);
    ASSERT_NE(try_grab_folio(big.pg(0), 4, GUP_PIN), nullptr);
    EXPECT_EQ(big.refs(), 5);
    // the host folio count is one page: each page is its own run here
    page *pages[4] = {big.pg(0), big.pg(1), big.pg(2), big.pg(3)};
    // Four runs drop one pin each, taking the count from 5 to 1, and the true asks for the folio
    // to be marked dirty.
    unpin_user_pages_dirty_lock(pages, 4, true);
    EXPECT_EQ(big.refs(), 1);
    EXPECT_EQ(atomic_read(&big.pg(1)->compound_pincount), 0);
    EXPECT_TRUE(folio_test_dirty(big.f()));
}
