/*
 * Folds the input into three 32-bit lanes, twelve bytes or three words a round. Each round but the
 * last ends in __jhash_mix; the last goes through __jhash_final, and lane c is the result.
 */
#pragma once
// Bob Jenkins' lookup3 hashes over bytes (jhash) and over 32-bit words
// (jhash2). The initial value is 0xdeadbeef plus the length in bytes plus
// the seed.
#include <ovrel/bitops.h>
#include <ovrel/string.h>

#define JHASH_INITVAL 0xdeadbeef

// The arguments are assigned to and evaluated repeatedly, so pass plain u32 variables.
#define __jhash_mix(a, b, c)            \
    {                                   \
        a -= c; a ^= rol32(c, 4); c += b; \
        b -= a; b ^= rol32(a, 6); a += c; \
        c -= b; c ^= rol32(b, 8); b += a; \
        a -= c; a ^= rol32(c, 16); c += b; \
        b -= a; b ^= rol32(a, 19); a += c; \
        c -= b; c ^= rol32(b, 4); b += a; \
    }
#define __jhash_final(a, b, c)          \
    {                                   \
        c ^= b; c -= rol32(b, 14);      \
        a ^= c; a -= rol32(c, 11);      \
        b ^= a; b -= rol32(a, 25);      \
        c ^= b; c -= rol32(b, 16);      \
        a ^= c; a -= rol32(c, 4);       \
        b ^= a; b -= rol32(a, 14);      \
        c ^= b; c -= rol32(b, 24);      \
    }

static inline u32 __get_unaligned_u32(const u8 *p)
{
    u32 v;
    // Copying avoids a misaligned load when the key has no particular alignment.
    memcpy(&v, p, 4);
    return v;
}

static inline u32 jhash(const void *key, u32 length, u32 initval)
{
    u32 a, b, c;
    const u8 *k = (const u8 *)key;
    a = b = c = JHASH_INITVAL + length + initval;
    // The strict comparison keeps a full last block for the switch: 24 bytes take one round here
    // and leave 12, not 0.
    while (length > 12) {
        a += __get_unaligned_u32(k);
        b += __get_unaligned_u32(k + 4);
        c += __get_unaligned_u32(k + 8);
        __jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Enters at the number of bytes left and falls through to the first: with 5 left, k[4] goes
    // into b and k[3] to k[0] into a.
    switch (length) {
    case 12: c += (u32)k[11] << 24; fallthrough;
    case 11: c += (u32)k[10] << 16; fallthrough;
    case 10: c += (u32)k[9] << 8; fallthrough;
    case 9: c += k[8]; fallthrough;
    case 8: b += (u32)k[7] << 24; fallthrough;
    case 7: b += (u32)k[6] << 16; fallthrough;
    case 6: b += (u32)k[5] << 8; fallthrough;
    case 5: b += k[4]; fallthrough;
    case 4: a += (u32)k[3] << 24; fallthrough;
    case 3: a += (u32)k[2] << 16; fallthrough;
    case 2: a += (u32)k[1] << 8; fallthrough;
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    // Reached only for an empty key, which returns the initial value unscrambled.
    case 0:
        break;
    }
    return c;
}

static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;
    // The shift turns words into bytes, so on a little-endian machine jhash2 agrees with jhash
    // over the same memory.
    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; fallthrough;
    case 2: b += k[1]; fallthrough;
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}
