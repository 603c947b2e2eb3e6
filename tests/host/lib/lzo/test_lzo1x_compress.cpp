// LZO1X and lzo-rle: round trips, the stream format's fixed points, bad
// streams, and agreement with the host's liblzo2 in both directions.
#include <ovrel/lzo.h>
#include "../decompress_oracle.h"
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

bytes compress(const bytes &in, bool rle)
{
    bytes out(lzo1x_worst_compress(in.size()));
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    size_t len = 0;
    int r = rle ? lzorle1x_1_compress(in.data(), in.size(), out.data(), &len, wrk.data())
                : lzo1x_1_compress(in.data(), in.size(), out.data(), &len, wrk.data());
    EXPECT_EQ(r, 0);
    out.resize(len);
    return out;
}

int decompress(const bytes &in, bytes &out, size_t cap)
{
    out.assign(cap, 0);
    size_t len = cap;
    int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return r;
}

// Inputs that exercise every instruction: text-like repeats, long runs,
// far matches beyond 16 KB and 48 KB, incompressible noise and zero pages.
std::vector<bytes> sample_inputs()
{
    std::vector<bytes> v;
    std::mt19937 rng(7);
    v.push_back({});
    v.push_back(bytes(20, 'a'));
    v.push_back(bytes(21, 'a'));
    v.push_back(bytes(4096, 0));
    bytes text;
    const char *words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta, "};
    while (text.size() < 200000)
        for (const char *c = words[rng() % 6]; *c; c++)
            text.push_back(*c);
    v.push_back(text);
    bytes noise(70000);
    for (auto &b : noise)
        b = rng();
    v.push_back(noise);
    // a noise block repeated at distances above 16 KB and at 48 KB
    bytes far;
    bytes chunk(20000);
    for (auto &b : chunk)
        b = rng();
    for (int i = 0; i < 4; i++)
        far.insert(far.end(), chunk.begin(), chunk.end());
    bytes chunk2(49000);
    for (auto &b : chunk2)
        b = rng();
    far.insert(far.end(), chunk2.begin(), chunk2.end());
    far.insert(far.end(), chunk2.begin(), chunk2.begin() + 3000);
    v.push_back(far);
    // sparse page: mostly zeros with some data, and long runs of one byte
    bytes sparse(300000, 0);
    for (size_t i = 0; i < sparse.size(); i += 977)
        sparse[i] = rng();
    v.push_back(sparse);
    bytes runs;
    for (int i = 0; i < 200; i++)
        runs.insert(runs.end(), 1 + rng() % 3000, (unsigned char)(rng() % 3));
    v.push_back(runs);
    return v;
}

TEST(Lzo, FixedPointsOfTheFormat)
{
    EXPECT_EQ(compress({}, false), (bytes{17, 0, 0}));
    EXPECT_EQ(compress({}, true), (bytes{17, 1, 17, 0, 0}));
    bytes twenty(20, 'x');
    bytes c = compress(twenty, false);
    ASSERT_EQ(c.size(), 1u + 20 + 3);
    EXPECT_EQ(c[0], 37);

    bytes page(4096, 0);
    bytes z = compress(page, true);
    EXPECT_EQ(z.size(), 41u);
    bytes back;
    EXPECT_EQ(decompress(z, back, 4096), 0);
    EXPECT_EQ(back, page);

    bytes empty;
    EXPECT_EQ(decompress(bytes{17, 0, 0}, empty, 16), 0);
    EXPECT_TRUE(empty.empty());
}

TEST(Lzo, RoundTripsBothVariantsAndBoundedForms)
{
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    for (const bytes &in : sample_inputs()) {
        for (bool rle : {false, true}) {
            bytes c = compress(in, rle);
            bytes back;
            ASSERT_EQ(decompress(c, back, in.size()), 0) << in.size() << " rle " << rle;
            EXPECT_EQ(back, in);

            // the bounded form gives the same stream when it fits exactly,
            // and refuses one byte less
            bytes out(c.size());
            size_t len = out.size();
            int r = rle ? lzorle1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrk.data())
                        : lzo1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrk.data());
            EXPECT_EQ(r, 0);
            out.resize(len);
            EXPECT_EQ(out, c);
            len = c.size() - 1;
            r = rle ? lzorle1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrk.data())
                    : lzo1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrk.data());
            EXPECT_EQ(r, LZO_E_OUTPUT_OVERRUN);

            // output one byte too small
            if (!in.empty()) {
                bytes small;
                EXPECT_EQ(decompress(c, small, in.size() - 1), LZO_E_OUTPUT_OVERRUN);
            }
        }
    }
}

TEST(Lzo, BadStreams)
{
    bytes in(5000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = "abcdefgh"[i % 8] + (i / 700);
    bytes c = compress(in, false);
    bytes out;
    bytes cut(c.begin(), c.end() - 1);
    EXPECT_EQ(decompress(cut, out, in.size()), LZO_E_INPUT_OVERRUN);
    bytes extra = c;
    extra.push_back(0);
    EXPECT_EQ(decompress(extra, out, in.size()), LZO_E_INPUT_NOT_CONSUMED);
    EXPECT_EQ(out, in);
    EXPECT_EQ(decompress(bytes{17, 0}, out, 10), LZO_E_INPUT_OVERRUN);
    EXPECT_EQ(out.size(), 0u);
    // one literal, then a match two bytes back
    EXPECT_EQ(decompress(bytes{18, 'a', 0x44, 0x00, 17, 0, 0}, out, 10), LZO_E_LOOKBEHIND_OVERRUN);
    EXPECT_EQ(decompress(bytes{18, 'a', 0x40, 0x00, 17, 0, 0}, out, 10), LZO_E_OK);
    EXPECT_EQ(out, (bytes{'a', 'a', 'a', 'a'}));
    // an M4 at distance 16384 with a length other than 3
    EXPECT_EQ(decompress(bytes{21, 'a', 'b', 'c', 'd', 18, 0, 0}, out, 10), LZO_E_ERROR);
    // a literal length extension of endless zero bytes
    bytes zeros(100, 0);
    EXPECT_EQ(decompress(zeros, out, 10), LZO_E_INPUT_OVERRUN);
    // every truncation of a stream fails without reading past it
    bytes rle = compress(sample_inputs()[7], true);
    for (size_t n = 0; n < rle.size(); n += 97) {
        bytes part(rle.begin(), rle.begin() + n);
        bytes o;
        EXPECT_NE(decompress(part, o, 300000), 0) << n;
    }
}

// The run-length variant must keep a long M4 match whose bytes would read
// back as a zero run unambiguous.
TEST(Lzo, RleAvoidsAmbiguousLongFarMatch)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 4; trial++) {
        // a match of 261-264 bytes at distance 16384 + 0x403f
        size_t dist = 0x4000 + 0x403f;
        bytes in(dist + 300 + 64);
        for (auto &b : in)
            b = rng();
        size_t len = 261 + trial;
        for (size_t i = 0; i < len; i++)
            in[dist + 40 + i] = in[40 + i];
        bytes c = compress(in, true);
        bytes back;
        ASSERT_EQ(decompress(c, back, in.size()), 0);
        EXPECT_EQ(back, in);
    }
}

// Both decoders take both compressors' streams, and the compressors agree
// byte for byte.
TEST(Lzo, AgreesWithLiblzo2)
{
    int identical = 0, total = 0;
    for (const bytes &in : sample_inputs()) {
        bytes ours = compress(in, false);
        bytes back;
        ASSERT_EQ(oracle_lzo1x_decompress_safe(ours, back, in.size() + 1), 0);
        EXPECT_EQ(back, in);
        bytes theirs = oracle_lzo1x_1_compress(in);
        bytes mine;
        ASSERT_EQ(decompress(theirs, mine, in.size()), 0);
        EXPECT_EQ(mine, in);
        total++;
        identical += theirs == ours;
    }
    for (size_t n : {0, 1, 19, 20, 21, 40, 300, 5000})
        EXPECT_EQ(compress(bytes(n, 'q'), false), oracle_lzo1x_1_compress(bytes(n, 'q'))) << n;
    EXPECT_EQ(identical, total);
}

} // namespace
