// The standard sysctl value handlers: text parsing, bounds, write positions,
// strings and bitmaps.
#include <ovrel/sysctl.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <host/support.h>

namespace {

struct result {
    int err;
    size_t len; // bytes consumed or produced
    loff_t pos;
    std::string text; // what a read produced
};

result write_text(ctl_table *t, const std::string &text, loff_t pos = 0)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    size_t len = text.size();
    int err = t->proc_handler(t, 1, buf.data(), &len, &pos);
    return {err, len, pos, {}};
}

result read_text(ctl_table *t, size_t cap = 256, loff_t pos = 0)
{
    std::vector<char> buf(cap + 1, '\0');
    size_t len = cap;
    int err = t->proc_handler(t, 0, buf.data(), &len, &pos);
    return {err, len, pos, std::string(buf.data(), len)};
}

// Restores the write-position policy a test changes.
struct strict_guard {
    int saved = sysctl_writes_strict;
    ~strict_guard() { sysctl_writes_strict = saved; }
};

ctl_table int_entry(void *data, int maxlen, proc_handler *h, void *min = nullptr, void *max = nullptr)
{
    ctl_table t{};
    t.procname = "test";
    t.data = data;
    t.maxlen = maxlen;
    t.mode = 0644;
    t.proc_handler = h;
    t.extra1 = min;
    t.extra2 = max;
    return t;
}

} // namespace

// One int: which texts are taken and what they store.
TEST(SysctlInt, ParsesTexts)
{
    struct {
        const char *text;
        int err;
        int value; // expected value after the write (the old one, 7, on failure)
    } cases[] = {
        {"12\n", 0, 12},
        {" 12", 0, 12},
        {"12abc", -EINVAL, 7},
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"-", -EINVAL, 7},
        {"-5", 0, -5},
        {"2147483647", 0, 2147483647},
        {"2147483648", -EINVAL, 7},
        {"-2147483648", 0, -2147483647 - 1},
        {"100000000000000000000", -EINVAL, 7}, // 21 digits: refused even if it fitted
        {"99999999999999999999", -EINVAL, 7},  // overflows 64 bits
        {"   \n", -EINVAL, 7},                 // nothing but white space
        {"", 0, 7},                            // an empty write changes nothing
    };
    for (auto &c : cases) {
        int v = 7;
        ctl_table t = int_entry(&v, sizeof(v), proc_dointvec);
        result r = write_text(&t, c.text);
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(SysctlInt, VectorShortWriteAndRead)
{
    int v[2] = {0, 0};
    ctl_table t = int_entry(v, sizeof(v), proc_dointvec);
    // a third number does not fit: only four bytes count as consumed
    result r = write_text(&t, "1 2 3");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 4u);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);

    v[1] = -9;
    r = read_text(&t);
    EXPECT_EQ(r.text, "1\t-9\n");
    EXPECT_EQ(r.pos, 5);
    // a read at a non-zero position gives nothing
    EXPECT_EQ(read_text(&t, 256, 1).len, 0u);
    // a short buffer cuts the text
    EXPECT_EQ(read_text(&t, 3).text, "1\t-");
}

TEST(SysctlInt, MinMaxKeepsOldValueOutsideBounds)
{
    int v = 5, lo = 0, hi = 10;
    ctl_table t = int_entry(&v, sizeof(v), proc_dointvec_minmax, &lo, &hi);
    EXPECT_EQ(write_text(&t, "11").err, -EINVAL);
    EXPECT_EQ(write_text(&t, "-1").err, -EINVAL);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(write_text(&t, "10").err, 0);
    EXPECT_EQ(v, 10);
    // without bounds every int is taken
    t.extra1 = t.extra2 = nullptr;
    EXPECT_EQ(write_text(&t, "-100").err, 0);
    EXPECT_EQ(v, -100);
}

TEST(SysctlInt, WritePositionPolicy)
{
    strict_guard g;
    int v = 1;
    ctl_table t = int_entry(&v, sizeof(v), proc_dointvec);

    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    result r = write_text(&t, "42", 5);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 2u);
    EXPECT_EQ(r.pos, 7);
    EXPECT_EQ(v, 1);

    // the other modes parse from the start of the buffer
    sysctl_writes_strict = SYSCTL_WRITES_WARN;
    EXPECT_EQ(write_text(&t, "42", 5).err, 0);
    EXPECT_EQ(v, 42);
    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    EXPECT_EQ(write_text(&t, "43", 5).err, 0);
    EXPECT_EQ(v, 43);
}

TEST(SysctlInt, JiffiesConversions)
{
    int v = 0;
    ctl_table t = int_entry(&v, sizeof(v), proc_dointvec_jiffies);
    EXPECT_EQ(write_text(&t, "2").err, 0);
    EXPECT_EQ(v, 2 * HZ);
    EXPECT_EQ(read_text(&t).text, "2\n");
    EXPECT_EQ(write_text(&t, "8589935").err, -EINVAL); // seconds beyond an int of jiffies

    t.proc_handler = proc_dointvec_ms_jiffies;
    EXPECT_EQ(write_text(&t, "10").err, 0);
    EXPECT_EQ(v, 3); // rounded up to whole jiffies
    EXPECT_EQ(read_text(&t).text, "12\n");
    EXPECT_EQ(write_text(&t, "-1").err, -EINVAL);

    t.proc_handler = proc_dointvec_userhz_jiffies;
    EXPECT_EQ(write_text(&t, "100").err, 0);
    EXPECT_EQ(v, HZ);
    EXPECT_EQ(read_text(&t).text, "100\n");
}

TEST(SysctlUint, OneValueOnly)
{
    unsigned int u = 3, lo = 2, hi = 9;
    ctl_table t = int_entry(&u, sizeof(u), proc_douintvec);
    EXPECT_EQ(write_text(&t, "4294967295").err, 0);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(read_text(&t).text, "4294967295\n");
    EXPECT_EQ(write_text(&t, "4294967296").err, -EINVAL);
    EXPECT_EQ(write_text(&t, "-1").err, -EINVAL);

    t.proc_handler = proc_douintvec_minmax;
    t.extra1 = &lo;
    t.extra2 = &hi;
    EXPECT_EQ(write_text(&t, "10").err, -EINVAL);
    EXPECT_EQ(u, 4294967295u);
    result r = write_text(&t, "5 6 7");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 5u); // the whole write counts as consumed
    EXPECT_EQ(u, 5u);

    // vectors of unsigned ints are refused both ways
    unsigned int two[2] = {1, 1};
    ctl_table v = int_entry(two, sizeof(two), proc_douintvec);
    EXPECT_EQ(write_text(&v, "1").err, -EINVAL);
    EXPECT_EQ(read_text(&v).err, -EINVAL);
}

TEST(SysctlUint, ByteWithBounds)
{
    u8 b = 1;
    unsigned int lo = 1, hi = 200, bad = 256;
    ctl_table t = int_entry(&b, sizeof(b), proc_dou8vec_minmax, &lo, &hi);
    EXPECT_EQ(write_text(&t, "200").err, 0);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(write_text(&t, "201").err, -EINVAL);
    EXPECT_EQ(write_text(&t, "0").err, -EINVAL);
    EXPECT_EQ(b, 200);
    t.extra2 = &bad;
    EXPECT_EQ(write_text(&t, "5").err, -EINVAL);
    t.extra2 = nullptr;
    t.maxlen = 4;
    EXPECT_EQ(write_text(&t, "5").err, -EINVAL);
}

TEST(SysctlUlong, VectorsBoundsAndScale)
{
    unsigned long v[2] = {0, 0}, lo = 10, hi = 100;
    ctl_table t = int_entry(v, sizeof(v), proc_doulongvec_minmax, &lo, &hi);
    EXPECT_EQ(write_text(&t, "10 100").err, 0);
    EXPECT_EQ(v[0], 10u);
    EXPECT_EQ(v[1], 100u);
    EXPECT_EQ(read_text(&t).text, "10\t100\n");
    EXPECT_EQ(write_text(&t, "-10").err, -EINVAL);
    EXPECT_EQ(write_text(&t, "9").err, -EINVAL);
    EXPECT_EQ(v[0], 10u);
    // a failure on a later element keeps the ones stored before it
    EXPECT_EQ(write_text(&t, "50 101").err, -EINVAL);
    EXPECT_EQ(v[0], 50u);
    EXPECT_EQ(v[1], 100u);

    unsigned long j = 0;
    ctl_table ms = int_entry(&j, sizeof(j), proc_doulongvec_ms_jiffies_minmax);
    EXPECT_EQ(write_text(&ms, "1000").err, 0);
    EXPECT_EQ(j, (unsigned long)HZ);
    EXPECT_EQ(read_text(&ms).text, "1000\n");
}

TEST(SysctlBool, AnyNonZeroIsTrue)
{
    bool b = false;
    ctl_table t = int_entry(&b, sizeof(int), proc_dobool);
    EXPECT_EQ(write_text(&t, "-3").err, 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_text(&t).text, "1\n");
    EXPECT_EQ(write_text(&t, "0").err, 0);
    EXPECT_FALSE(b);
    // a size below one element: writes fail, reads are empty
    t.maxlen = 1;
    EXPECT_EQ(write_text(&t, "1").err, -EINVAL);
    EXPECT_EQ(read_text(&t).len, 0u);
}

TEST(SysctlString, WritesAndReads)
{
    strict_guard g;
    char s[8] = "abc";
    ctl_table t = int_entry(s, sizeof(s), proc_dostring);

    // ten letters: the first seven and the terminator
    result r = write_text(&t, "abcdefghij");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 10u);
    EXPECT_STREQ(s, "abcdefg");

    // a newline ends the value
    EXPECT_EQ(write_text(&t, "xy\nz").err, 0);
    EXPECT_STREQ(s, "xy");

    // strict mode continues at the position; past the end changes nothing
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    EXPECT_EQ(write_text(&t, "Z", 1).err, 0);
    EXPECT_STREQ(s, "xZ");
    EXPECT_EQ(write_text(&t, "Q", 5).err, 0);
    EXPECT_STREQ(s, "xZ");
    // the other modes start over
    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    EXPECT_EQ(write_text(&t, "Q", 5).err, 0);
    EXPECT_STREQ(s, "Q");

    strcpy(s, "hello");
    EXPECT_EQ(read_text(&t).text, "hello\n");
    EXPECT_EQ(read_text(&t, 256, 2).text, "llo\n");
    EXPECT_EQ(read_text(&t, 3).text, "hel");
    EXPECT_EQ(read_text(&t, 256, 9).len, 0u);

    // a value that fills the whole buffer is read without running past it
    memcpy(s, "12345678", 8);
    EXPECT_EQ(read_text(&t).text, "12345678\n");
}

TEST(SysctlBitmap, RangesBothWays)
{
    unsigned long bits = 0;
    unsigned long *bitmap = &bits;
    ctl_table t = int_entry(&bitmap, 64, proc_do_large_bitmap);

    EXPECT_EQ(write_text(&t, "1-3,5").err, 0);
    EXPECT_EQ(bits, 0x2eUL);
    EXPECT_EQ(read_text(&t).text, "1-3,5\n");
    EXPECT_EQ(write_text(&t, "\n0,63\n").err, 0);
    EXPECT_EQ(read_text(&t).text, "0,63\n");

    struct {
        const char *text;
        int err;
    } bad[] = {{"70", -EINVAL}, {"64", -EINVAL}, {"5-3", -EINVAL}, {"-1", -EINVAL}, {"1-70", -EINVAL},
               {"1;2", -EINVAL}};
    for (auto &c : bad) {
        EXPECT_EQ(write_text(&t, c.text).err, c.err) << c.text;
        EXPECT_EQ(read_text(&t).text, "0,63\n") << c.text; // untouched
    }

    // a later piece of one write is OR-ed in
    EXPECT_EQ(write_text(&t, "4", 10).err, 0);
    EXPECT_EQ(read_text(&t).text, "0,4,63\n");
}
