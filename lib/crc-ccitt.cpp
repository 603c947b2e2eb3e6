// CRC-CCITT from two fixed tables built at compile time.
#include <ovrel/crc-ccitt.h>

namespace {
struct table16 {
    u16 t[256];
};

// Entry i is the remainder of byte i taken low bit first. 0x8408 is 0x1021 with its 16 bits
// reversed, to suit the right shift.
constexpr table16 make_reflected(u16 poly)
{
    table16 r{};
    for (unsigned i = 0; i < 256; i++) {
        u16 c = (u16)i;
        for (int b = 0; b < 8; b++)
            c = (u16)((c >> 1) ^ ((c & 1) ? poly : 0));
        r.t[i] = c;
    }
    return r;
}

// For i = 1, c starts as 0x0100, seven shifts bring it to 0x8000, and the eighth drops that bit
// and leaves poly itself.
constexpr table16 make_msb_first(u16 poly)
{
    table16 r{};
    for (unsigned i = 0; i < 256; i++) {
        u16 c = (u16)(i << 8);
        for (int b = 0; b < 8; b++)
            c = (u16)((c << 1) ^ ((c & 0x8000) ? poly : 0));
        r.t[i] = c;
    }
    return r;
}

constexpr table16 reflected = make_reflected(0x8408);
constexpr table16 msb_first = make_msb_first(0x1021);
static_assert(reflected.t[1] == 0x1189 && msb_first.t[1] == 0x1021);
} // namespace

// R8 and R64 expand whichever E is defined where they are used, so the second table only has to
// redefine E.
const u16 crc_ccitt_table[256] = {
#define E(i) reflected.t[i]
#define R8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192),
#undef E
};

const u16 crc_ccitt_false_table[256] = {
#define E(i) msb_first.t[i]
    R64(0), R64(64), R64(128), R64(192),
#undef E
#undef R8
#undef R64
};

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = crc_ccitt_byte(crc, *buffer++);
    return crc;
}

// A long message can be fed in pieces by passing each result back as crc; a len of 0 returns crc
// unchanged.
u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = (u16)((crc << 8) ^ crc_ccitt_false_table[(crc >> 8) ^ *buffer++]);
    return crc;
}
