// Formatted scanning: the kernel's rules case by case, and the host C
// library's sscanf as an oracle over generated inputs wherever both follow
// the same rules (no signs, no "%*", no saturation, no input that ends in
// white space).
#include <ovrel/sprintf.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

TEST(Sscanf, Basics)
{
    int a = 0, b = 0, n = -1;
    char s[16] = {}, c = 0, t1[8] = {}, t2[8] = {}, t3[8] = {};
    unsigned u = 7;

    EXPECT_EQ(sscanf("12 abc", "%d %s", &a, s), 2);
    EXPECT_EQ(a, 12);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(sscanf("12abc", "%d%c", &a, &c), 2);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(sscanf("x", "%d", &a), 0);
    EXPECT_EQ(sscanf("", "%d", &a), 0); // no special value for empty input

    EXPECT_EQ(sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", t1, t2, t3), 3);
    EXPECT_STREQ(t1, "00");
    EXPECT_STREQ(t2, "0a");
    EXPECT_STREQ(t3, "95");
    EXPECT_EQ(sscanf("7 abc", "%d %[abc]", &a, t1), 1); // a set needs a width
    EXPECT_EQ(sscanf("7 abc", "%d %4[", &a, t1), 1);    // no closing ']'
    EXPECT_EQ(sscanf("7 abc", "%d %4[]", &a, t1), 1);   // empty set
    EXPECT_EQ(sscanf("7 xbc", "%d %4[abc]", &a, t1), 1); // first character outside
    EXPECT_EQ(sscanf("bcaxa", "%4[abc]", t1), 1);
    EXPECT_STREQ(t1, "bca");

    u = 7;
    EXPECT_EQ(sscanf("-5", "%u", &u), 0); // '-' only for signed conversions
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(sscanf("-5", "%d", &a), 1);
    EXPECT_EQ(a, -5);
    EXPECT_EQ(sscanf("-5", "%1d", &a), 0);
    EXPECT_EQ(sscanf("-123", "%3d", &a), 1); // the sign counts against the width
    EXPECT_EQ(a, -12);

    EXPECT_EQ(sscanf("abc", "%n", &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sscanf("12 34", "%d %n%d", &a, &n, &b), 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(sscanf("123456", "%3d%d", &a, &b), 2);
    EXPECT_EQ(a, 123);
    EXPECT_EQ(b, 456);
    EXPECT_EQ(sscanf("5%6", "%d%%%d", &a, &b), 2);
    EXPECT_EQ(sscanf("5x6", "%d%%%d", &a, &b), 1);
    EXPECT_EQ(sscanf("5 6", "%d %q", &a, &b), 1); // unknown conversion
    EXPECT_EQ(sscanf("5 6", "%0d", &a), 0);       // a zero width stops
}

TEST(Sscanf, BasesAndQualifiers)
{
    int i = 0;
    unsigned x = 0;
    unsigned char hhu = 0;
    signed char hhd = 0;
    short h = 0;
    unsigned short hu = 0;
    long l = 0;
    long long ll = 0;
    unsigned long long llu = 0;
    size_t z = 0;

    EXPECT_EQ(sscanf("0x1f", "%i", &i), 1);
    EXPECT_EQ(i, 31);
    EXPECT_EQ(sscanf("017", "%i", &i), 1);
    EXPECT_EQ(i, 15);
    EXPECT_EQ(sscanf("-0x10", "%i", &i), 1);
    EXPECT_EQ(i, -16);
    EXPECT_EQ(sscanf("ff", "%x", &x), 1);
    EXPECT_EQ(x, 255u);
    EXPECT_EQ(sscanf("0xff", "%x", &x), 1);
    EXPECT_EQ(x, 255u);
    EXPECT_EQ(sscanf("ff", "%i", &i), 0); // 'i' starts with a decimal digit only
    EXPECT_EQ(sscanf("89", "%o", &x), 0);
    EXPECT_EQ(sscanf("777", "%o", &x), 1);
    EXPECT_EQ(x, 0777u);

    EXPECT_EQ(sscanf("300", "%hhu", &hhu), 1);
    EXPECT_EQ(hhu, 44);
    EXPECT_EQ(sscanf("-129", "%hhd", &hhd), 1);
    EXPECT_EQ(hhd, 127);
    EXPECT_EQ(sscanf("70000 -2", "%hu %hd", &hu, &h), 2);
    EXPECT_EQ(hu, 70000 & 0xffff);
    EXPECT_EQ(h, -2);
    EXPECT_EQ(sscanf("-9000000000 18446744073709551615", "%ld %llu", &l, &llu), 2);
    EXPECT_EQ(l, -9000000000L);
    EXPECT_EQ(llu, ~0ULL);
    EXPECT_EQ(sscanf("123456789012 7", "%Ld %zu", &ll, &z), 2);
    EXPECT_EQ(ll, 123456789012LL);
    EXPECT_EQ(z, 7u);
    // overflow wraps silently
    EXPECT_EQ(sscanf("18446744073709551617", "%llu", &llu), 1);
    EXPECT_EQ(llu, 1u);
    EXPECT_EQ(sscanf("-9223372036854775808", "%lld", &ll), 1);
    EXPECT_EQ(ll, LLONG_MIN);
}

TEST(Sscanf, SkipAndCharacters)
{
    int a = 0, b = 0;
    char c[4] = {'-', '-', '-', '-'};
    char s[16];

    // "%*" skips an input word, not just a number
    EXPECT_EQ(sscanf("12abc 34", "%*d %d", &a), 1);
    EXPECT_EQ(a, 34);
    EXPECT_EQ(sscanf("", "%*d %d", &a), 0);
    EXPECT_EQ(sscanf("ab cd", "%*[a-z] %s", s), 0); // "%*[" is not supported
    EXPECT_EQ(sscanf("1 2 3", "%d %*u %d", &a, &b), 2);
    EXPECT_EQ(b, 3);

    // "%c" copies without a terminator and stops where the input does
    EXPECT_EQ(sscanf("xy", "%3c", c), 1);
    EXPECT_EQ(std::string(c, 4), "xy--");
    EXPECT_EQ(sscanf("  z", "%c", c), 1);
    EXPECT_EQ(c[0], ' ');
    // "%s" takes a width and skips leading blanks
    EXPECT_EQ(sscanf("  abcdefgh", "%3s%s", s, s + 4), 2);
    EXPECT_STREQ(s, "abc");
    EXPECT_STREQ(s + 4, "defgh");
    // blanks in the format match none or many, including the no-break space
    EXPECT_EQ(sscanf("1,\t\n2", "%d , %d", &a, &b), 2);
    EXPECT_EQ(sscanf("1\xa0" "2", "%d %d", &a, &b), 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(sscanf("1,2", "%d;%d", &a, &b), 1);
}

// ---- the host C library as an oracle -----------------------------------------

// Each stores into at most six arguments, none wider than 64 bytes.
const char *const oracle_formats[] = {
    "%d",
    "%d %d",
    "%d:%d",
    "%u:%u%c",
    "%u:%u:%u:%c",
    "%x%o",
    "%i %i",
    "%2d%3u%d",
    "%lld,%llx",
    "%s %d",
    "%4s%s",
    "%3c%d",
    "%c%c %c",
    "%5[abc]%d",
    "%3[^:]:%3[^:]:%u",
    "%6[^ ,.]%n,%d",
    "a%db%xc",
    " %d . %s",
    "%2x%2x%2x",
    "%hhu %hu",
};

// Runs one scanner over the input with every slot pre-filled; answers the
// result and the slot bytes.
template <typename F> std::pair<int, std::string> run_scan(F scan, const char *fmt, const char *in)
{
    static constexpr size_t SLOT = 64;
    unsigned char slots[6][SLOT];
    void *p[6];
    memset(slots, 0x5a, sizeof(slots));
    for (int i = 0; i < 6; i++)
        p[i] = slots[i];
    int r = scan(in, fmt, p[0], p[1], p[2], p[3], p[4], p[5]);
    return {r < 0 ? 0 : r, std::string((const char *)slots, sizeof(slots))};
}

int kernel_scan(const char *in, const char *fmt, void *a, void *b, void *c, void *d, void *e, void *g)
{
    return sscanf(in, fmt, a, b, c, d, e, g);
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
int host_scan(const char *in, const char *fmt, void *a, void *b, void *c, void *d, void *e, void *g)
{
    return host_sscanf(in, fmt, a, b, c, d, e, g);
}
#pragma clang diagnostic pop

std::string describe(const unsigned char *b, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        host_snprintf(t, sizeof(t), "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST(Sscanf, AgreesWithHostScanner)
{
    // digits, a few hex letters, other letters, blanks and punctuation; no
    // signs and no 'x' (prefix rules on empty digit runs differ)
    static const char alphabet[] = "0123456789012345abcdefgqz :,.%\t";
    std::mt19937 rng(20261217);
    int compared = 0, converted = 0;

    for (const char *f : oracle_formats) {
        for (int iter = 0; iter < 2000; iter++) {
            std::string in;
            size_t len = rng() % 14;
            for (size_t i = 0; i < len; i++)
                in += alphabet[rng() % (sizeof(alphabet) - 1)];
            // a "%s" over nothing but blanks counts for the kernel only
            while (!in.empty() && (in.back() == ' ' || in.back() == '\t'))
                in.pop_back();
            auto mine = run_scan(kernel_scan, f, in.c_str());
            auto theirs = run_scan(host_scan, f, in.c_str());
            ASSERT_EQ(mine.first, theirs.first) << f << " on '" << in << "'";
            // every slot, also those neither should have touched
            for (int k = 0; k < 6; k++) {
                const unsigned char *a = (const unsigned char *)mine.second.data() + 64 * k;
                const unsigned char *b = (const unsigned char *)theirs.second.data() + 64 * k;
                if (memcmp(a, b, 64))
                    FAIL() << f << " on '" << in << "' slot " << k << ": kernel " << describe(a, 64)
                           << " host " << describe(b, 64);
            }
            compared++;
            converted += mine.first;
        }
    }
    EXPECT_GT(converted, compared / 2); // the generator reaches past the first conversion
}

} // namespace
