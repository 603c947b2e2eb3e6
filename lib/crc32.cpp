// Table-driven (slice-by-8) CRC-32, CRC-32C and big-endian CRC-32. The tables
// are computed at compile time and live in read-only data.
#include <ovrel/crc32.h>

#define CRC32_POLY_LE 0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRC32_POLY_BE 0x04c11db7u

struct crc_tables {
    u32 t[8][256];
};

// Slice k holds the effect of a byte that is followed by k zero bytes, which lets crc_slice8 look
// up eight bytes independently. Each slice is the previous one advanced by one zero byte, so they
// must be filled in rising order.
static constexpr crc_tables make_le_tables(u32 poly)
{
    crc_tables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int b = 0; b < 8; b++)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            r.t[k][i] = (r.t[k - 1][i] >> 8) ^ r.t[0][r.t[k - 1][i] & 0xff];
    return r;
}

static constexpr u32 bswap32(u32 x)
{
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// Most-significant-bit-first tables, stored byte-swapped so that the same
// little-endian loop serves both directions.
static constexpr crc_tables make_be_tables(u32 poly)
{
    crc_tables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int b = 0; b < 8; b++)
            c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
    // Swapped only once every slice is built, because the step above indexes by the top byte of
    // unswapped entries. For CRC32_POLY_BE, t[0][1] is 0x04c11db7 and ends up as 0xb71dc104.
    for (int k = 0; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            r.t[k][i] = bswap32(r.t[k][i]);
    return r;
}

static constexpr crc_tables crc32_le_tables = make_le_tables(CRC32_POLY_LE);
static constexpr crc_tables crc32c_le_tables = make_le_tables(CRC32C_POLY_LE);
static constexpr crc_tables crc32_be_tables = make_be_tables(CRC32_POLY_BE);

static u32 crc_slice8(u32 crc, const u8 *p, size_t len, const crc_tables &tab)
{
    const u32(*t)[256] = tab.t;
    // Single bytes up to a 4-byte boundary: an address ending in 1 takes three steps, unless len
    // runs out first.
    while (len && ((unsigned long)p & 3)) {
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
        len--;
    }
    for (; len >= 8; len -= 8, p += 8) {
        u32 w1 = (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
        u32 w2 = (u32)p[4] | ((u32)p[5] << 8) | ((u32)p[6] << 16) | ((u32)p[7] << 24);
        crc ^= w1;
        // p[0] has seven more bytes after it in this group and so uses t[7], while p[7] uses t[0].
        crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^
              t[4][crc >> 24] ^ t[3][w2 & 0xff] ^ t[2][(w2 >> 8) & 0xff] ^
              t[1][(w2 >> 16) & 0xff] ^ t[0][w2 >> 24];
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

u32 crc32_le_base(u32 crc, const u8 *p, size_t len) { return crc_slice8(crc, p, len, crc32_le_tables); }
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len) { return crc_slice8(crc, p, len, crc32c_le_tables); }
u32 crc32_be_base(u32 crc, const u8 *p, size_t len)
{
    // The loop keeps the remainder byte-swapped to match the tables, so crc is swapped on the way
    // in and back on the way out.
    return bswap32(crc_slice8(bswap32(crc), p, len, crc32_be_tables));
}

#ifdef VMOVREL_HOST
// The kernel's entry points use the CRC32 instructions when every CPU has
// them (arch/arm64/lib/crc32.S); host programs take the tables.
u32 crc32_le(u32 crc, const u8 *p, size_t len) { return crc32_le_base(crc, p, len); }
u32 __crc32c_le(u32 crc, const u8 *p, size_t len) { return __crc32c_le_base(crc, p, len); }
u32 crc32_be(u32 crc, const u8 *p, size_t len) { return crc32_be_base(crc, p, len); }
#endif

// Multiplies polynomials over GF(2) in bit-reversed form: bit 31 is x^0 and bit 0 is x^31. It
// starts from the highest power in x, and each round multiplies product by x before adding y for
// the next bit.
static u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? modulus : 0);
        x >>= 1;
        if (x & 1)
            product ^= y;
    }
    return product;
}

// Advances crc as if len zero bytes followed. For len 13, 8 single-bit steps cover the odd byte,
// then 13 >> 2 = 3 selects the factors x^32 and x^64: 8 + 32 + 64 = 104 bits.
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
    len >>= 2;
    if (!len)
        return crc;
    // The reversed polynomial constant equals x^32 modulo the full polynomial, a shift by four
    // bytes; each squaring doubles that distance.
    u32 power = polynomial;
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, polynomial);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, polynomial);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }
