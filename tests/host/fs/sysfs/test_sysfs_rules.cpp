// The show-buffer rules of sysfs attribute files: the count a show result
// stands for, reads at a position, bounds of binary attributes, and the
// show-buffer formatters.
#include "../../../../fs/sysfs/sysfs_rules.h"
#include <ovrel/errno.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

TEST(SysfsRules, ShowCount)
{
    struct { ssize_t in, out; bool bad; } cases[] = {
        {0, 0, false}, {10, 10, false}, {4095, 4095, false},
        {4096, 4095, true}, {100000, 4095, true}, {-EIO, -EIO, false},
    };
    for (auto &c : cases) {
        bool bad = !c.bad;
        EXPECT_EQ(sysfs_show_count(c.in, &bad), c.out) << c.in;
        EXPECT_EQ(bad, c.bad) << c.in;
    }
}

TEST(SysfsRules, ShowWindowReadsInSmallChunks)
{
    const std::string text = "0123456789abcdef\n";
    std::string got;
    for (loff_t pos = 0;;) {
        char buf[64];
        memcpy(buf, text.data(), text.size()); // show runs again for every read
        ssize_t n = sysfs_show_window(buf, (ssize_t)text.size(), pos, 5);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        EXPECT_LE(n, 5);
        got.append(buf, (size_t)n);
        pos += n;
    }
    EXPECT_EQ(got, text);
    char buf[8] = "abc";
    EXPECT_EQ(sysfs_show_window(buf, 3, 3, 10), 0);
    EXPECT_EQ(sysfs_show_window(buf, 3, 7, 10), 0);
}

TEST(SysfsRules, BinaryBounds)
{
    struct { loff_t size, pos; size_t count; bool write; int ret; size_t left; } cases[] = {
        {100, 90, 50, false, 1, 10},    // cut at the end
        {100, 100, 50, false, 0, 50},   // at the end: nothing to read
        {100, 150, 1, false, 0, 1},
        {100, 100, 5, true, -EFBIG, 5}, // a write at the end is too big
        {100, 99, 5, true, 1, 1},
        {0, 1 << 20, 50, false, 1, 50}, // size 0: unbounded
        {0, 1 << 20, 50, true, 1, 50},
        {100, 0, 0, false, 0, 0},       // empty requests do nothing
        {100, 0, 0, true, 0, 0},
        {0, 0, 0, true, 0, 0},
    };
    for (auto &c : cases) {
        size_t count = c.count;
        EXPECT_EQ(sysfs_bin_bound(c.size, c.pos, &count, c.write), c.ret)
            << c.size << " " << c.pos << " " << c.count << " " << c.write;
        EXPECT_EQ(count, c.left) << c.size << " " << c.pos << " " << c.count;
    }
}

struct alignas(4096) show_page {
    char b[4096 * 2];
};

TEST(SysfsRules, EmitFillsOnlyAShowBuffer)
{
    static show_page page;
    memset(page.b, 'x', sizeof(page.b));
    EXPECT_EQ(sysfs_emit(page.b, "%d %s\n", 42, "on"), 6);
    EXPECT_STREQ(page.b, "42 on\n");
    EXPECT_EQ(sysfs_emit_at(page.b, 6, "more%c", '!'), 5);
    EXPECT_STREQ(page.b, "42 on\nmore!");

    // at most 4095 characters and the terminator, never past the page
    std::string big(5000, 'y');
    EXPECT_EQ(sysfs_emit(page.b, "%s", big.c_str()), 4095);
    EXPECT_EQ(page.b[4095], '\0');
    EXPECT_EQ(page.b[4096], 'x');
    EXPECT_EQ(sysfs_emit_at(page.b, 4090, "%s", big.c_str()), 5);
    EXPECT_EQ(page.b[4096], 'x');

    // not a show buffer, or a position outside it: nothing written
    EXPECT_EQ(sysfs_emit(page.b + 1, "z"), 0);
    EXPECT_EQ(page.b[1], 'y');
    EXPECT_EQ(sysfs_emit(nullptr, "z"), 0);
    EXPECT_EQ(sysfs_emit_at(page.b, 4096, "z"), 0);
    EXPECT_EQ(sysfs_emit_at(page.b, -1, "z"), 0);
    EXPECT_EQ(sysfs_emit_at(page.b + 8, 0, "z"), 0);
    EXPECT_EQ(page.b[8], 'y');
}

} // namespace
