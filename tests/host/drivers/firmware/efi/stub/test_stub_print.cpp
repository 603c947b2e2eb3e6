// The stub's formatter and console: conversions against the host's printf
// where both agree, the UTF-16 forms, levels, and long messages.
#include "fake_fw.h"

using namespace fakefw;

namespace {

using Print = Test;

std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = stub_vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    EXPECT_EQ(n, (int)strlen(buf));
    return buf;
}

TEST_F(Print, NumbersAndStringsMatchTheHostPrintf)
{
    char want[128];
#define SAME(f, ...)                                                                                          \
    do {                                                                                                      \
        host_snprintf(want, sizeof(want), f, __VA_ARGS__);                                                   \
        EXPECT_EQ(fmt(f, __VA_ARGS__), want) << f;                                                           \
    } while (0)
    SAME("%d|%i|%u", -42, 7, 3000000000u);
    SAME("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5);
    SAME("%x|%X|%#x|%#o|%o|%#o", 255u, 255u, 255u, 8u, 0u, 0u);
    SAME("%.3d|%.0d|%8.3x", 5, 0, 10u);
    SAME("%lx|%llu|%ld", 0xffffffffffUL, 18446744073709551615ULL, -9000000000L);
    SAME("%hhu|%hd|%hhx", 300, 70000, 0x1ff);
    SAME("%s|%.2s|%-6s|%6s", "abc", "abc", "ab", "ab");
    SAME("%*d|%-*d|%.*s", 4, 1, 4, 2, 1, "xyz");
    SAME("%c%c|%%", 'a', 'b');
    SAME("%#lx", 0x8000000000000009UL);
#undef SAME
}

TEST_F(Print, StubOwnForms)
{
    EXPECT_EQ(fmt("%p", (void *)0x1234), "0000000000001234");
    EXPECT_EQ(fmt("%#u", 8u), "8");
    EXPECT_EQ(fmt("[%s]", (char *)nullptr), "[(null)]");
    EXPECT_EQ(fmt("[%.3s]", (char *)nullptr), "[]");
    EXPECT_EQ(fmt("a%kb %d", 5), "a");
    const efi_char16_t name[] = {'f', 0xe9, 0xd83d, 0xde00, 0xdc00, 0};
    EXPECT_EQ(fmt("%ls", name), "f\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
    // a precision never splits a character
    EXPECT_EQ(fmt("%.4ls|", name), "f\xc3\xa9|");
    EXPECT_EQ(fmt("%6ls|%-4.1ls|", name + 4, name), "   \xef\xbf\xbd|f   |");

    char small[5];
    EXPECT_EQ(stub_snprintf(small, sizeof(small), "%s", "abcdefgh"), 8);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(stub_snprintf(small, 0, "%d", 123), 3);
}

TEST_F(Print, LevelsDecideWhatIsPrinted)
{
    stub_info("info %d\n", 6);
    stub_debug("debug\n");
    stub_err("bad\n");
    stub_printk("\001cplain\n");
    stub_printk("no marker\n");
    EXPECT_EQ(take_console(), "EFI stub: info 6\nEFI stub: ERROR: bad\nplain\nno marker\n");

    // quiet keeps errors and warnings; efi=debug adds the debug level
    ASSERT_EQ(stub_parse_options("quiet"), EFI_SUCCESS);
    stub_info("info\n");
    stub_warn("warn\n");
    stub_err("bad\n");
    EXPECT_EQ(take_console(), "EFI stub: ERROR: bad\n");
    ASSERT_EQ(stub_parse_options("efi=debug"), EFI_SUCCESS);
    stub_debug("debug\n");
    EXPECT_EQ(take_console(), "EFI stub: debug\n");
}

TEST_F(Print, LongMessagesAreCutAndMarked)
{
    std::string text(300, 'm');
    EXPECT_EQ(stub_printk("%s", text.c_str()), 300);
    EXPECT_EQ(take_console(), std::string(255, 'm') + "[Message truncated]\n");
    stub_info("%s", text.c_str());
    EXPECT_EQ(take_console(), "EFI stub: " + std::string(255, 'm') + "[Message truncated]\n");
}

TEST_F(Print, PutsConvertsUtf8InPieces)
{
    // valid sequences become one unit or a pair; anything else passes through
    // byte by byte (an overlong form, a surrogate, a stray continuation byte)
    stub_puts("\xc3\xa9\xf0\x9f\x98\x80\xc0\xaf\xed\xa0\x80\x80x\n");
    EXPECT_EQ(take_console(), "\xc3\xa9\xf0\x9f\x98\x80"
                              "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80\xc2\x80x\n");
    // long text with line ends and pairs across the piece boundaries
    std::string s;
    for (int i = 0; i < 200; i++)
        s += i % 3 ? "\xf0\x9f\x98\x80" : "ab\n";
    stub_puts(s.c_str());
    EXPECT_EQ(take_console(), s);
}

} // namespace
