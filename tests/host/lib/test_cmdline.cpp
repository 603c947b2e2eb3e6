// Option-string helpers and argument splitting.
#include <ovrel/cmdline.h>
#include <ovrel/slab.h>
#include <host/support.h>

// Checks the helpers that take a boot command line apart: numbers and ranges, sizes with suffixes,
// name=value arguments, comma lists and splitting into words. Most of them report how far they
// read, through a moved pointer or a returned one, and the tests check that position along with
// the value.
TEST(Cmdline, GetOption)
{
    char buf[] = "-5,x";
    char *s = buf;
    int v = 0;
    // A result of 2 means that a comma followed and was consumed, which puts s on the x.
    EXPECT_EQ(get_option(&s, &v), 2);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(s, buf + 3);

    char comma[] = ",5";
    s = comma;
    EXPECT_EQ(get_option(&s, &v), 0);
    EXPECT_EQ(s, comma);

    char range[] = "3-6";
    s = range;
    // A null value pointer is allowed. The result 3 announces a range, and s stays on the hyphen
    // for the caller to read on.
    EXPECT_EQ(get_option(&s, nullptr), 3);
    EXPECT_EQ(*s, '-');
    char one[] = "0x10 rest";
    s = one;
    EXPECT_EQ(get_option(&s, &v), 1);
    EXPECT_EQ(v, 16);
    s = nullptr;
    EXPECT_EQ(get_option(&s, &v), 0);
}

TEST(Cmdline, GetOptions)
{
    int ints[10];
    get_options("1,3-6,10", 10, ints);
    // Slot 0 holds the count: 1, the four numbers of 3-6, and 10 make 6.
    EXPECT_EQ(std::vector<int>(ints, ints + 7), (std::vector<int>{6, 1, 3, 4, 5, 6, 10}));
    get_options("4-2", 10, ints);
    EXPECT_EQ(ints[0], 0);
    int count;
    // With a size of 0 the numbers are counted and not stored, so a single int is enough.
    get_options("1,3-6,10", 0, &count);
    EXPECT_EQ(count, 6);
    // a range wider than the slots given reports only what was stored
    int few[3];
    get_options("1-100", 3, few);
    EXPECT_EQ(few[0], 2);
    EXPECT_EQ(few[1], 1);
    EXPECT_EQ(few[2], 2);
    get_options("1-100", 0, &count);
    EXPECT_EQ(count, 100);
    const char *rest = get_options("7,8 tail", 10, ints);
    EXPECT_STREQ(rest, " tail");
    EXPECT_EQ(ints[0], 2);
}

TEST(Cmdline, Memparse)
{
    char *end;
    EXPECT_EQ(memparse("1g", &end), 1ULL << 30);
    const char *s = "16KB";
    EXPECT_EQ(memparse(s, &end), 16384u);
    // The K is consumed as the suffix and the B is left over.
    EXPECT_EQ(end, s + 3);
    EXPECT_EQ(memparse("2E", nullptr), 2ULL << 60);
    EXPECT_EQ(memparse("0x10M", nullptr), 16ULL << 20);
    EXPECT_EQ(memparse("5x", &end), 5u);
    EXPECT_EQ(*end, 'x');
}

TEST(Cmdline, NextArg)
{
    char buf[] = "name=\"a b\" \"quoted arg\"  plain=1 last";
    char *param, *val;
    char *next = next_arg(buf, &param, &val);
    EXPECT_STREQ(param, "name");
    EXPECT_STREQ(val, "a b");
    next = next_arg(next, &param, &val);
    EXPECT_STREQ(param, "quoted arg");
    EXPECT_EQ(val, nullptr);
    next = next_arg(next, &param, &val);
    EXPECT_STREQ(param, "plain");
    EXPECT_STREQ(val, "1");
    next = next_arg(next, &param, &val);
    EXPECT_STREQ(param, "last");
    EXPECT_EQ(val, nullptr);
    // At the end the returned pointer is at an empty string, not null.
    EXPECT_EQ(*next, '\0');

    // Quotes around the whole argument are dropped, and the equals sign inside still splits it.
    char q[] = "\"foo=bar baz\" x";
    next = next_arg(q, &param, &val);
    EXPECT_STREQ(param, "foo");
    EXPECT_STREQ(val, "bar baz");
    EXPECT_STREQ(next, "x");
}

TEST(Cmdline, ParseOptionStr)
{
    // Whole list items must match: b is a mere prefix of bc.
    EXPECT_FALSE(parse_option_str("a,bc,d", "b"));
    EXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
    EXPECT_TRUE(parse_option_str("a,bc,d", "d"));
    EXPECT_FALSE(parse_option_str("", "a"));
}

TEST(ArgvSplit, WordsAndFree)
{
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  /bin/helper   arg1  ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "/bin/helper");
    EXPECT_STREQ(argv[1], "arg1");
    EXPECT_EQ(argv[2], nullptr);
    argv_free(argv);

    // A string without words gives an empty array that must still be freed; null is kept for
    // failure.
    argv = argv_split(GFP_KERNEL, "", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);

    // Runs with counts 0 and 1 to hit the first and the second allocation.
    for (int n = 0; n < 2; n++) {
        host_fail_allocations_after(n);
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr);
        host_stop_failing_allocations();
    }
}
