// Binary printf: the packed layout, bounds of the array, and packing then
// rendering giving what the one-step formatter gives.
#include <ovrel/sprintf.h>
#include <ovrel/err.h>
#include <host/support.h>
#include <host/text.h>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(BinPrintf, Layout)
{
    u32 bin[8];
    memset(bin, 0xee, sizeof(bin));
    EXPECT_EQ(bprintf(bin, 8, "%d %s %llx", 1, "ab", 0x200000002ULL), 4);
    EXPECT_EQ(bin[0], 1u);
    EXPECT_EQ(memcmp(&bin[1], "ab", 3), 0);
    EXPECT_EQ(bin[2], 2u); // low half first
    EXPECT_EQ(bin[3], 2u);

    // 1-byte values unaligned, 2-byte at 2, 4-byte at 4, 8-byte at 4
    memset(bin, 0, sizeof(bin));
    EXPECT_EQ(bprintf(bin, 8, "%c%hd%c%d%c%ld", 'a', (short)0x1234, 'b', 0x55667788, 'c',
                      0x1122334455667788L),
              6);
    const u8 *b = (const u8 *)bin;
    EXPECT_EQ(b[0], 'a');
    EXPECT_EQ(b[2] | b[3] << 8, 0x1234);
    EXPECT_EQ(b[4], 'b');
    EXPECT_EQ(bin[2], 0x55667788u);
    EXPECT_EQ(b[12], 'c');
    EXPECT_EQ(bin[4], 0x55667788u); // 8-byte values at 4-byte boundaries
    EXPECT_EQ(bin[5], 0x11223344u);

    // null and low pointers travel as their markers
    EXPECT_EQ(bprintf(bin, 8, "%s%s", (char *)nullptr, (char *)16), 4);
    EXPECT_STREQ((const char *)bin, "(null)");
    EXPECT_STREQ((const char *)bin + 7, "(efault)");
}

TEST(BinPrintf, ArrayBounds)
{
    u32 bin[3] = {0, 0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(bprintf(bin, 1, "%d%d", 5, 6), 2);
    EXPECT_EQ(bin[0], 5u);
    EXPECT_EQ(bin[1], 0xdeadbeefu);

    // every smaller size: the same answer and nothing written past the end
    const char *fmt = "%c%s%llu%pI4%hd%s";
    const u8 ip[4] = {192, 168, 0, 1};
    u32 full[32];
    int need = bprintf(full, 32, fmt, 'x', "hello", 99ULL, ip, (short)-3, "tail");
    ASSERT_GT(need, 0);
    ASSERT_LT(need, 32);
    for (int size = 0; size <= need; size++) {
        u32 part[32];
        memset(part, 0xa5, sizeof(part));
        EXPECT_EQ(bprintf(part, size, fmt, 'x', "hello", 99ULL, ip, (short)-3, "tail"), need);
        for (int i = size; i < 32; i++)
            ASSERT_EQ(part[i], 0xa5a5a5a5u) << "size " << size << " word " << i;
    }
    EXPECT_EQ(bprintf(nullptr, 0, fmt, 'x', "hello", 99ULL, ip, (short)-3, "tail"), need);
    // (an invalid conversion stops packing; not checked here, since the
    // decoder's one-time warning belongs to the formatter's own tests)
}

// Packs, renders, and compares with the one-step formatter at every output
// size that matters.
template <typename... A> void round_trip(const char *fmt, A... args)
{
    u32 bin[64];
    char mine[256], ref[256];
    int need = bprintf(bin, 64, fmt, args...);
    ASSERT_LE(need, 64) << fmt;
    int want = snprintf(ref, sizeof(ref), fmt, args...);
    int got = bstr_printf(mine, sizeof(mine), fmt, bin);
    EXPECT_EQ(got, want) << fmt;
    EXPECT_STREQ(mine, ref) << fmt;
    for (int size : {0, 1, 2, want / 3, want / 2, want}) {
        char cut[256], cut_ref[256];
        memset(cut, 'X', sizeof(cut));
        memset(cut_ref, 'X', sizeof(cut_ref));
        EXPECT_EQ(bstr_printf(cut, size, fmt, bin), want) << fmt << " size " << size;
        snprintf(cut_ref, size, fmt, args...);
        EXPECT_EQ(memcmp(cut, cut_ref, sizeof(cut)), 0) << fmt << " size " << size;
    }
}

TEST(BinPrintf, RendersLikeTheFormatter)
{
    static const u8 mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const u8 ip[4] = {10, 0, 0, 1};
    static const u8 bytes[3] = {1, 2, 0xab};
    void *p = (void *)0xffff000012345678UL;

    round_trip("plain text only");
    round_trip("%c|%5c|%-3c|", 'a', 'b', 'c');
    round_trip("%hhd %hhu %hd %hu", -5, 200, -300, 65000);
    round_trip("%d %i %u %x %#X %o %#o", -1, 42, 3000000000u, 0xbeef, 0xbeef, 8, 0);
    round_trip("%ld %lu %lld %llu %zu %zd %td", -1L, ~0UL, LLONG_MIN, ~0ULL, (size_t)7,
               (ssize_t)-7, (ptrdiff_t)-9);
    round_trip("%*d|%-*d|%.*d|%*.*x|%0*d", 5, 42, 4, 7, 3, 9, 8, 4, 0xab, -6, 3);
    round_trip("%s|%10s|%-4.2s|%.*s", "abc", "x", "hello", 2, "wxyz");
    round_trip("%s %s", (char *)nullptr, "after");
    round_trip("%%|%d%%", 5);
    round_trip("%c%lld%c%hd%s%llx", 'q', -1234567890123LL, 'r', (short)-2, "str", 0xfeedULL);
    round_trip("%px %p %pK|", p, p, p);
    round_trip("%pS %ps %d", (void *)0x1000, (void *)0x1000, 1);
    round_trip("%pe %pe", ERR_PTR(-12), ERR_PTR(-41));
    round_trip("%pI4 %pM %*ph %d", ip, mac, 3, bytes, 77);
    round_trip("[%20pI4] [%-16pM] %s", ip, mac, "end");
    round_trip("%pI4xyz %d", ip, 3); // the alphanumeric suffix is skipped
}

TEST(BinPrintf, WhenPointersAreRead)
{
    u8 ip[4] = {10, 0, 0, 1};
    u32 bin[16];
    char out[64];

    // what a pointer points to is captured at packing time ...
    bprintf(bin, 16, "%pI4 %d", ip, 7);
    ip[3] = 99;
    bstr_printf(out, sizeof(out), "%pI4 %d", bin);
    EXPECT_STREQ(out, "10.0.0.1 7");

    // ... while a symbol is looked up at rendering time, from the value
    EXPECT_EQ(bprintf(bin, 16, "%pS", (void *)0x1000), 2);
    EXPECT_EQ(bin[0], 0x1000u);
    EXPECT_EQ(bin[1], 0u);
    bstr_printf(out, sizeof(out), "%pS", bin);
    EXPECT_STREQ(out, "sym_1000+0x0/0x10");
}

TEST(BinPrintf, FullOutputKeepsLaterValuesInPlace)
{
    static const u8 ip[4] = {127, 0, 0, 1};
    u32 bin[16];
    char out[4];
    const char *fmt = "%pI4 %d %s %llu";

    bprintf(bin, 16, fmt, ip, 12345, "later", 6789ULL);
    char ref[64];
    int want = snprintf(ref, sizeof(ref), fmt, ip, 12345, "later", 6789ULL);
    // the output fills inside the pre-rendered address: the values after it
    // must still be read from their own places
    EXPECT_EQ(bstr_printf(out, sizeof(out), fmt, bin), want);
    EXPECT_STREQ(out, "127");
    EXPECT_EQ(bstr_printf(nullptr, 0, fmt, bin), want);

    int before = host_warnings();
    EXPECT_EQ(bstr_printf(out, (size_t)INT_MAX + 1, fmt, bin), 0);
    EXPECT_EQ(host_warnings() - before, 1);
}

} // namespace
