// The boot-time decompressors against streams made by the real tools: each
// way of calling them, concatenated data, and damaged input.
#include <ovrel/decompress/generic.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include "decompress_fixture.h"

// the lzop header parser (no header of its own: only the reader uses it)
int parse_header(u8 *input, long *skip, long in_len);

namespace {

// Runs the decompressors on streams made by the real command-line tools. Each row of the table
// gives a command, the name that detection must report, and whether wrong output can be noticed;
// the parameterised tests run once per row, and the later tests cover details of single formats.
// Output and messages go through the capture callbacks into the shared flushed and last_error, so
// reset_capture has to run before each decoder call whose results are checked.
struct format_case {
    const char *command; // compressor reading stdin, writing stdout
    const char *name;    // what decompress_method reports
    bool checked;        // the stream carries a checksum of the data
};

// The rows without a checksum are zstd with --no-check, the legacy lz4 format and lzop with -F.
// For these a damaged stream may decode to wrong data unnoticed.
const format_case formats[] = {
    {"gzip -c", "gzip", true},
    {"gzip -9 -c", "gzip", true},
    {"bzip2 -c", "bzip2", true},
    {"bzip2 -1 -c", "bzip2", true},
    {"xz -c --check=crc32", "xz", true},
    {"xz -c", "xz", true},
    {"xz -c --format=lzma", "lzma", true},
    {"xz -c -1e --format=lzma", "lzma", true},
    {"zstd -q -c", "zstd", true},
    {"zstd -q -c --no-check -19", "zstd", false},
    {"lz4 -q -l -c", "lz4", false},
    {"lzop -c", "lzo", true},
    {"lzop -c --crc32", "lzo", true},
    {"lzop -c -F", "lzo", false},
    {"lzop -c -9", "lzo", true},
};

class Formats : public ::testing::TestWithParam<format_case> {};

// A wrong name is recorded without ending the test, and the returned function may be null, so the
// parameterised tests assert on it before calling.
decompress_fn method_of(const bytes &data, const char *expected_name)
{
    const char *name = nullptr;
    decompress_fn fn = decompress_method(data.data(), data.size(), &name);
    EXPECT_STREQ(name, expected_name);
    return fn;
}

// Input in memory, output through flush; then into a caller buffer; then
// input through fill in small chunks. Trailing data is left unconsumed.
TEST_P(Formats, DecodesToolOutputEveryWay)
{
    const format_case &f = GetParam();
    bytes plain = sample_data(700000, 11);
    bytes packed = pipe_through(f.command, plain);
    decompress_fn fn = method_of(packed, f.name);
    ASSERT_NE(fn, nullptr);

    bytes input = packed;
    // The decoder must stop at the end of its own stream and not take these bytes for damage or
    // for more data.
    input.insert(input.end(), {0, 0, 0, 0, '0', '7', '0'}); // what may follow in an initramfs
    reset_capture();
    // Starting at -1 shows whether the decoder really sets the position.
    long pos = -1;
    EXPECT_EQ(fn(input.data(), input.size(), nullptr, capture_flush, nullptr, &pos, capture_error), 0)
        << last_error;
    EXPECT_EQ(flushed, plain);
    EXPECT_EQ(pos, (long)packed.size());
    EXPECT_EQ(last_error, "");

    reset_capture();
    // The buffer is 64 bytes too long and filled with 0xee, so a write just past the end of the
    // output shows up.
    bytes out(plain.size() + 64, 0xee);
    pos = -1;
    // Without a flush function the output goes straight to the caller's buffer.
    EXPECT_EQ(fn(input.data(), input.size(), nullptr, nullptr, out.data(), &pos, capture_error), 0)
        << last_error;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    EXPECT_EQ(out[plain.size()], 0xee);
    EXPECT_EQ(pos, (long)packed.size());

    reset_capture();
    // The fill source has no trailing bytes. An odd chunk of 777 bytes makes headers and blocks
    // straddle the refills.
    fill_source = packed;
    fill_chunk = 777;
    EXPECT_EQ(fn(nullptr, 0, serve_fill, capture_flush, nullptr, &pos, capture_error), 0)
        << last_error;
    EXPECT_EQ(flushed, plain);
}

// bzip2 answers data errors by code alone; every other failure has a message.
bool reported(const format_case &f, int r)
{
    // For bzip2 a missing message is accepted, except when the input ended early. The answer rests
    // on last_error, so it must be asked right after the decoder call.
    return !last_error.empty() || (!strcmp(f.name, "bzip2") && r != RETVAL_UNEXPECTED_INPUT_EOF);
}

// Damaged streams: every cut fails with a message; a flipped byte either
// fails or, where the format carries a checksum of the data, can only be
// accepted with the right output. Never a crash or an endless loop.
TEST_P(Formats, DamagedStreamsFailCleanly)
{
    const format_case &f = GetParam();
    bytes plain = sample_data(200000, 5);
    bytes packed = pipe_through(f.command, plain);
    decompress_fn fn = method_of(packed, f.name);
    ASSERT_NE(fn, nullptr);

    // The step spreads about 23 cuts over the stream, and the added 1 keeps it above zero for
    // short ones: 2300 bytes give a step of 101.
    for (size_t cut = 2; cut < packed.size(); cut += 1 + packed.size() / 23) {
        reset_capture();
        // The copy ends exactly at the cut, so a read beyond it leaves the buffer.
        bytes part(packed.begin(), packed.begin() + cut);
        long pos = 0;
        int r = fn(part.data(), part.size(), nullptr, capture_flush, nullptr, &pos, capture_error);
        EXPECT_NE(r, 0) << "cut at " << cut;
        EXPECT_TRUE(reported(f, r)) << "cut at " << cut;
        // Blocks decoded before the cut may already have been flushed, so partial output is fine,
        // but never more than the original.
        EXPECT_LE(flushed.size(), plain.size());
    }
    for (size_t at = 0; at < packed.size(); at += 1 + packed.size() / 41) {
        reset_capture();
        bytes bad = packed;
        // fn was chosen from the intact stream, so even a flip in the magic bytes reaches the
        // decoder itself.
        bad[at] ^= 0x5a;
        long pos = 0;
        int r = fn(bad.data(), bad.size(), nullptr, capture_flush, nullptr, &pos, capture_error);
        // Success is allowed because some bytes, such as the time stamp in a gzip header, do not
        // affect the data.
        if (r == 0 && f.checked)
            EXPECT_EQ(flushed, plain) << "flip at " << at << " accepted with wrong output";
        if (r != 0)
            EXPECT_TRUE(reported(f, r)) << "flip at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Formats, ::testing::ValuesIn(formats));

TEST(DecompressMethod, RecognitionByMagic)
{
    const char *name = "x";
    // One byte is too short to recognise, and the name must be reset to null instead of keeping
    // its old value.
    const unsigned char one[] = {0x1f};
    EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    // Detection accepts this second gzip magic, but gunzip itself refuses it. The case shows that
    // a recognised stream can still fail at once, with the position set back from 5 to 0.
    const unsigned char odd[] = {0x1f, 0x9e, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    decompress_fn fn = decompress_method(odd, sizeof(odd), &name);
    EXPECT_STREQ(name, "gzip");
    ASSERT_EQ(fn, gunzip);
    reset_capture();
    long pos = 5;
    EXPECT_EQ(fn((unsigned char *)odd, sizeof(odd), nullptr, capture_flush, nullptr, &pos, capture_error), -1);
    EXPECT_EQ(last_error, "Not a gzip file");
    EXPECT_EQ(pos, 0);
    // An uncompressed cpio archive starts like this, and no decoder claims it.
    const unsigned char none[] = {'0', '7'};
    EXPECT_EQ(decompress_method(none, 2, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    host_log_take();
}

// Decodes a stream held in memory, with output through flush, and leaves the results in flushed
// and last_error. The data is taken by value, so the caller's bytes stay as they are; a local
// position stands in when none is asked for.
int decode(decompress_fn fn, bytes data, long *pos = nullptr)
{
    reset_capture();
    long p = 0;
    return fn(data.data(), data.size(), nullptr, capture_flush, nullptr, pos ? pos : &p, capture_error);
}

TEST(Gzip, NameSkippedAndTrailerChecked)
{
    std::string dir = fixture_dir("gzname");
    bytes plain = sample_data(5000, 1);
    write_file(dir + "/named-file", plain);
    ASSERT_EQ(run("gzip -N '" + dir + "/named-file'"), 0);
    bytes packed = read_file(dir + "/named-file.gz");
    // Bit 3 of the flag byte says that a file name is stored; without it the test would not reach
    // the code that skips the name.
    ASSERT_TRUE(packed[3] & 8);
    EXPECT_EQ(decode(gunzip, packed), 0);
    EXPECT_EQ(flushed, plain);

    // a wrong CRC-32 or length in the trailer is refused
    bytes bad = packed;
    // The trailer is the CRC-32 followed by the length, 4 bytes each, so this is the first byte of
    // the CRC.
    bad[bad.size() - 8] ^= 1;
    EXPECT_EQ(decode(gunzip, bad), -1);
    EXPECT_EQ(last_error, "crc error");
    bad = packed;
    // The last byte of the stream belongs to the length, which leaves the CRC right.
    bad[bad.size() - 1] ^= 1;
    EXPECT_EQ(decode(gunzip, bad), -1);
    EXPECT_EQ(last_error, "length error");
    // a name running to the end of the input
    bytes header = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'};
    // The flag promises a name, but no NUL ends it before the input does.
    EXPECT_EQ(decode(gunzip, header), -1);
    EXPECT_EQ(last_error, "header error");
    run("rm -rf '" + dir + "'");
}

TEST(Lz4, ConcatenatedLegacyStreamsDecodeAsOne)
{
    // The legacy format cuts its data into blocks of 8 MiB, so 9000000 bytes need two and the
    // second stream covers block changes as well as the join.
    bytes a = sample_data(30000, 2), b = sample_data(9000000, 3);
    bytes pa = pipe_through("lz4 -q -l -c", a), pb = pipe_through("lz4 -q -l -c", b);
    bytes both = pa;
    both.insert(both.end(), pb.begin(), pb.end());
    long pos = 0;
    EXPECT_EQ(decode(unlz4, both, &pos), 0) << last_error;
    bytes expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(flushed, expect);
    // Both streams count as consumed, unlike bunzip2, which stops after the first.
    EXPECT_EQ(pos, (long)both.size());

    reset_capture();
    EXPECT_EQ(unlz4(both.data(), both.size(), serve_fill, capture_flush, nullptr, &pos, capture_error), -1);
    EXPECT_EQ(last_error, "Both input pointer and fill function provided,");
    reset_capture();
    EXPECT_EQ(unlz4(both.data(), both.size(), nullptr, nullptr, nullptr, &pos, capture_error), -1);
    EXPECT_EQ(last_error, "NULL output pointer and no flush function provided");
    // Just the last of the four magic bytes is off by one.
    bytes wrong = {0x02, 0x21, 0x4c, 0x19, 0, 0};
    EXPECT_EQ(decode(unlz4, wrong), -1);
    EXPECT_EQ(last_error, "invalid header");
}

TEST(Zstd, MissingEndIsTruncated)
{
    bytes plain = sample_data(400000, 4);
    bytes packed = pipe_through("zstd -q -c", plain);
    // Enough is cut to remove the 4-byte checksum and the end of the last block.
    bytes cut(packed.begin(), packed.end() - 10);
    EXPECT_EQ(decode(unzstd, cut), -1);
    EXPECT_EQ(last_error, "ZSTD-compressed data is truncated");
    // Four bytes of magic and one more are too few for a frame header, which gets a message of its
    // own.
    bytes header(packed.begin(), packed.begin() + 5);
    EXPECT_EQ(decode(unzstd, header), -1);
    EXPECT_EQ(last_error, "ZSTD-compressed data has an incomplete frame header");
    bytes magic = packed;
    magic[3] ^= 0x40;
    EXPECT_EQ(decode(unzstd, magic), -1);
    EXPECT_EQ(last_error, "Input is not in the ZSTD format (wrong magic bytes)");
}

TEST(Xz, ResultMapping)
{
    bytes plain = sample_data(100000, 6);
    bytes packed = pipe_through("xz -c", plain);
    bytes magic = packed;
    magic[2] ^= 1;
    EXPECT_EQ(decode(unxz, magic), -1);
    EXPECT_EQ(last_error, "Input is not in the XZ format (wrong magic bytes)");
    bytes data = packed;
    // The middle of the stream lies well past the magic and headers, so the damage is met as
    // corrupt data.
    data[data.size() / 2] ^= 0x10;
    EXPECT_EQ(decode(unxz, data), -1);
    EXPECT_EQ(last_error, "XZ-compressed data is corrupt");
}

TEST(Bzip2, HeaderLevelsCrcAndConcatenation)
{
    bytes plain = sample_data(1000000, 8);
    bytes packed = pipe_through("bzip2 -9 -c", plain);
    bytes second = pipe_through("bzip2 -c", bytes(1000, 'z'));
    bytes both = packed;
    both.insert(both.end(), second.begin(), second.end());
    long pos = 0;
    EXPECT_EQ(decode(bunzip2, both, &pos), 0);
    // The second stream is left unread, and the position points to its start.
    EXPECT_EQ(flushed, plain);
    EXPECT_EQ(pos, (long)packed.size());

    bytes level0 = packed;
    // The fourth byte is the block size digit, valid from 1 to 9.
    level0[3] = '0';
    EXPECT_EQ(decode(bunzip2, level0), RETVAL_NOT_BZIP_DATA);
    bytes nobzh = packed;
    nobzh[2] = 'H';
    EXPECT_EQ(decode(bunzip2, nobzh), RETVAL_NOT_BZIP_DATA);

    // the stored stream CRC is the last 32 bits before the byte padding
    bytes small = pipe_through("bzip2 -c", sample_data(3000, 9));
    bool found = false;
    // bzip2 ends on any bit of a byte, so the place of the CRC is not known in advance. Up to 7
    // padding bits and 32 CRC bits lie within the last 40, and flipping them one at a time must
    // hit the CRC. For bit 10 that is bit 2 of the last byte but one.
    for (int bit = 0; bit < 40 && !found; bit++) {
        bytes bad = small;
        size_t byte = small.size() - 1 - bit / 8;
        bad[byte] ^= 1 << (bit % 8);
        // Both the code and the message are needed to tell a CRC mismatch from other damage.
        if (decode(bunzip2, bad) == RETVAL_LAST_BLOCK &&
            last_error == "Data integrity error when decompressing.")
            found = true;
    }
    EXPECT_TRUE(found);
    bytes cut(small.begin(), small.end() - 20);
    EXPECT_EQ(decode(bunzip2, cut), RETVAL_UNEXPECTED_INPUT_EOF);

    // a flush that takes less is reported
    reset_capture();
    // Without captures the lambda converts to the plain function pointer that the decoder takes.
    auto short_flush = [](void *, unsigned long len) -> long { return len - 1; };
    EXPECT_EQ(bunzip2(small.data(), small.size(), nullptr, short_flush, nullptr, &pos, capture_error),
              RETVAL_UNEXPECTED_OUTPUT_EOF);
    EXPECT_EQ(last_error, "Compressed file ends unexpectedly");
}

TEST(Lzma, HeaderCases)
{
    bytes plain = sample_data(300000, 10);
    bytes packed = pipe_through("xz -c --format=lzma", plain);
    bytes bad = packed;
    // The first byte packs three settings as (pb * 5 + lp) * 9 + lc, which is at most 224, so 225
    // is the first bad value.
    bad[0] = 225;
    EXPECT_EQ(decode(unlzma, bad), -1);
    EXPECT_EQ(last_error, "bad header");
    bytes cut(packed.begin(), packed.end() - 100);
    EXPECT_EQ(decode(unlzma, cut), -1);
    EXPECT_EQ(last_error, "unexpected EOF");

    // a known size smaller than the dictionary, and a dictionary size of
    // 0 (taken as 1: only literals and distance-1 matches fit)
    bytes tiny = pipe_through("xz -c --format=lzma --lzma1=dict=4096", bytes(50, 'a'));
    // The header is one byte of settings, four of dictionary size and eight of output size, low
    // byte first. This writes 50 into the size at offset 5, where xz had marked it as unknown.
    for (int i = 0; i < 8; i++)
        tiny[5 + i] = i == 0 ? 50 : 0;
    EXPECT_EQ(decode(unlzma, tiny), 0) << last_error;
    EXPECT_EQ(flushed, bytes(50, 'a'));
    // Bytes 1 to 4 are the dictionary size. A run of one letter still decodes, as its matches
    // reach back one byte.
    tiny[1] = tiny[2] = tiny[3] = tiny[4] = 0;
    EXPECT_EQ(decode(unlzma, tiny), 0) << last_error;
    EXPECT_EQ(flushed, bytes(50, 'a'));
}

TEST(Lzo, ContainerCases)
{
    std::string dir = fixture_dir("lzop");
    bytes noise = sample_data(10, 1);
    std::mt19937 rng(1);
    noise.resize(300000);
    // Random bytes replace the whole buffer. They do not compress, so lzop stores the blocks as
    // they are and the copying path is used.
    for (auto &b : noise)
        b = rng();
    bytes packed = pipe_through("lzop -c", noise);
    EXPECT_EQ(decode(unlzo, packed), 0) << last_error; // stored blocks
    EXPECT_EQ(flushed, noise);

    // a checksum that does not match its block
    bytes text = sample_data(100000, 2);
    bytes p2 = pipe_through("lzop -c", text);
    bytes bad = p2;
    bad[bad.size() - 100] ^= 0x01;
    EXPECT_EQ(decode(unlzo, bad), -1);
    // The flipped byte may break the compressed format before the checksum is reached, so either
    // message will do.
    EXPECT_TRUE(last_error == "checksum error" || last_error == "Compressed data violation") << last_error;

    bytes hdr = p2;
    hdr[20] ^= 0x01; // inside the header: its checksum fails
    EXPECT_EQ(decode(unlzo, hdr), -1);
    EXPECT_EQ(last_error, "invalid header");

    reset_capture();
    long pos;
    // The input must come from one source: a buffer together with a fill function is refused, and
    // so is neither of them.
    EXPECT_EQ(unlzo(p2.data(), p2.size(), serve_fill, capture_flush, nullptr, &pos, capture_error), -1);
    EXPECT_EQ(last_error, "Both input pointer and fill function provided, don't know what to do");
    reset_capture();
    EXPECT_EQ(unlzo(nullptr, 0, nullptr, capture_flush, nullptr, &pos, capture_error), -1);
    EXPECT_EQ(last_error, "NULL input pointer and missing fill function");
    run("rm -rf '" + dir + "'");
}

// A filtered file has a header 4 bytes longer; its blocks hold the filtered
// bytes, which must not be handed on as the file, with or without checksums.
TEST(Lzo, FilteredFilesAreRefused)
{
    bytes text = sample_data(100000, 3);
    // The header length of an unfiltered file is the baseline for the 4 extra bytes.
    long plain_skip = 0, skip = 0;
    bytes plain = pipe_through("lzop -c", text);
    ASSERT_EQ(parse_header(plain.data(), &plain_skip, plain.size()), 1);
    for (const char *opt : {"--filter=1", "--filter=2 -F"}) {
        bytes packed = pipe_through(std::string("lzop -c ") + opt, text);
        // The header parser accepts a filtered file; the refusal comes from unlzo.
        EXPECT_EQ(parse_header(packed.data(), &skip, packed.size()), 1) << opt;
        EXPECT_EQ(skip, plain_skip + 4) << opt;
        EXPECT_EQ(decode(unlzo, packed), -1) << opt;
        EXPECT_EQ(last_error, "filtered data is not supported") << opt;
        // The refusal has to come before the first block is handed on.
        EXPECT_TRUE(flushed.empty()) << opt;
    }
}

TEST(Decompress, AllocationFailuresAreReported)
{
    bytes plain = sample_data(200000, 12);
    for (const format_case &f : formats) {
        bytes packed = pipe_through(f.command, plain);
        decompress_fn fn = method_of(packed, f.name);
        // The failure is moved step by step through the first few allocations.
        for (long n = 0; n < 6; n++) {
            reset_capture();
            long pos;
            host_fail_allocations_after(n);
            int r = fn(packed.data(), packed.size(), nullptr, capture_flush, nullptr, &pos,
                       capture_error);
            host_stop_failing_allocations();
            // the own decoders answer some allocation failures by code only
            if (r == 0)
                EXPECT_EQ(flushed, plain) << f.command;
            else if (strcmp(f.name, "lzma") && strcmp(f.name, "bzip2"))
                EXPECT_NE(last_error, "") << f.command;
        }
    }
}

} // namespace
