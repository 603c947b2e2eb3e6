// Escaping, sizes, bounded copies, hex conversion, hex dumps and error names.
#include <ovrel/string_helpers.h>
#include <ovrel/hexdump.h>
#include <ovrel/errname.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <host/devres.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>

namespace {
// Runs the string helpers on small inputs with hand-written results, and on generated inputs where
// the result can be computed or undone. The three wrappers here turn buffer-based calls into
// std::string values, so that embedded NUL bytes and exact lengths can be compared. Allocation
// tests make a chosen allocation fail and then look at the return value and the device's record
// count. Failure mode is global to the allocator, so each use switches it off again before going
// on.
std::string size_str(u64 size, u64 blk, string_size_units u)
{
    char buf[32];
    string_get_size(size, blk, u, buf, sizeof(buf));
    return buf;
}
std::string escape(const std::string &in, unsigned int flags, const char *only = nullptr)
{
    // The first pass, with no buffer, only measures; the second fills a buffer of exactly that
    // size and must return the same length. A '?' left over would show a byte that was not
    // written.
    int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
    std::string out(need, '?');
    EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), need);
    return out;
}
// Takes the text by value because the call needs a writable, NUL-terminated source. The size must
// not exceed the 64 bytes of dst.
std::string unescape(std::string in, unsigned int flags, size_t size = 64)
{
    char dst[64];
    int n = string_unescape(in.data(), dst, size, flags);
    return std::string(dst, n);
}
} // namespace

TEST(StringHelpers, GetSize)
{
    // The size is counted in blocks: 8192 * 512 = 4194304 bytes, which is 4 MiB.
    EXPECT_EQ(size_str(8192, 512, STRING_UNITS_2), "4.00 MiB");
    EXPECT_EQ(size_str(1, 1, STRING_UNITS_10), "1.00 B");
    // Three significant digits are kept, so 123.45 loses its fraction while 1.5 is shown as 1.50.
    EXPECT_EQ(size_str(123456789, 1, STRING_UNITS_10), "123 MB");
    EXPECT_EQ(size_str(0, 512, STRING_UNITS_10), "0 B");
    EXPECT_EQ(size_str(512, 0, STRING_UNITS_10), "0 B");
    EXPECT_EQ(size_str(1023, 1, STRING_UNITS_2), "1023 B");
    // 1048575 / 1024 is just under 1024, so KiB is the unit chosen, and rounding then lifts the
    // number to 1024.
    EXPECT_EQ(size_str(1048575, 1, STRING_UNITS_2), "1024 KiB");
    EXPECT_EQ(size_str(1500, 1, STRING_UNITS_10), "1.50 kB");
    // The product is about 3.4e38 bytes, beyond the largest named unit.
    EXPECT_NE(size_str(~0ULL, ~0ULL, STRING_UNITS_10).find("UNK"), std::string::npos);
}

TEST(StringHelpers, EscapeClasses)
{
    EXPECT_EQ(escape("a\nb", ESCAPE_SPACE), "a\\nb");
    EXPECT_EQ(escape("a\nb", ESCAPE_HEX), "\\x61\\x0a\\x62");
    EXPECT_EQ(escape("a\nb", ESCAPE_NP | ESCAPE_HEX), "a\\x0ab");
    // The explicit length 6 keeps the embedded NUL, which would otherwise end the string early.
    EXPECT_EQ(escape(std::string("\"\\\a\x1b\0x", 6), ESCAPE_SPECIAL | ESCAPE_NULL), "\\\"\\\\\\a\\e\\0x");
    // Byte 01 has no short form, so it falls back to octal.
    EXPECT_EQ(escape("a\tb\x01", ESCAPE_ANY_NP), "a\\tb\\001");
    EXPECT_EQ(escape("ab", ESCAPE_ANY), "\\141\\142");
    EXPECT_EQ(escape("\xe9\x80z", ESCAPE_NAP | ESCAPE_HEX), "\\xe9\\x80z");
    // 0xe9 counts as printable here and passes, but 0x80 does not; the non-ASCII class above
    // escapes both.
    EXPECT_EQ(escape("\xe9\x80z", ESCAPE_NP | ESCAPE_HEX), "\xe9\\x80z");
    // "only" limits what is escaped; with append it adds to it
    EXPECT_EQ(escape("a\nb", ESCAPE_HEX, "b"), "a\n\\x62");
    EXPECT_EQ(escape("a\nb", ESCAPE_NP | ESCAPE_HEX | ESCAPE_APPEND, "b"), "a\\x0a\\x62");
    // a short buffer keeps a prefix and reports the full length
    char small[3];
    // Two escaped newlines need 4 characters, so the 3-byte buffer ends in the middle of the
    // second escape.
    EXPECT_EQ(string_escape_mem("\n\n", 2, small, sizeof(small), ESCAPE_SPACE, nullptr), 4);
    EXPECT_EQ(std::string(small, 3), "\\n\\");
}

TEST(StringHelpers, Unescape)
{
    EXPECT_EQ(unescape("\\x41\\101\\n", UNESCAPE_ANY), "AA\n");
    EXPECT_EQ(unescape("\\q", UNESCAPE_ANY), "\\q");
    // Octal 777 is 511 and does not fit a byte, so only 77 (0x3f) is taken and the last 7 stays as
    // text.
    EXPECT_EQ(unescape("\\777", UNESCAPE_OCTAL), "\x3f" "7");
    EXPECT_EQ(unescape("\\x", UNESCAPE_HEX), "\\x");
    EXPECT_EQ(unescape("\\xg", UNESCAPE_HEX), "\\xg");
    EXPECT_EQ(unescape("\\\"\\e", UNESCAPE_SPECIAL), "\"\x1b");
    EXPECT_EQ(unescape("\\n", 0), "\\n");
    EXPECT_EQ(unescape("abc\\", UNESCAPE_ANY), "abc\\");
    // size counts the NUL: 3 units hold two characters
    EXPECT_EQ(unescape("abcd", UNESCAPE_ANY, 3), "ab");
    // With one character of room left, the backslash is copied as it is instead of starting an
    // escape.
    EXPECT_EQ(unescape("a\\n", UNESCAPE_ANY, 3), "a\\");
    char inplace[] = "x\\ty";
    // Working in place is possible because an unescaped text is never longer than its source.
    EXPECT_EQ(string_unescape_any_inplace(inplace), 3);
    EXPECT_STREQ(inplace, "x\ty");
}

TEST(StringHelpers, EscapeRoundTrip)
{
    std::mt19937 rng(3);
    for (int n = 0; n < 2000; n++) {
        std::string in(rng() % 20, 0);
        for (auto &c : in)
            c = (char)(rng() % 256);
        for (unsigned int flags : {0x0fu, 0x20u, 0x1bu, 0x18u}) {
            std::string e = escape(in, flags);
            // an escaped text never holds a NUL, so string_unescape sees all of it
            // ("\\0" followed by a printable digit would read as octal, so the
            // NUL class is left out of the passthrough sets above)
            std::vector<char> buf(e.begin(), e.end());
            // string_unescape stops at a NUL, and the vector has none of its own.
            buf.push_back(0);
            std::vector<char> out(e.size() + 1);
            // For example, a backslash followed by n would pass unchanged and come back as a
            // newline. Only this flag set is skipped, not the input.
            if (flags & ESCAPE_NP) // printable bytes pass through: a backslash would too
                if (in.find('\\') != std::string::npos)
                    continue;
            int len = string_unescape(buf.data(), out.data(), out.size(), UNESCAPE_ANY);
            ASSERT_EQ(std::string(out.data(), len), in) << flags;
        }
    }
}

TEST(StringHelpers, QuotableAndCompare)
{
    char *q = kstrdup_quotable("a\"b\n", GFP_KERNEL);
    EXPECT_STREQ(q, "a\\x22b\\x0a");
    kfree(q);
    EXPECT_TRUE(sysfs_streq("on\n", "on"));
    EXPECT_TRUE(sysfs_streq("on", "on\n"));
    EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
    EXPECT_FALSE(sysfs_streq("o", "on"));
    const char *arr[] = {"none", "low", nullptr, "high"};
    EXPECT_EQ(match_string(arr, 4, "low"), 1);
    // -22 is -EINVAL.
    EXPECT_EQ(match_string(arr, 4, "high"), -22); // stops at the null entry
    EXPECT_EQ(__sysfs_match_string(arr, 4, "low\n"), 1);
    // Must be a writable array, since strim cuts the trailing blanks by storing a NUL.
    char s[] = "  hi there \n";
    EXPECT_STREQ(strim(s), "hi there");
    EXPECT_STREQ(skip_spaces(" \t x"), "x");
    char r[] = "a-b-c";
    EXPECT_EQ(strreplace(r, '-', '_'), r + 5);
    EXPECT_STREQ(r, "a_b_c");
    // "cd" ends at the fourth character, so a limit of 3 misses it and 4 finds it.
    EXPECT_EQ(strnstr("abcdef", "cd", 3), nullptr);
    EXPECT_STREQ(strnstr("abcdef", "cd", 4), "cdef");
    const char *t = "abc";
    EXPECT_EQ(strnchrnul(t, 10, 'b'), t + 1);
    EXPECT_EQ(strnchrnul(t, 10, 'z'), t + 3);
    EXPECT_EQ(strnchrnul(t, 2, 'z'), t + 2);
}

TEST(StringHelpers, BoundedCopies)
{
    char d[4];
    // -7 is -E2BIG: the text was cut to leave room for the NUL.
    EXPECT_EQ(strscpy(d, "abcd", 4), -7);
    EXPECT_STREQ(d, "abc");
    EXPECT_EQ(strscpy(d, "abc", 4), 3);
    EXPECT_EQ(strscpy(d, "x", 0), -7);
    // lengths around the word size, from heap copies of exact size
    for (size_t len = 0; len < 40; len++)
        for (size_t size = 1; size < 42; size++) {
            std::string src(len, 'q');
            char *s = strdup(src.c_str());
            std::vector<char> dst(size, 'Z');
            ssize_t r = strscpy(dst.data(), s, size);
            if (len < size) {
                ASSERT_EQ(r, (ssize_t)len);
            } else {
                ASSERT_EQ(r, -7);
            }
            // Also shows that the result is terminated: length 5 into size 3 leaves two characters
            // and the NUL.
            ASSERT_EQ(strlen(dst.data()), std::min(len, size - 1));
            free(s);
        }
    char p[8];
    memset(p, 'Z', sizeof(p));
    EXPECT_EQ(strscpy_pad(p, "ab", sizeof(p)), 2);
    EXPECT_EQ(0, memcmp(p, "ab\0\0\0\0\0\0", 8));
    char l[8] = "ab";
    // Returns the length it tried to build, 2 + 8 = 10, although only 7 characters and the NUL
    // fit.
    EXPECT_EQ(strlcat(l, "cdefghij", sizeof(l)), 10u);
    EXPECT_STREQ(l, "abcdefg");
    EXPECT_EQ(strlcpy(l, "xyz", 2), 3u);
    EXPECT_STREQ(l, "x");
    char m[6];
    memcpy_and_pad(m, sizeof(m), "abc", 3, '.');
    // memcpy_and_pad adds no NUL, so the length is given.
    EXPECT_EQ(std::string(m, 6), "abc...");

    char **arr = kasprintf_strarray(GFP_KERNEL, "gpio", 3);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[2], "gpio-2");
    EXPECT_EQ(arr[3], nullptr);
    kfree_strarray(arr, 3);
    // Two allocations succeed and the third fails, so the call has to undo a partly built array.
    host_fail_allocations_after(2);
    EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "gpio", 3), nullptr); // no leak (ASan)
    host_stop_failing_allocations();
}

// The managed array lives as one record of the device and goes with it
// (ASan reports a leak otherwise); a failure at any allocation leaves no
// record and nothing allocated behind.
TEST(StringHelpers, ManagedStringArrays)
{
    device *dev = host_device_create("gpio0");
    char **arr = devm_kasprintf_strarray(dev, "line", 2);
    // Failure is reported as an error pointer, so a null check would miss it.
    ASSERT_FALSE(IS_ERR(arr));
    EXPECT_STREQ(arr[0], "line-0");
    EXPECT_STREQ(arr[1], "line-1");
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(host_device_records(dev), 1);

    // the record, the array and each of the two strings
    for (long ok = 0; ok < 4; ok++) {
        host_fail_allocations_after(ok);
        char **bad = devm_kasprintf_strarray(dev, "line", 2);
        // Comes before the assertion, which may leave the test early with allocations still
        // failing.
        host_stop_failing_allocations();
        ASSERT_TRUE(IS_ERR(bad)) << ok;
        EXPECT_EQ(PTR_ERR(bad), -12);
        // The one record left is that of the first, successful array.
        EXPECT_EQ(host_device_records(dev), 1) << ok;
    }
    host_device_destroy(dev);
}

TEST(StringHelpers, HexAndDumps)
{
    for (int c = 0; c < 256; c++) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        ASSERT_EQ(hex_to_bin((unsigned char)c), want) << c;
    }
    u8 out[3] = {};
    EXPECT_EQ(hex2bin(out, "0aFf", 2), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(hex2bin(out, "zz", 1), -22);
    char hex[8];
    // bin2hex returns the position after the last digit and writes no NUL.
    EXPECT_EQ(bin2hex(hex, "\x01\xab", 2), hex + 4);
    EXPECT_EQ(std::string(hex, 4), "01ab");

    u8 data[32];
    for (int i = 0; i < 32; i++)
        data[i] = (u8)i;
    char line[200];
    int n = hex_dump_to_buffer(data, 16, 16, 1, line, sizeof(line), true);
    std::string want = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
    ASSERT_EQ(want.size(), 47u);
    // 16 bytes take 16 * 3 - 1 = 47 columns and the text starts at column 49, giving 65 characters
    // in all. Bytes 00 to 0f are unprintable and show as dots.
    want += std::string(49 - 47, ' ') + "................";
    EXPECT_EQ(std::string(line), want);
    EXPECT_EQ(n, (int)want.size());
    data[1] = 'A';
    // Groups are printed as numbers in host order: bytes 00 41 02 03 become 03024100 on a
    // little-endian host.
    hex_dump_to_buffer(data, 8, 16, 4, line, sizeof(line), false);
    EXPECT_STREQ(line, "03024100 07060504");
    hex_dump_to_buffer(data, 8, 16, 8, line, sizeof(line), false);
    EXPECT_STREQ(line, "0706050403024100");
    hex_dump_to_buffer(data, 6, 16, 4, line, sizeof(line), false); // 4 does not divide 6
    EXPECT_STREQ(line, "00 41 02 03 04 05");
    // A buffer too short for the line still gets the full length as the return value, here 65.
    EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 1, line, 10, true), 49 + 16);
    // Eight groups of four digits with a space between them: 39 characters.
    EXPECT_EQ(hex_dump_to_buffer(data, 16, 16, 2, line, 10, false), 5 * 8 - 1);
    EXPECT_EQ(hex_dump_to_buffer(data, 0, 16, 1, line, sizeof(line), true), 0);

    host_log_take();
    // 20 bytes at 16 per row put the last four on a second row, at offset 0x10.
    print_hex_dump("", "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, false);
    std::string log = host_log_take();
    EXPECT_NE(log.find("pfx: 00000010: 10 11 12 13"), std::string::npos) << log;
}

TEST(ErrName, Names)
{
    // The sign of the number decides whether the name carries a minus.
    EXPECT_STREQ(errname(-12), "-ENOMEM");
    EXPECT_STREQ(errname(12), "ENOMEM");
    EXPECT_STREQ(errname(-517), "-EPROBE_DEFER");
    EXPECT_STREQ(errname(-133), "-EHWPOISON");
    EXPECT_STREQ(errname(-530), "-ERECALLCONFLICT");
    EXPECT_EQ(errname(-41), nullptr);
    EXPECT_EQ(errname(-520), nullptr);
    EXPECT_EQ(errname(-600), nullptr);
    EXPECT_EQ(errname(0), nullptr);
    // INT_MIN has no positive counterpart in int, so it must be turned away without relying on its
    // negation.
    EXPECT_EQ(errname(INT_MIN), nullptr);
}
