// Bulk copies to and from device memory, with a plain buffer standing in
// for the device, checked against byte-wise references over every
// alignment of both sides and every short length.
#include <ovrel/io.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Compares the device-memory copy, fill and signature helpers with answers worked out in plain
// C++. The three bulk tests refill one Buffers object for each combination, build the whole
// expected destination in ref, then call the helper and compare all kBuf bytes, so a stray write
// beside the range fails just like a wrong byte inside it. The word-copy and signature tests use
// small fixed arrays instead.
constexpr size_t kPad = 16, kMaxLen = 72, kBuf = kPad + kMaxLen + kPad;

struct Buffers {
    alignas(8) u8 io[kBuf];
    alignas(8) u8 mem[kBuf];
    u8 ref[kBuf];
    // Has to run before each case, because the previous one changed its destination. No value
    // repeats within a buffer (7 is odd, so i * 7 + 3 is distinct modulo 256 for all 104 indexes),
    // hence a copy shifted by a byte cannot match.
    void fill()
    {
        for (size_t i = 0; i < kBuf; i++) {
            io[i] = (u8)(0xa0 ^ i);
            mem[i] = (u8)(i * 7 + 3);
        }
    }
};

} // namespace

TEST(IoMemCopy, ToIoMatchesBytewiseCopy)
{
    Buffers b;
    for (size_t io_off = 0; io_off < 8; io_off++)
        for (size_t mem_off = 0; mem_off < 8; mem_off++)
            for (size_t len = 0; len <= kMaxLen; len++) {
                b.fill();
                memcpy(b.ref, b.io, kBuf);
                for (size_t i = 0; i < len; i++)
                    b.ref[kPad + io_off + i] = b.mem[mem_off + i];
                // The longest case ends at 16 + 7 + 72 = 95 of 104 bytes, which leaves 9 guard
                // bytes behind it.
                __memcpy_toio(b.io + kPad + io_off, b.mem + mem_off, len);
                ASSERT_EQ(memcmp(b.io, b.ref, kBuf), 0)
                    << "io_off " << io_off << " mem_off " << mem_off << " len " << len;
            }
}

TEST(IoMemCopy, FromIoMatchesBytewiseCopy)
{
    Buffers b;
    for (size_t io_off = 0; io_off < 8; io_off++)
        for (size_t mem_off = 0; mem_off < 8; mem_off++)
            for (size_t len = 0; len <= kMaxLen; len++) {
                b.fill();
                // The roles are swapped here: mem is the destination, so ref starts as a copy of
                // mem.
                memcpy(b.ref, b.mem, kBuf);
                for (size_t i = 0; i < len; i++)
                    b.ref[kPad + mem_off + i] = b.io[io_off + i];
                __memcpy_fromio(b.mem + kPad + mem_off, b.io + io_off, len);
                ASSERT_EQ(memcmp(b.mem, b.ref, kBuf), 0)
                    << "io_off " << io_off << " mem_off " << mem_off << " len " << len;
            }
}

TEST(IoMemCopy, SetIoMatchesBytewiseFill)
{
    Buffers b;
    for (int c : {0x00, 0x5a, 0xff, 0x1ab}) // only the low byte counts
        for (size_t io_off = 0; io_off < 8; io_off++)
            for (size_t len = 0; len <= kMaxLen; len++) {
                b.fill();
                memcpy(b.ref, b.io, kBuf);
                memset(b.ref + kPad + io_off, (u8)c, len);
                __memset_io(b.io + kPad + io_off, c, len);
                ASSERT_EQ(memcmp(b.io, b.ref, kBuf), 0)
                    << "c " << c << " io_off " << io_off << " len " << len;
            }
}

// Each destination has one word more than the longest copy (10 for 9, 6 for 5), so the fill
// pattern from word n on reveals a copy that runs over.
TEST(IoMemCopy, WordCopiesMoveExactlyCountWords)
{
    alignas(8) u32 src32[9], io32[10], back32[10];
    alignas(8) u64 src64[5], io64[6];
    for (unsigned i = 0; i < 9; i++)
        src32[i] = 0x11111111u * i + 0x01020304u;
    for (unsigned i = 0; i < 5; i++)
        src64[i] = 0x0102030405060708ull * (i + 1);

    for (size_t n : {0u, 1u, 8u, 9u}) {
        memset(io32, 0xee, sizeof(io32));
        memset(back32, 0xdd, sizeof(back32));
        __iowrite32_copy(io32, src32, n);
        __ioread32_copy(back32, io32, n);
        for (size_t i = 0; i < 10; i++) {
            EXPECT_EQ(io32[i], i < n ? src32[i] : 0xeeeeeeeeu) << n << " " << i;
            EXPECT_EQ(back32[i], i < n ? src32[i] : 0xddddddddu) << n << " " << i;
        }
    }
    for (size_t n : {0u, 1u, 5u}) {
        memset(io64, 0xee, sizeof(io64));
        __iowrite64_copy(io64, src64, n);
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(io64[i], i < n ? src64[i] : 0xeeeeeeeeeeeeeeeeull) << n << " " << i;
    }
}

TEST(IoMemCopy, CheckSignature)
{
    const u8 io[] = { 'P', 'C', 'I', 'R', 0x10, 0x20 };
    // The length alone decides how much is compared: "X" with length 0 matches although its first
    // byte differs.
    struct {
        const char *sig;
        int len;
        int want;
    } cases[] = {
        { "", 0, 1 },          // nothing to compare
        { "X", 0, 1 },
        { "PCIR", 4, 1 },
        { "PCIR\x10\x20", 6, 1 },
        { "PCIS", 4, 0 },      // last byte differs
        { "QCIR", 4, 0 },      // first byte differs
        { "PCIR\x10\x21", 6, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(check_signature(io, (const unsigned char *)c.sig, c.len), c.want)
            << c.sig << " " << c.len;
}
