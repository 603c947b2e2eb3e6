// The parameter parser and the standard parameter types.
#include <ovrel/moduleparam.h>
#include <ovrel/panic.h>
#include <ovrel/err.h>
#include <host/support.h>

namespace {

// Feeds command-line text through parse_args and checks the variables written, the returned
// pointer and the log. A static table ties names to the variables below, and parse() applies it to
// a line with a level range and an optional recorder for unknown names. The variables are shared
// between tests and keep their values, so a test that depends on an old value sets it first. The
// line is handed over as a writable buffer, so it is filled again before another parse.
int ival = 0;
bool bval = false, ibval = false, eoval = false;
unsigned int arr[4], arr_n;
char *cval;
char sbuf[8];
// Room for 7 characters and the terminator, which is why toolongvalue with 12 is refused.
const param_string_desc sdesc = {sizeof(sbuf), sbuf};
// At most 4 unsigned ints go to arr, and arr_n receives how many were given: 2 for 7,8.
const param_array_desc adesc = {4, sizeof(unsigned int), &arr_n, &param_ops_uint, arr};

// The default level -1 matches the default range -1..-1 in parse(), so such parameters are handled
// by a plain call.
kernel_param make(const char *name, const kernel_param_ops *ops, void *arg, s8 level = -1,
                  u8 flags = 0)
{
    kernel_param kp{};
    kp.name = name;
    kp.ops = ops;
    kp.perm = 0644;
    kp.level = level;
    kp.flags = flags;
    kp.arg = arg;
    return kp;
}

std::vector<kernel_param> table()
{
    return {make("my_int", &param_ops_int, &ival), make("flag", &param_ops_bool, &bval),
            make("inv", &param_ops_invbool, &ibval),
            make("once", &param_ops_bool_enable_only, &eoval),
            make("list", &param_array_ops, (void *)&adesc), make("text", &param_ops_charp, &cval),
            make("fixed", &param_ops_string, (void *)&sdesc),
            make("late", &param_ops_int, &ival, 6),
            make("danger", &param_ops_int, &ival, -1, KERNEL_PARAM_FL_UNSAFE)};
}

struct unknown_log {
    std::vector<std::string> seen;
};
int record_unknown(char *param, char *val, const char *doing, void *arg)
{
    ((unknown_log *)arg)->seen.push_back(std::string(param) + "=" + (val ? val : "<none>"));
    // Zero accepts the unknown name, so parsing goes on.
    return 0;
}

char *parse(std::string &line, s16 lo = -1, s16 hi = -1, unknown_log *unk = nullptr)
{
    // Built once; it can be reused because it holds addresses of the variables, not their values.
    static std::vector<kernel_param> t = table();
    return parse_args("test", line.data(), t.data(), (unsigned)t.size(), lo, hi, unk,
                      unk ? record_unknown : nullptr);
}

} // namespace

TEST(Params, DashAndUnderscoreAreEqual)
{
    std::string l = "my-int=42";
    EXPECT_EQ(parse(l), nullptr);
    EXPECT_EQ(ival, 42);
    EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
    EXPECT_FALSE(parameq("ab", "abc"));
}

TEST(Params, ValuesAndErrors)
{
    struct {
        const char *line;
        long err;
        const char *message;
    } cases[] = {
        {"flag", 0, nullptr},                                     // bool without value: true
        {"my_int", -EINVAL, "test: `' invalid for parameter `my_int'"},
        {"inv", -EINVAL, "invalid for parameter `inv'"},          // invbool needs a value
        {"nosuch=1", -ENOENT, "test: Unknown parameter `nosuch'"},
        {"my_int=0x10", 0, nullptr},
        {"my_int=12abc", -EINVAL, "invalid for parameter"},
        {"list=1,2,3,4,5", -EINVAL, "list: can only take 4 arguments"},
        {"list=", -EINVAL, nullptr},
        {"fixed=toolongvalue", -ENOSPC, "fixed: string doesn't fit in 7 chars."},
    };
    for (auto &c : cases) {
        // Empties the log so that a message left by an earlier case cannot satisfy this one.
        host_log_take();
        bval = false;
        std::string l = c.line;
        char *r = parse(l);
        // Errors come back encoded in the pointer; on success it must be null, which compares
        // equal to 0.
        EXPECT_EQ(c.err ? PTR_ERR(r) : (long)(intptr_t)r, c.err) << c.line;
        std::string log = host_log_take();
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.line << ": " << log;
    }
    // The loop clears bval for each case, so the flag is set again here; 0x10 is read as
    // hexadecimal 16.
    std::string l = "flag my_int=0x10";
    parse(l);
    EXPECT_TRUE(bval);
    EXPECT_EQ(ival, 16);
}

TEST(Params, QuotesArraysAndStrings)
{
    std::string l = "text=\"a b c\" list=7,8 fixed=abc";
    EXPECT_EQ(parse(l), nullptr);
    EXPECT_STREQ(cval, "a b c");
    EXPECT_EQ(arr_n, 2u);
    EXPECT_EQ(arr[0], 7u);
    EXPECT_EQ(arr[1], 8u);
    EXPECT_STREQ(sbuf, "abc");
    char buf[4096];
    kernel_param kp = make("list", &param_array_ops, (void *)&adesc);
    // The length counts the newline but not the terminator: 7,8 and a newline make 4.
    EXPECT_EQ(param_array_ops.get(buf, &kp), 4);
    EXPECT_STREQ(buf, "7,8\n");
}

TEST(Params, EnableOnlyRefusesTurningOff)
{
    eoval = false;
    std::string l = "once=1";
    EXPECT_EQ(parse(l), nullptr);
    EXPECT_TRUE(eoval);
    l = "once=0";
    EXPECT_EQ(PTR_ERR(parse(l)), -EROFS);
    EXPECT_TRUE(eoval);
    l = "once=1";
    EXPECT_EQ(parse(l), nullptr);
}

TEST(Params, LevelsAndDoubleDash)
{
    ival = 1;
    std::string l = "late=5";
    EXPECT_EQ(parse(l), nullptr); // level 6 outside -1..-1: skipped silently
    EXPECT_EQ(ival, 1);
    l = "late=5";
    EXPECT_EQ(parse(l, 6, 6), nullptr);
    EXPECT_EQ(ival, 5);
    unknown_log unk;
    // Parsing stops at the double dash: a=1 goes to the recorder, and b=2 c is returned unparsed.
    l = "a=1 -- b=2 c";
    char *rest = parse(l, -1, -1, &unk);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "b=2 c");
    EXPECT_EQ(unk.seen, std::vector<std::string>{"a=1"});
}

TEST(Params, LeadingEqualsSignIsPartOfTheName)
{
    // only an equals sign after the first character splits name and value
    std::vector<std::string> seen;
    auto record = [](char *param, char *val, const char *, void *arg) {
        ((std::vector<std::string> *)arg)->push_back(std::string(param) + "|" + (val ? val : "<none>"));
        return 0;
    };
    // An array, as the parser needs a writable line; with an empty table both names go to the
    // recorder.
    char line[] = "=x =a=b";
    EXPECT_EQ(parse_args("test", line, nullptr, 0, -1, -1, &seen, record), nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"=x|<none>", "=a|b"}));
}

TEST(Params, UnsafeParameterTaints)
{
    host_log_take();
    std::string l = "danger=3 danger=4";
    EXPECT_EQ(parse(l), nullptr);
    std::string log = host_log_take();
    size_t first = log.find("Setting dangerous option danger - tainting kernel");
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 finds the second report, as danger=4 is reported again.
    EXPECT_NE(log.find("Setting dangerous option danger", first + 1), std::string::npos);
    EXPECT_TRUE(test_taint(TAINT_USER));
}

TEST(Params, CharpKeepsOldValueWhenCopyFails)
{
    kernel_param kp = make("text", &param_ops_charp, &cval);
    ASSERT_EQ(param_set_charp("old", &kp), 0);
    // The next allocation fails, so the copy of new cannot be made.
    host_fail_allocations_after(0);
    EXPECT_EQ(param_set_charp("new", &kp), -ENOMEM);
    host_stop_failing_allocations();
    // the variable must not be left pointing at a released copy
    ASSERT_NE(cval, nullptr);
    EXPECT_STREQ(cval, "old");
    ASSERT_EQ(param_set_charp("again", &kp), 0);
    EXPECT_STREQ(cval, "again");
}
