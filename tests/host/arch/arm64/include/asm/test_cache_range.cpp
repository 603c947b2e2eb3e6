// Which lines the cache-maintenance routines touch, and how.
#include <gtest/gtest.h>
#include <asm/cache_range.h>
#include <utility>
#include <vector>

namespace {

using ops = std::vector<std::pair<unsigned long, bool>>;

ops inval(unsigned long start, unsigned long end)
{
    ops v;
    dcache_inval_lines(start, end, 64, [&](unsigned long a, bool clean) { v.push_back({a, clean}); });
    return v;
}

TEST(CacheRangeTest, InvalidateCleansPartialLinesOnly)
{
    // partial lines at both ends keep their neighbours' data
    EXPECT_EQ(inval(0x1008, 0x10f8),
              (ops{{0x10c0, true}, {0x1000, true}, {0x1040, false}, {0x1080, false}}));
    EXPECT_EQ(inval(0x1000, 0x1100),
              (ops{{0x1000, false}, {0x1040, false}, {0x1080, false}, {0x10c0, false}}));
    // both ends inside one line: that line is cleaned (twice is harmless)
    EXPECT_EQ(inval(0x1010, 0x1020), (ops{{0x1000, true}, {0x1000, true}}));
}

TEST(CacheRangeTest, OtherOperationsTouchEveryLine)
{
    std::vector<unsigned long> v;
    cache_range_lines(0x1008, 0x1081, 64, [&](unsigned long a) { v.push_back(a); });
    EXPECT_EQ(v, (std::vector<unsigned long>{0x1000, 0x1040, 0x1080}));
}

} // namespace
