// Host tests of supplementary group lists: sorting in unsigned order,
// duplicates kept, binary search.
#include <ovrel/cred.h>
#include <host/support.h>
#include <algorithm>
#include <random>

namespace {
// Stores the ids in the order given, without sorting, so a caller must run groups_sort before
// searching. The caller also has to release the list with put_group_info.
group_info *make_groups(std::initializer_list<u32> ids)
{
    group_info *gi = groups_alloc((int)ids.size());
    int i = 0;
    for (u32 id : ids)
        gi->gid[i++] = KGIDT_INIT(id);
    return gi;
}
} // namespace

TEST(Groups, SortsUnsignedAndKeepsDuplicates)
{
    // The two ids from 0x80000000 up would be negative as signed 32-bit numbers and sort ahead of
    // 0, so their place at the end proves the unsigned order.
    group_info *gi = make_groups({4000000000U, 5, 100, 5, 0, 0x80000000U});
    groups_sort(gi);
    std::vector<u32> got;
    for (int i = 0; i < gi->ngroups; i++)
        got.push_back(__kgid_val(gi->gid[i]));
    EXPECT_EQ(got, (std::vector<u32>{0, 5, 5, 100, 0x80000000U, 4000000000U}));
    for (u32 id : {0U, 5U, 100U, 0x80000000U, 4000000000U})
        EXPECT_TRUE(groups_search(gi, KGIDT_INIT(id))) << id;
    // Mostly near misses, such as 99 and 101 around 100, plus the largest 32-bit value, beyond the
    // last entry.
    for (u32 id : {1U, 99U, 101U, 0x7fffffffU, 4294967295U})
        EXPECT_FALSE(groups_search(gi, KGIDT_INIT(id))) << id;
    put_group_info(gi);
}

TEST(Groups, EmptyAndNullListsHoldNothing)
{
    // An empty list is a real object, not null, and needs its release too.
    group_info *gi = groups_alloc(0);
    ASSERT_NE(gi, nullptr);
    EXPECT_FALSE(groups_search(gi, KGIDT_INIT(0)));
    EXPECT_FALSE(groups_search(nullptr, KGIDT_INIT(0)));
    put_group_info(gi);
    EXPECT_EQ(groups_alloc(-1), nullptr);
}

TEST(Groups, LargeListSearchMatchesLinearScan)
{
    const int n = 65536;
    group_info *gi = groups_alloc(n);
    ASSERT_NE(gi, nullptr);
    // The fixed seed gives the same ids on every run, so a failing probe can be repeated.
    std::mt19937 rng(7);
    std::vector<u32> ids(n);
    for (int i = 0; i < n; i++)
        gi->gid[i] = KGIDT_INIT(ids[i] = rng() % 200000);
    groups_sort(gi);
    std::stable_sort(ids.begin(), ids.end());
    // The step of 37 spreads about 5,400 probes over the whole id range, hitting both present and
    // absent ids.
    for (u32 probe = 0; probe < 200000; probe += 37)
        ASSERT_EQ(groups_search(gi, KGIDT_INIT(probe)), std::binary_search(ids.begin(), ids.end(), probe)) << probe;
    put_group_info(gi);
}
