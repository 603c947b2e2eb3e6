// The formatted output engine, checked against the host C library's printf
// wherever both follow the same rules, and against the kernel's own rules
// where they differ on purpose.
#include <ovrel/sprintf.h>
#include <ovrel/slab.h>
#include <ovrel/err.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// The attribute numbers the format string as argument 1 and the first value as argument 2, so the
// compiler checks calls to ksn as it does those to printf.
std::string ksn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string ksn(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The engine answers the full length even when it cuts the text, so this also fails for output
    // that does not fit in 512 bytes or that contains a zero byte.
    EXPECT_EQ(n, (int)strlen(buf)) << fmt;
    return buf;
}

// Both formatters over the same format and argument; answers a description
// of the first difference, or "".
template <typename T> std::string compare_one(const char *fmt, T v)
{
    char mine[256], theirs[256];
    memset(mine, 'X', sizeof(mine));
    int a = snprintf(mine, sizeof(mine), fmt, v);
    int b = host_snprintf(theirs, sizeof(theirs), fmt, v);
    if (a != b || strcmp(mine, theirs))
        return std::string(fmt) + ": kernel '" + mine + "' (" + std::to_string(a) + ") host '" +
               theirs + "' (" + std::to_string(b) + ")";
    // every shorter buffer keeps a prefix and the full length
    for (size_t size : {(size_t)0, (size_t)1, (size_t)(a / 2 + 1), (size_t)a}) {
        // The sizes are no buffer, room for the terminator alone, about half, and the exact text
        // length, which loses one character to the terminator. For a 5-character result they are
        // 0, 1, 3 and 5, keeping 0, 2 and 4 characters where there is a buffer.
        char cut[256];
        memset(cut, 'X', sizeof(cut));
        int c = snprintf(size ? cut : nullptr, size, fmt, v);
        if (c != a)
            return std::string(fmt) + ": cut length differs";
        if (size && (strlen(cut) != size - 1 || memcmp(cut, theirs, size - 1)))
            return std::string(fmt) + ": cut text differs at size " + std::to_string(size);
        // The fill byte just behind the allowed size must survive, or the engine wrote outside its
        // limit.
        if (size && cut[size] != 'X')
            return std::string(fmt) + ": wrote past size " + std::to_string(size);
    }
    return "";
}

// Values at the edges of the 8, 16, 32 and 64-bit types and where another decimal digit begins.
// Some change when narrowed: 65537 is 1 as a short, and 4294967296 is 0 as an int.
const long long kValues[] = {0,
                             1,
                             -1,
                             7,
                             42,
                             -42,
                             99,
                             100,
                             127,
                             128,
                             -128,
                             255,
                             256,
                             4095,
                             32767,
                             -32768,
                             65535,
                             65537,
                             99999999,
                             100000000,
                             -100000000,
                             123456789,
                             INT_MAX,
                             INT_MIN,
                             (long long)UINT_MAX,
                             4294967296LL,
                             9999999999999999LL,
                             10000000000000000LL,
                             1234567890123456789LL,
                             LLONG_MAX,
                             LLONG_MIN,
                             -1234567890123456789LL};

} // namespace

// Every flag combination, width, precision and length modifier of the integer
// conversions. Cases where the kernel's rules differ on purpose are skipped
// here and checked in KernelRules below.
TEST(VsprintfOracle, IntegerConversions)
{
    const char *flagset = "-+ #0";
    const char *lengths[] = {"hh", "h", "", "l", "ll", "z", "t"};
    const char *convs = "diuxXo";
    // Here and in precs, -1 means that the field is left out of the format. Width 25 is wider than
    // the longest result, "0x" with 22 digits, so it pads every time.
    const int widths[] = {-1, 1, 5, 25};
    const int precs[] = {-1, 0, 1, 3, 22};
    long cases = 0;
    // Failures are collected and capped at 20, so one broken rule does not flood the report with
    // thousands of lines, while the case count still covers everything.
    std::vector<std::string> failures;

    for (int fl = 0; fl < 32; fl++) {
        std::string flags;
        for (int b = 0; b < 5; b++)
            if (fl & (1 << b))
                flags += flagset[b];
        // These masks follow the order of flagset: '#' is at index 3, so bit value 8, and '0' at
        // index 4, so 16. Reordering the string without changing them would skip the wrong cases.
        bool zero = fl & 16, alt = fl & 8;
        for (int w : widths)
            for (int p : precs)
                for (const char *len : lengths)
                    for (const char *c = convs; *c; c++) {
                        // with a precision the host ignores '0'; the kernel pads with zeros
                        if (zero && p >= 0)
                            continue;
                        // "%#.3o": the host counts the prefix zero into the precision
                        if (alt && *c == 'o' && p >= 0)
                            continue;
                        // The parts must be joined in printf's order: flags, width, precision,
                        // length, conversion. With fl = 9, width 5, no precision, "ll" and 'x' the
                        // result is "%-#5llx".
                        std::string fmt = "%" + flags;
                        if (w >= 0)
                            fmt += std::to_string(w);
                        if (p >= 0)
                            fmt += "." + std::to_string(p);
                        fmt += len;
                        fmt += *c;
                        // Decides the type of the variadic argument, which must match what the
                        // conversion reads: 8 bytes for l, ll, z and t, an int for the rest. The h
                        // and hh forms also take an int, because smaller types are promoted in a
                        // variadic call.
                        bool wide = len[0] == 'l' || len[0] == 'z' || len[0] == 't';
                        for (long long v : kValues) {
                            // Whether the conversion sees zero depends on the narrowed value: 256
                            // is zero for hh, and INT_MIN is zero for h. Testing v itself would
                            // let those reach the comparison and fail on a deliberate difference.
                            bool is_zero = wide ? v == 0 : (int)v == 0;
                            if (len[0] == 'h')
                                is_zero = len[1] ? (unsigned char)v == 0 : (unsigned short)v == 0;
                            // the kernel always prints a digit and "0x0" for a zero
                            if (is_zero && (p == 0 || (alt && (*c == 'x' || *c == 'X'))))
                                continue;
                            std::string r = wide ? compare_one(fmt.c_str(), v)
                                                 : compare_one(fmt.c_str(), (int)v);
                            cases++;
                            if (!r.empty() && failures.size() < 20)
                                failures.push_back(r);
                        }
                    }
    }
    for (auto &f : failures)
        ADD_FAILURE() << f;
    // Guards the skips above: a condition that became too broad would otherwise leave few cases
    // and still pass.
    EXPECT_GT(cases, 100000);
}

TEST(VsprintfOracle, StarWidthAndPrecision)
{
    // A negative width from the argument list means left-justified in its absolute value, so -7
    // pads on the right to 7 columns.
    for (int w : {-30, -7, -1, 0, 1, 9, 40})
        for (int p : {0, 1, 4, 12})
            for (long long v : {0LL, 5LL, -5LL, 123456LL, LLONG_MIN}) {
                char mine[128], theirs[128];
                int a = snprintf(mine, sizeof(mine), "[%*.*lld]", w, p, v);
                int b = host_snprintf(theirs, sizeof(theirs), "[%*.*lld]", w, p, v);
                // For a zero with precision 0 the kernel prints "0" and the C library prints
                // nothing. The string and character check below is skipped too, but the same width
                // reaches it with the other values.
                if (v == 0 && p == 0)
                    continue;
                EXPECT_EQ(a, b);
                EXPECT_STREQ(mine, theirs) << w << " " << p << " " << v;
                a = snprintf(mine, sizeof(mine), "[%*s|%-*c]", w, "abc", w, 'z');
                b = host_snprintf(theirs, sizeof(theirs), "[%*s|%-*c]", w, "abc", w, 'z');
                EXPECT_EQ(a, b);
                EXPECT_STREQ(mine, theirs);
            }
}

TEST(VsprintfOracle, StringsCharsAndLiterals)
{
    const char *strs[] = {"", "a", "hello", "a much longer string than any width here"};
    const char *fmts[] = {"%s", "%-s", "%1s", "%10s", "%-10s", "%.0s", "%.3s", "%10.3s",
                          "%-10.3s", "%.50s", "x%sy%%z", "%%%s%%"};
    for (const char *f : fmts)
        for (const char *s : strs)
            EXPECT_EQ(compare_one(f, s), "");
    const char *cfmts[] = {"%c", "%3c", "%-3c", "[%1c]", "%c%c"};
    for (const char *f : cfmts)
        for (int c : {(int)'A', (int)' ', 0x7f, 0x1ff}) {
            // The character is passed twice for the sake of "%c%c"; formats with one conversion
            // ignore the extra argument. 0x1ff checks that only the low byte, 0xff, is printed.
            char mine[32], theirs[32];
            int a = snprintf(mine, sizeof(mine), f, c, c);
            int b = host_snprintf(theirs, sizeof(theirs), f, c, c);
            EXPECT_EQ(a, b) << f;
            EXPECT_EQ(0, memcmp(mine, theirs, a + 1)) << f;
        }
    // compare_one passes one argument in every call, so the literal text ends in a %s that prints
    // nothing.
    EXPECT_EQ(compare_one("plain text, no conversions at all %s", ""), "");
}

TEST(Vsprintf, Truncation)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    // With size 0 not even a terminator may be written, and the answer is still the length of the
    // uncut text.
    EXPECT_EQ(snprintf(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(snprintf(buf, 3, "abcdef"), 6);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(buf[3], 'X');
    // scnprintf answers what was really stored, without the terminator: 2 for "ab", where snprintf
    // answers 6 for the same call. With size 0 it answers 0.
    EXPECT_EQ(scnprintf(buf, 3, "abcdef"), 2);
    EXPECT_EQ(scnprintf(buf, 0, "abcdef"), 0);
    EXPECT_EQ(scnprintf(buf, 8, "abc"), 3);
    EXPECT_EQ(sprintf(buf, "%d-%s", 42, "ok"), 5);
    EXPECT_STREQ(buf, "42-ok");
    // a right-justified string cut by the buffer keeps its leading blanks
    EXPECT_EQ(snprintf(buf, 6, "%10s", "abc"), 10);
    // The full text is seven blanks and "abc"; size 6 leaves room for five characters, all of them
    // blanks.
    EXPECT_STREQ(buf, "     ");
    EXPECT_EQ(snprintf(buf, 8, "%6s", "abcd"), 6);
    EXPECT_STREQ(buf, "  abcd");
    EXPECT_EQ(snprintf(buf, 5, "%6s", "abcd"), 6);
    EXPECT_STREQ(buf, "  ab");
}

TEST(Vsprintf, OversizedBufferWarnsOnce)
{
    char buf[4] = "abc";
    int before = host_warnings();
    // A size above INT_MAX is refused before anything is written, which is why the old "abc" is
    // still there afterwards.
    EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "x"), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(snprintf(buf, (size_t)-1, "x"), 0);
    // Two refused calls raise one warning. It is counted as a difference because earlier tests may
    // have raised warnings of their own.
    EXPECT_EQ(host_warnings(), before + 1);
    host_log_take();
}

// Where the kernel's rules differ from the C library on purpose. The length
// modifiers truncate wider arguments on purpose too.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
TEST(Vsprintf, KernelRules)
{
    // Rows that part from the C library: "%08.3d" pads with zeros to the full width, "%.*s" with
    // -1 prints nothing, as if the precision were 0, and "%.s" prints the whole string. "%#x"
    // gives a zero its prefix. The narrowing rows keep the low bits, so 300 as hhd is 300 - 256 =
    // 44.
    struct {
        std::string got, want;
    } cases[] = {
        {ksn("%5d", -42), "  -42"},
        {ksn("%-5d|", -42), "-42  |"},
        {ksn("%05d", -42), "-0042"},
        {ksn("%+d", 7), "+7"},
        {ksn("% d", 7), " 7"},
        {ksn("%#x", 0), "0x0"},
        {ksn("%#o", 0), "0"},
        {ksn("%#o", 8), "010"},
        {ksn("%#X", 255), "0XFF"},
        {ksn("%#x", 255), "0xff"},
        {ksn("%.3d", 5), "005"},
        {ksn("%.0d", 0), "0"},
        {ksn("%08.3d", 5), "00000005"},
        {ksn("%hhd", 300), "44"},
        {ksn("%hu", 65537), "1"},
        {ksn("%lld", LLONG_MIN), "-9223372036854775808"},
        {ksn("%llu", ULLONG_MAX), "18446744073709551615"},
        {ksn("%*d", -4, 1), "1   "},
        {ksn("[%.*s]", -1, "abc"), "[]"},
        {ksn("[%.s]", "abc"), "[abc]"},
        {ksn("%s", (char *)nullptr), "(null)"},
        {ksn("%s", (char *)ERR_PTR(-22)), "(efault)"},
        {ksn("%s", (char *)16), "(efault)"},
        {ksn("[%10s]", (char *)nullptr), "[    (null)]"},
        {ksn("[%.2s]", (char *)nullptr), "[(n]"},
        {ksn("%5s", "ab"), "   ab"},
        {ksn("%3c|", 'x'), "  x|"},
        {ksn("%-3c|", 'x'), "x  |"},
        {ksn("%Ld %zu %zd %td", 5LL, (size_t)6, (ssize_t)-7, (ptrdiff_t)-8), "5 6 -7 -8"},
        {ksn("%hhx %hX %lx", 0x1ff, 0x1ffff, 0xfffffffffUL), "ff FFFF fffffffff"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}
#pragma clang diagnostic pop

TEST(Vsprintf, UnknownConversionStops)
{
    // Clears earlier messages, so the search at the end can match only what this test logged.
    host_log_take();
    int before = host_warnings();
    char buf[32];
    memset(buf, 'X', sizeof(buf));
    // the format checker would reject these; they reach the engine anyway
    const char *fmt_k = "ab%kcd";
    const char *fmt_n = "xy%nzz";
    // Output ends at the unsupported conversion: the text before it is kept and terminated, the
    // "cd" after it is dropped, and the answer counts only the 2 characters written.
    EXPECT_EQ(snprintf(buf, sizeof(buf), fmt_k, 1), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(snprintf(buf, sizeof(buf), fmt_n, nullptr), 2);
    EXPECT_STREQ(buf, "xy");
    // The %n call adds no second warning, so the order matters: %k has to come first to be the one
    // named in the log. A test that raised this warning earlier in the same process would use it
    // up.
    EXPECT_EQ(host_warnings(), before + 1); // one-time warning
    EXPECT_NE(host_log_take().find("Please remove unsupported %k in format string"),
              std::string::npos);
}

TEST(Vsprintf, HugeWidthAndPrecisionAreClamped)
{
    host_log_take();
    int before = host_warnings();
    // a precision beyond the limit is clamped to 32767 digits
    int n = snprintf(nullptr, 0, "%.*d", 100000, 1);
    // A null buffer with size 0 only measures, so results of millions of characters need no
    // memory.
    EXPECT_EQ(n, 32767);
    n = snprintf(nullptr, 0, "%*d", 9000000, 1);
    // 8388607 is 2^23 - 1, the largest signed 24-bit value. Negative widths are clamped to the
    // same magnitude.
    EXPECT_EQ(n, 8388607);
    n = snprintf(nullptr, 0, "%*d", -9000000, 1);
    EXPECT_EQ(n, 8388607);
    // the one negative value the record holds but cannot negate
    n = snprintf(nullptr, 0, "%*d", -8388608, 1);
    EXPECT_EQ(n, 8388607);
    // One warning for the precision and one for the width. The later widths stay silent, so the
    // log names 9000000, the first one that was too large.
    EXPECT_EQ(host_warnings(), before + 2);
    std::string log = host_log_take();
    EXPECT_NE(log.find("precision 100000 too large"), std::string::npos);
    EXPECT_NE(log.find("field width 9000000 too large"), std::string::npos);
}

TEST(Vsprintf, NumToStr)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    // The arguments after the buffer are its size, the number and a minimum width filled with
    // blanks. No terminator is written, so the 'X' behind the five characters remains.
    EXPECT_EQ(num_to_str(buf, 5, 123, 5), 5);
    EXPECT_EQ(std::string(buf, 6), "  123X");
    memset(buf, 'X', sizeof(buf));
    // A result that does not fit is refused whole instead of being cut: 0 is answered and the
    // buffer stays as it was.
    EXPECT_EQ(num_to_str(buf, 4, 123, 5), 0);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(num_to_str(buf, 2, 123, 0), 0);
    EXPECT_EQ(num_to_str(buf, 3, 7, 0), 1);
    EXPECT_EQ(buf[0], '7');
    char big[24];
    EXPECT_EQ(num_to_str(big, sizeof(big), ULLONG_MAX, 0), 20);
    EXPECT_EQ(std::string(big, 20), "18446744073709551615");
}

namespace {
// Turns an argument list into the va_list that kvasprintf takes. The caller owns the result and
// releases it with kfree.
char *call_kasprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    return p;
}
// The result may be a constant string that was never allocated, so callers release it with
// kfree_const instead of kfree.
const char *call_const(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *p = kvasprintf_const(GFP_KERNEL, fmt, ap);
    va_end(ap);
    return p;
}
} // namespace

TEST(Vsprintf, AllocatedFormatting)
{
    char *p = kasprintf(GFP_KERNEL, "%s-%d", "dev", 12);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "dev-12");
    kfree(p);
    p = call_kasprintf("%05u", 42u);
    EXPECT_STREQ(p, "00042");
    kfree(p);
    // Makes the next allocation fail, so kasprintf must answer null. Failing has to be switched
    // off again before the cases below, which need memory.
    host_fail_allocations_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
    host_stop_failing_allocations();

    // Three shapes of format: no conversion at all, a lone "%s", and one that needs real
    // formatting. All are released the same way, so a caller need not know which kind of string it
    // got.
    const char *c = call_const("plain");
    EXPECT_STREQ(c, "plain");
    kfree_const(c);
    c = call_const("%s", "only");
    EXPECT_STREQ(c, "only");
    kfree_const(c);
    c = call_const("n=%d", 3);
    EXPECT_STREQ(c, "n=3");
    kfree_const(c);
}
