// The overcommit policies: never refusing, the heuristic against RAM and
// swap, the strict limit with its reserves, and the counter batch.
#include "../../../mm/overcommit.h"

namespace {
overcommit_inputs machine(int mode)
{
    overcommit_inputs in = {};
    in.mode = mode;
    in.overcommit_ratio = 50;
    in.totalram_pages = 1000000; // about 4 GB
    in.total_swap_pages = 200000;
    in.user_reserve_kbytes = 131072; // 32768 pages
    in.admin_reserve_kbytes = 8192;  // 2048 pages
    return in;
}
} // namespace

TEST(Overcommit, AlwaysNeverRefuses)
{
    overcommit_inputs in = machine(OVERCOMMIT_ALWAYS);
    EXPECT_TRUE(overcommit_allows(&in, 1L << 40, 1L << 41));
}

TEST(Overcommit, GuessRefusesOnlyASingleHugeRequest)
{
    overcommit_inputs in = machine(OVERCOMMIT_GUESS);
    EXPECT_TRUE(overcommit_allows(&in, 1200000, 5000000));  // RAM + swap exactly
    EXPECT_FALSE(overcommit_allows(&in, 1200001, 1200001)); // one page more
    EXPECT_TRUE(overcommit_allows(&in, 1000, 50000000));    // many small ones pass
}

TEST(Overcommit, StrictLimitWithReserves)
{
    overcommit_inputs in = machine(OVERCOMMIT_NEVER);
    // (RAM * 50%) + swap
    EXPECT_EQ(overcommit_limit(&in), 700000UL);
    in.cap_sys_admin = true;
    EXPECT_TRUE(overcommit_allows(&in, 1, 699999));
    EXPECT_FALSE(overcommit_allows(&in, 1, 700000));
    // without admin rights the admin reserve is kept back
    in.cap_sys_admin = false;
    EXPECT_TRUE(overcommit_allows(&in, 1, 700000 - 2048 - 1));
    EXPECT_FALSE(overcommit_allows(&in, 1, 700000 - 2048));
    // a process keeps back min(total_vm / 32, user reserve)
    in.has_mm = true;
    in.mm_total_vm = 32 * 100;
    EXPECT_FALSE(overcommit_allows(&in, 1, 700000 - 2048 - 100));
    in.mm_total_vm = 1UL << 40;
    EXPECT_TRUE(overcommit_allows(&in, 1, 700000 - 2048 - 32768 - 1));
    EXPECT_FALSE(overcommit_allows(&in, 1, 700000 - 2048 - 32768));
    // a negative counter reads as 0
    EXPECT_TRUE(overcommit_allows(&in, 1, -5));
    // kbytes replaces the ratio
    in.overcommit_kbytes = 400000;
    EXPECT_EQ(overcommit_limit(&in), 100000UL + 200000UL);
    // huge-page pool pages are not committable
    in.overcommit_kbytes = 0;
    in.hugetlb_pages = 200000;
    EXPECT_EQ(overcommit_limit(&in), 400000UL + 200000UL);
}

TEST(Overcommit, Batch)
{
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_GUESS, 1000, 4), 62); // a quarter of each CPU's share
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_NEVER, 1000000, 4), 976);
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_NEVER, 1000, 4), 32);
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_GUESS, 1000, 0), 32);
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_GUESS, 1UL << 45, 1), 0x7fffffffL);
    EXPECT_EQ(overcommit_batch(OVERCOMMIT_GUESS, 0, 64), 128);
}
