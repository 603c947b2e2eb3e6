// Load options to command line: UTF-16 to UTF-8, where the line ends, the cut
// of over-long lines, and the entry's reaction when it cannot be made.
#include "fake_fw.h"

using namespace fakefw;

namespace {

struct Cmdline : Test {
    // converts the current load options; returns the line, checks the size
    std::string convert()
    {
        // Starts at -1, so a size that was not written fails the check below.
        int size = -1;
        char *line = stub_convert_cmdline(&fw->image, &size);
        EXPECT_NE(line, nullptr);
        if (!line)
            return "<null>";
        std::string s(line);
        // The reported size includes the terminating NUL. The string stops at the first NUL, so
        // one inside the line would show up as a mismatch.
        EXPECT_EQ(size, (int)s.size() + 1);
        // The line is pool memory that belongs to the caller.
        stub_bs()->free_pool(line);
        return s;
    }
};

struct conversion_case {
    const char *what;
    std::u16string units;
    // Whether a NUL unit follows the text. Without one only the byte count ends it.
    bool terminated;
    std::string expect;
};

TEST_F(Cmdline, ConvertsUtf16AndStopsWhereTheLineEnds)
{
    // A surrogate without its partner becomes U+FFFD (ef bf bd), and the unit after it is read
    // afresh: in d83d d83d de00 the first is replaced and the other two form U+1F600. A high half
    // cut off by the end of the data is dropped, but before a NUL it is replaced.
    const conversion_case cases[] = {
        {"ascii", u"console=ttyAMA0 root=/dev/vda", true, "console=ttyAMA0 root=/dev/vda"},
        {"no terminator", u"quiet nokaslr", false, "quiet nokaslr"},
        {"newline ends it", u"a=1\nb=2", true, "a=1"},
        {"NUL inside ends it", std::u16string(u"a=1") + u'\0' + u"b=2", false, "a=1"},
        {"two and three bytes", u"x=\u00e9\u20ac", true, "x=\xc3\xa9\xe2\x82\xac"},
        {"surrogate pair", u"x=\U0001F600", true, "x=\xf0\x9f\x98\x80"},
        {"lone high surrogate", std::u16string(u"a") + u'\xd800' + u"b", true, "a\xef\xbf\xbd" "b"},
        {"lone low surrogate", std::u16string(u"a") + u'\xdc00' + u"b", true, "a\xef\xbf\xbd" "b"},
        {"high surrogate last, unterminated", std::u16string(u"ab") + u'\xd83d', false, "ab"},
        {"high surrogate before NUL", std::u16string(u"ab") + u'\xd83d', true, "ab\xef\xbf\xbd"},
        {"two high surrogates", std::u16string(u"a") + u'\xd83d' + u'\xd83d' + u'\xde00', true,
         "a\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"empty", u"", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_options(c.units, c.terminated);
        EXPECT_EQ(convert(), c.expect);
    }
    // Malformed UTF-16 is repaired without any message.
    EXPECT_EQ(take_console(), "");
}

TEST_F(Cmdline, OddByteCountsAndMissingOptions)
{
    // the half unit at the end is not part of the line
    set_options_bytes({'a', 0, 'b', 0, 'c'});
    // Five bytes hold two whole units.
    EXPECT_EQ(convert(), "ab");
    fw->image.load_options = nullptr;
    // The size is not zero on purpose: a null pointer must give an empty line whatever size comes
    // with it.
    fw->image.load_options_size = 40;
    EXPECT_EQ(convert(), "");
    set_options_bytes({'a'});
    // One byte is less than a unit, so the line is empty.
    EXPECT_EQ(convert(), "");
}

TEST_F(Cmdline, OverLongLinesAreCutAtTheLastUnquotedSpace)
{
    struct {
        const char *what;
        std::u16string units;
        std::string expect;
        // The number of bytes kept, as the message reports it. With no space to cut at it is 0, as
        // a word is not kept in part. In the quoted row only the space at index 1 lies outside
        // quotes, so "a" remains.
        int cut;
    } cases[] = {
        {"no white space", std::u16string(3000, u'x'), "", 0},
        {"cut at the last space", u"a b " + std::u16string(3000, u'x'), "a b", 3},
        {"quoted spaces do not count", u"a \"b c " + std::u16string(3000, u'x') + u"\" d", "a", 1},
        {"tab is white space", u"ab\t" + std::u16string(2100, u'y'), "ab", 2},
        // 682 three-byte characters take 2046 bytes, two more than fit
        {"multi-byte characters", u"k " + std::u16string(682, u'\u20ac'), "k", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_options(c.units);
        EXPECT_EQ(convert(), c.expect);
        EXPECT_EQ(take_console(), "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.cut) +
                                      " bytes\n");
    }
}

TEST_F(Cmdline, TheLongestLineThatFitsIsKept)
{
    // With its NUL this line fills 2048 bytes exactly, and it is accepted without a terminator in
    // the options.
    set_options(std::u16string(2047, u'x'), false);
    EXPECT_EQ(convert().size(), 2047u);
    // a high surrogate as the very last unit counts nothing
    set_options(std::u16string(2047, u'x') + u'\xd800', false);
    EXPECT_EQ(convert().size(), 2047u);
    EXPECT_EQ(take_console(), "");
    // a pair that would end at byte 2050 does not fit
    set_options(u"a " + std::u16string(2043, u'x') + u"\U0001F600", false);
    // 2 + 2043 bytes come before the pair, and its four would make 2049, over the limit of 2047.
    // The line then goes back to its only space, not just to the character before the pair.
    EXPECT_EQ(convert(), "a");
    EXPECT_NE(take_console().find("truncated to 1 bytes"), std::string::npos);
}

TEST_F(Cmdline, LoadOptionsAreMeasuredRaw)
{
    fw->have_tcg2 = true;
    set_options(u"quiet");
    // The conversion does the measuring itself, so its result is not needed here.
    convert();
    ASSERT_EQ(fw->measured.size(), 1u);
    // Six UTF-16 units of two bytes each, not the length of the converted text.
    EXPECT_EQ(fw->measured[0].first, 12u); // the bytes, terminator included
    EXPECT_EQ(fw->measured[0].second, 0x8F3B22EDu);
}

TEST_F(Cmdline, FailedAllocationEndsTheStub)
{
    set_options(u"quiet");
    fw->fail_pool_at = 1;
    int size = -1;
    EXPECT_EQ(stub_convert_cmdline(&fw->image, &size), nullptr);

    // Set again for the second run, where the command line is the stub's first pool allocation.
    fw->fail_pool_at = 1;
    EXPECT_EQ(stub_efi_main(image_handle(), stub_systab), EFI_OUT_OF_RESOURCES);
    // The whole console is compared, so the stub must give up before it prints its boot message.
    EXPECT_EQ(take_console(), "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    EXPECT_TRUE(fw->pools.empty());
}

} // namespace
