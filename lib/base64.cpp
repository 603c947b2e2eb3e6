// Base64 (RFC 4648 alphabet, '=' padding).
#include <ovrel/base64.h>

static const char base64_table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const u8 *src, int srclen, char *dst)
{
    u32 ac = 0;
    int bits = 0;
    char *cp = dst;

    for (int i = 0; i < srclen; i++) {
        ac = (ac << 8) | src[i];
        bits += 8;
        do {
            bits -= 6;
            *cp++ = base64_table[(ac >> bits) & 0x3f];
        } while (bits >= 6);
    }
    if (bits) {
        *cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
        bits -= 6;
    }
    // 2 or 4 bits short of a byte boundary: one or two padding characters
    while (bits < 0) {
        *cp++ = '=';
        bits += 2;
    }
    return (int)(cp - dst);
}

static int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int base64_decode(const char *src, int srclen, u8 *dst)
{
    u32 ac = 0;
    int bits = 0;
    u8 *bp = dst;

    for (int i = 0; i < srclen; i++) {
        if (src[i] == '=') {
            // six zero bits that complete a partial byte without emitting it
            ac <<= 6;
            bits += 6;
            if (bits >= 8)
                bits -= 8;
            continue;
        }
        int v = base64_value(src[i]);
        if (v < 0)
            return -1;
        ac = (ac << 6) | (u32)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *bp++ = (u8)(ac >> bits);
        }
    }
    // left-over bits must be zero: otherwise the text was not canonical
    if (ac & ((1u << bits) - 1))
        return -1;
    return (int)(bp - dst);
}
