// Identifiers and text encodings: UUIDs against uuidgen, base64 against the
// base64 tool, UCS-2 to UTF-8 against iconv, and the small helpers.
#include <ovrel/base64.h>
#include <ovrel/bcd.h>
#include <ovrel/net_utils.h>
#include <ovrel/sprintf.h>
#include <ovrel/ucs2_string.h>
#include <ovrel/uuid.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// Runs a shell command with input on its standard input; answers its output.
std::string run_tool(const std::string &cmd, const std::string &input = "")
{
    // mkstemp rewrites the six X's in place, so this has to be a writable array, and path names
    // the created file from then on.
    char path[] = "/tmp/host_text_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // The input is written by size, so zero bytes in binary data reach the tool. The file is
    // complete before the command starts, so a command with much output cannot block against input
    // still being sent.
    EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
    close(fd);
    // The redirection follows the last word of cmd, so for a shell loop it applies to the loop as
    // a whole.
    std::string full = cmd + " < " + path;
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    // The shell opens the file by name, so it is removed only after pclose has waited for the
    // command to end.
    unlink(path);
    return out;
}

// An unknown name makes the shell's lookup print nothing, so empty output means the tool is
// absent. run_tool also answers "" when it cannot create its file, and the calling tests then skip
// as well.
bool have_tool(const char *name)
{
    return !run_tool(std::string("command -v ") + name + " 2>/dev/null").empty();
}

std::string hex(const u8 *b, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; i++) {
        host_snprintf(t, sizeof(t), "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST(Uuid, ParseAndValidate)
{
    uuid_t u;
    guid_t g;
    const char *text = "00112233-4455-6677-8899-aabbccddeeff";

    ASSERT_EQ(uuid_parse(text, &u), 0);
    EXPECT_EQ(hex(u.b, 16), "00112233445566778899aabbccddeeff");
    ASSERT_EQ(guid_parse(text, &g), 0);
    // The first three groups are stored low byte first: 00112233 becomes 33221100, 4455 becomes
    // 5544 and 6677 becomes 7766. The last eight bytes keep their text order.
    EXPECT_EQ(hex(g.b, 16), "33221100554477668899aabbccddeeff");
    EXPECT_EQ(uuid_parse("00112233-4455-6677-8899-AABBCCDDEEFF", &u), 0);
    EXPECT_EQ(u.b[15], 0xff);

    // The fourth row still has 36 characters, but its first hyphen comes one place early, so a
    // check of the length alone would accept it.
    struct {
        const char *s;
        bool valid;
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-aabbccddeeffTRAILING", true}, // terminator unchecked
        {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"0011223-34455-6677-8899-aabbccddeeff", false},
        {"00112233-4455-6677-8899_aabbccddeeff", false},
        {"00112233-4455-6677-8899-aabbccddeef", false},
        {"", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(uuid_is_valid(c.s), c.valid) << c.s;
        // Refilled for each row, so a result left by an earlier valid string cannot pass for an
        // untouched one.
        memset(&u, 0x77, sizeof(u));
        EXPECT_EQ(uuid_parse(c.s, &u), c.valid ? 0 : -22) << c.s;
        if (!c.valid)
            EXPECT_EQ(u.b[0], 0x77); // untouched
    }
}

TEST(Uuid, AgreesWithUuidgen)
{
    if (!have_tool("uuidgen"))
        GTEST_SKIP() << "uuidgen not installed";
    // Each of the eight rounds prints one random and one time-based UUID, which gives both version
    // digits, 4 and 1, and 16 lines in all.
    std::string out = run_tool("for i in 1 2 3 4 5 6 7 8; do uuidgen -r; uuidgen -t; done");
    std::istringstream lines(out);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(uuid_is_valid(line.c_str())) << line;
        uuid_t u;
        guid_t g;
        ASSERT_EQ(uuid_parse(line.c_str(), &u), 0);
        ASSERT_EQ(guid_parse(line.c_str(), &g), 0);
        // the formatter's UUID conversions give the text back
        char back[64];
        snprintf(back, sizeof(back), "%pUb", u.b);
        EXPECT_EQ(line, back);
        snprintf(back, sizeof(back), "%pUl", g.b);
        EXPECT_EQ(line, back);
        // the version nibble as uuidgen wrote it, the RFC 4122 variant
        EXPECT_EQ(u.b[6] >> 4, line[14] - '0');
        EXPECT_EQ(u.b[8] & 0xc0, 0x80);
        seen++;
    }
    // Without this count, a uuidgen that printed nothing would let the loop pass with no checks
    // made.
    EXPECT_EQ(seen, 16);
}

TEST(Uuid, Generate)
{
    uuid_t u;
    guid_t g;
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        uuid_gen(&u);
        EXPECT_EQ(u.b[6] & 0xf0, 0x40);
        EXPECT_EQ(u.b[8] & 0xc0, 0x80);
        guid_gen(&g);
        // The third group is stored low byte first in a guid_t, so the version nibble sits in byte
        // 7 instead of byte 6. Byte 8 lies outside the swapped groups, so the variant bits stay
        // where they are in a uuid_t.
        EXPECT_EQ(g.b[7] & 0xf0, 0x40);
        EXPECT_EQ(g.b[8] & 0xc0, 0x80);
        // both read as version 4 in text form
        char t[64];
        snprintf(t, sizeof(t), "%pUb", u.b);
        EXPECT_EQ(t[14], '4');
        snprintf(t, sizeof(t), "%pUl", g.b);
        EXPECT_EQ(t[14], '4');
        seen.insert(hex(u.b, 16));
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Base64, Cases)
{
    char out[16];
    u8 bin[16];

    EXPECT_EQ(base64_encode((const u8 *)"abc", 3, out), 4);
    EXPECT_EQ(std::string(out, 4), "YWJj");
    EXPECT_EQ(base64_encode((const u8 *)"a", 1, out), 4);
    EXPECT_EQ(std::string(out, 4), "YQ==");
    EXPECT_EQ(base64_encode((const u8 *)"ab", 2, out), 4);
    EXPECT_EQ(std::string(out, 4), "YWI=");
    EXPECT_EQ(base64_encode((const u8 *)"a", 0, out), 0);
    EXPECT_EQ(base64_encode((const u8 *)"a", -1, out), 0);

    // Two characters carry 12 bits, one byte and 4 left over. In "YQ" those are 0000 and it
    // decodes; in "YR" they are 0001 and it is rejected, though the same characters followed by
    // "==" are accepted. Padding may also stand in the middle, as in "Y=Q".
    struct {
        const char *in;
        int result;
    } cases[] = {
        {"YQ", 1}, {"YR", -1}, {"YR==", 1}, {"Y*", -1}, {"YQ==", 1},
        {"YWJj", 3}, {"Y=Q", 1}, {"", 0}, {"+/+/", 3}, {"YW\nJj", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(base64_decode(c.in, (int)strlen(c.in), bin), c.result) << c.in;
    EXPECT_EQ(base64_decode("YR==", 4, bin), 1);
    EXPECT_EQ(bin[0], 'a');
    // The length is explicit, so the zero byte counts as an input character and is rejected
    // instead of ending the text early.
    EXPECT_EQ(base64_decode("Y\0==", 4, bin), -1);
}

TEST(Base64, AgreesWithBase64Tool)
{
    if (!have_tool("base64"))
        GTEST_SKIP() << "base64 not installed";
    // The fixed seed repeats the same data on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (int len = 0; len < 48; len++) {
        std::string data;
        for (int i = 0; i < len; i++)
            data += (char)(rng() & 0xff);
        char enc[128];
        int n = base64_encode((const u8 *)data.data(), len, enc);
        ASSERT_EQ(n, BASE64_CHARS(len));
        // With -w0 the tool neither wraps its output nor ends it with a newline, which the exact
        // comparison below needs.
        std::string theirs = run_tool("base64 -w0", data);
        ASSERT_EQ(std::string(enc, n), theirs) << "length " << len;
        // the tool's decoder reads ours back, and ours reads its text back
        EXPECT_EQ(run_tool("base64 -d", std::string(enc, n)), data);
        u8 dec[64];
        ASSERT_EQ(base64_decode(theirs.data(), (int)theirs.size(), dec), len);
        EXPECT_EQ(std::string((const char *)dec, len), data);
    }
}

TEST(SmallEncodings, BcdAndMac)
{
    EXPECT_EQ(_bcd2bin(0x59), 59u);
    EXPECT_EQ(_bin2bcd(59), 0x59);
    // Two decimal digits fill one BCD byte, so 99 is the largest value that can make the round
    // trip.
    for (unsigned v = 0; v < 100; v++)
        EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);

    u8 mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(mac_pton("00:11:22:33:44:55", mac));
    EXPECT_EQ(hex(mac, 6), "001122334455");
    EXPECT_TRUE(mac_pton("AA:bb:Cc:dD:ee:FF and more", mac));
    EXPECT_EQ(hex(mac, 6), "aabbccddeeff");
    for (const char *bad : {"00-11-22-33-44-55", "00:11:22:33:44:5", "00:11:22:33:44:5g",
                            "0:011:22:33:44:55", ""}) {
        // One of the bad strings goes wrong only at its last character, so the six bytes staying
        // at 9 shows that nothing is stored before the whole address has been checked.
        memset(mac, 9, sizeof(mac));
        EXPECT_FALSE(mac_pton(bad, mac)) << bad;
        EXPECT_EQ(hex(mac, 6), "090909090909") << bad;
    }
}

TEST(Ucs2, Lengths)
{
    const ucs2_char_t s[] = {'a', 0x20ac, 0x7ff, 0x80, 0xd800, 0};
    const ucs2_char_t t[] = {'a', 0x20ac, 0x7ff, 0xffff, 0};

    EXPECT_EQ(ucs2_strlen(s), 5u);
    EXPECT_EQ(ucs2_strnlen(s, 3), 3u);
    EXPECT_EQ(ucs2_strnlen(s, 9), 5u);
    // The limit and the result are in bytes without the terminator: 7 bytes hold three whole
    // 2-byte units, hence 6.
    EXPECT_EQ(ucs2_strsize(s, 7), 6u); // whole units only
    EXPECT_EQ(ucs2_strsize(s, 100), 10u);
    EXPECT_EQ(ucs2_utf8size(s), 1u + 3 + 2 + 2 + 3);
    EXPECT_EQ(ucs2_strncmp(s, t, 3), 0);
    EXPECT_EQ(ucs2_strncmp(s, t, 4), -1); // 0x80 < 0xffff: unsigned
    EXPECT_EQ(ucs2_strncmp(t, s, 4), 1);
    EXPECT_EQ(ucs2_strncmp(s, s, 100), 0);
    EXPECT_EQ(ucs2_strncmp(s, t, 0), 0);
}

TEST(Ucs2, AsUtf8)
{
    const ucs2_char_t euro[] = {0x20ac, 0};
    u8 out[8];

    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(ucs2_as_utf8(out, euro, 3), 3u);
    EXPECT_EQ(hex(out, 4), "e282acee"); // filled exactly: no terminator
    EXPECT_EQ(ucs2_as_utf8(out, euro, 4), 3u);
    EXPECT_EQ(hex(out, 4), "e282ac00");
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(ucs2_as_utf8(out, euro, 2), 0u); // does not fit: only the terminator
    EXPECT_EQ(hex(out, 2), "00ee");

    const ucs2_char_t mixed[] = {'a', 0xe9, 0x20ac, 'b', 0};
    memset(out, 0xee, sizeof(out));
    // After three bytes two are left, so the euro sign stops the conversion. The 'b' behind it
    // would fit, but it is not pulled forward.
    EXPECT_EQ(ucs2_as_utf8(out, mixed, 5), 3u); // 'a', e-acute; the euro sign needs 3
    EXPECT_EQ(hex(out, 4), "61c3a900");
    EXPECT_EQ(ucs2_as_utf8(out, mixed, 8), 7u);
    EXPECT_EQ(hex(out, 8), "61c3a9e282ac6200");
}

TEST(Ucs2, AgreesWithIconv)
{
    if (!have_tool("iconv"))
        GTEST_SKIP() << "iconv not installed";
    std::mt19937 rng(99);
    std::vector<ucs2_char_t> units;
    for (int i = 0; i < 3000; i++) {
        ucs2_char_t c;
        // One range for each UTF-8 length: 1 to 0x7f, 0x80 to 0x7ff, and 0x800 to 0xffff. Zero is
        // left out because it would end the string early for the ucs2 functions.
        switch (rng() % 3) {
        case 0: c = (ucs2_char_t)(1 + rng() % 0x7f); break;
        case 1: c = (ucs2_char_t)(0x80 + rng() % 0x780); break;
        default: c = (ucs2_char_t)(0x800 + rng() % 0xf800); break;
        }
        if (c >= 0xd800 && c < 0xe000) // surrogate halves are not characters to iconv
            continue;
        units.push_back(c);
    }
    std::string le;
    // Low byte first whatever the host's byte order, to match the UCS-2LE named to iconv.
    for (ucs2_char_t c : units) {
        le += (char)(c & 0xff);
        le += (char)(c >> 8);
    }
    // Added only after the iconv input is built: our functions need the terminator, but iconv
    // would convert it as one more character.
    units.push_back(0);
    std::string theirs = run_tool("iconv -f UCS-2LE -t UTF-8", le);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ucs2_utf8size(units.data()), theirs.size());
    std::vector<u8> mine(theirs.size() + 1);
    EXPECT_EQ(ucs2_as_utf8(mine.data(), units.data(), mine.size()), theirs.size());
    EXPECT_EQ(std::string((const char *)mine.data(), theirs.size()), theirs);
    EXPECT_EQ(mine.back(), 0);
}

} // namespace
