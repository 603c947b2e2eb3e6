// Integer parsing: strict, from-user and lenient families.
#include <ovrel/kstrtox.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <host/uaccess.h>

// Checks number and boolean parsing at the edges of each family. The strict parsers take the whole
// string or return an error, the from-user ones copy a bounded piece first, and the lenient ones
// stop at the first character that does not fit and report where. In this table one trailing
// newline is accepted and two are not. Base 0 picks the base from the prefix, so "010" is octal 8
// and "08" fails.
TEST(Kstrtox, UintTable)
{
    struct { const char *s; unsigned base; int ret; unsigned val; } cases[] = {
        {"42\n", 10, 0, 42},       {"42\n\n", 10, -EINVAL, 0}, {"", 10, -EINVAL, 0},
        {"+42", 10, 0, 42},        {"-1", 10, -EINVAL, 0},     {" 42", 10, -EINVAL, 0},
        {"0x1A", 0, 0, 26},        {"0X", 0, -EINVAL, 0},      {"010", 0, 0, 8},
        {"08", 0, -EINVAL, 0},     {"0xff", 16, 0, 255},       {"ff", 16, 0, 255},
        {"4294967295", 10, 0, 0xffffffffu}, {"4294967296", 10, -ERANGE, 0},
        {"+", 10, -EINVAL, 0},     {"0x", 16, -EINVAL, 0},     {"12a", 10, -EINVAL, 0},
    };
    for (auto &c : cases) {
        // No case yields 777, so an untouched output can be told from a stored 0.
        unsigned v = 777;
        EXPECT_EQ(kstrtouint(c.s, c.base, &v), c.ret) << c.s;
        EXPECT_EQ(v, c.ret ? 777u : c.val) << c.s; // output untouched on failure
    }
}

TEST(Kstrtox, SixtyFourBitLimits)
{
    unsigned long long u;
    long long s;
    EXPECT_EQ(kstrtoull("18446744073709551615", 10, &u), 0);
    EXPECT_EQ(u, ~0ULL);
    EXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
    EXPECT_EQ(kstrtoull("ffffffffffffffff", 16, &u), 0);
    // Sixteen zeros after the 1 make 2^64, one more than the type can hold.
    EXPECT_EQ(kstrtoull("10000000000000000", 16, &u), -ERANGE);
    // The negative side reaches one further: a magnitude of 2^63 is accepted with a minus here and
    // refused without it below.
    EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &s), 0);
    EXPECT_EQ(s, LLONG_MIN);
    EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &s), -ERANGE);
    EXPECT_EQ(kstrtoll("9223372036854775808", 10, &s), -ERANGE);
    EXPECT_EQ(kstrtoll("9223372036854775807", 10, &s), 0);
    EXPECT_EQ(kstrtoll("-+1", 10, &s), -EINVAL);
    EXPECT_EQ(kstrtoll("-0", 10, &s), 0);
    EXPECT_EQ(s, 0);
}

TEST(Kstrtox, NarrowTypes)
{
    u8 u8v;
    s8 s8v;
    u16 u16v;
    s16 s16v;
    int iv;
    // Values beyond a narrow type are refused and not truncated; 256 does not turn into 0.
    EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
    EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
    EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    EXPECT_EQ(s8v, -128);
    EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
    EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
    EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
    EXPECT_EQ(kstrtoint("-2147483648", 10, &iv), 0);
    EXPECT_EQ(iv, INT_MIN);
    EXPECT_EQ(kstrtoint("2147483648", 10, &iv), -ERANGE);
}

TEST(Kstrtox, Bool)
{
    // The leading letters decide: "Of" is enough for off, while a lone "o" could be either word
    // and is refused.
    struct { const char *s; int ret; bool val; } cases[] = {
        {"on", 0, true}, {"off", 0, false}, {"o", -EINVAL, false}, {"yes", 0, true},
        {"2", -EINVAL, false}, {"N", 0, false}, {"1", 0, true}, {"Of", 0, false}, {"", -EINVAL, false},
    };
    for (auto &c : cases) {
        // Starts as the opposite of the expected value, so a parser that stores nothing is
        // noticed.
        bool b = !c.val;
        EXPECT_EQ(kstrtobool(c.s, &b), c.ret) << c.s;
        if (!c.ret)
            EXPECT_EQ(b, c.val) << c.s;
    }
    bool b;
    EXPECT_EQ(kstrtobool(nullptr, &b), -EINVAL);
}

TEST(Kstrtox, FromUserCopiesABoundedPiece)
{
    host_user_buffer ub(100);
    // 34 bytes are read: "1" then 33 spaces would be rejected; digits beyond
    // the limit are simply not seen
    memset(ub.data, '0', 100);
    ub.data[33] = '7';
    ub.data[34] = 'x'; // past the 34-byte limit: never seen
    int v;
    // The 34 bytes are 33 zeros and the 7, so the result is 7. Had the x been copied, the parse
    // would fail.
    EXPECT_EQ(kstrtoint_from_user(ub.data, 100, 10, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(host_user_bytes_accessed() >= 34, true);

    memcpy(ub.data, "123\n", 4);
    unsigned long long u;
    EXPECT_EQ(kstrtoull_from_user(ub.data, 4, 0, &u), 0);
    EXPECT_EQ(u, 123u);
    bool b;
    memcpy(ub.data, "on", 2);
    // The buffer still holds "3", a newline and zeros after "on"; they do not affect the result.
    EXPECT_EQ(kstrtobool_from_user(ub.data, 100, &b), 0);
    EXPECT_TRUE(b);
    char kernel_buf[8] = "5";
    // An array outside a host_user_buffer counts as kernel memory, so the copy fails.
    EXPECT_EQ(kstrtoint_from_user(kernel_buf, 1, 10, &v), -EFAULT);
}

TEST(Kstrtox, Lenient)
{
    char *end;
    const char *s = "123abc";
    EXPECT_EQ(simple_strtoul(s, &end, 10), 123u);
    EXPECT_EQ(end, s + 3);
    const char *h = "0x10";
    // A limit of 2 leaves just the prefix, which is consumed and gives 0; one more character
    // brings in the digit 1.
    EXPECT_EQ(simple_strntoull(h, 2, &end, 0), 0u);
    EXPECT_EQ(end, h + 2);
    EXPECT_EQ(simple_strntoull(h, 3, &end, 0), 1u);
    EXPECT_EQ(simple_strtol("-0x10", &end, 0), -16);
    EXPECT_EQ(simple_strtoll("-9223372036854775808", &end, 10), LLONG_MIN);
    // wraps instead of failing
    EXPECT_EQ(simple_strtoull("18446744073709551617", &end, 10), 1u);
    // The unsigned parser takes no sign, so it stops at the plus with no digits read.
    EXPECT_EQ(simple_strtoul("+5", &end, 10), 0u);
    EXPECT_EQ(simple_strtoul("xyz", nullptr, 10), 0u);
}

TEST(Kstrtox, ParseIntArrayUser)
{
    host_user_buffer ub(64);
    strcpy(ub.data, "1,3-6,10");
    int *arr = nullptr;
    ASSERT_EQ(parse_int_array_user(ub.data, strlen(ub.data), &arr), 0);
    // The first element holds the count, 6 here, and the values start at arr[1]. The parser
    // allocates the array and the caller frees it.
    std::vector<int> got(arr + 1, arr + 1 + arr[0]);
    EXPECT_EQ(got, (std::vector<int>{1, 3, 4, 5, 6, 10}));
    kfree(arr);
    strcpy(ub.data, "x");
    EXPECT_EQ(parse_int_array_user(ub.data, 1, &arr), -ENOENT);
    char kbuf[4] = "1";
    EXPECT_EQ(parse_int_array_user(kbuf, 1, &arr), -EFAULT);
}
