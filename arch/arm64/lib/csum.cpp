// The Internet checksum over a buffer and over the IPv6 pseudo-header.
#include <ovrel/compiler.h>
#include <asm/checksum.h>

static inline u64 add_carry64(u64 a, u64 b)
{
    u64 r = a + b;
    return r + (r < a);
}

static inline unsigned int fold64_to16(u64 sum)
{
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned int)sum;
}

// Whole aligned 8-byte words are read from the one holding the first byte
// to the one holding the last, with the bytes outside the buffer shifted
// away; an aligned word never crosses a page, so nothing outside the pages
// of the buffer is touched (the address checker of a host build would still
// call those bytes out of bounds, hence its exemption).
extern "C" __attribute__((no_sanitize("address"))) unsigned int do_csum(const unsigned char *buff, int len)
{
    if (len <= 0)
        return 0;
    unsigned long offset = (unsigned long)buff & 7;
    const u64 *ptr = (const u64 *)(buff - offset);
    long left = len + (long)offset;
    u64 data = READ_ONCE(*ptr);
    ptr++;
    data = (data >> (offset * 8)) << (offset * 8);
    u64 sum = 0;
    // eight words per step while more than 64 bytes remain
    while (left > 72) {
        u128 acc = data;
        for (int k = 0; k < 8; k++)
            acc += READ_ONCE(ptr[k]);
        sum = add_carry64(sum, (u64)acc);
        sum = add_carry64(sum, (u64)(acc >> 64));
        data = READ_ONCE(ptr[8]);
        ptr += 9;
        left -= 72;
    }
    while (left > 8) {
        sum = add_carry64(sum, data);
        data = READ_ONCE(*ptr);
        ptr++;
        left -= 8;
    }
    if (left < 8)
        data &= ~0ULL >> ((8 - left) * 8);
    sum = add_carry64(sum, data);
    unsigned int r = fold64_to16(sum);
    if (offset & 1)
        r = ((r & 0xff) << 8) | (r >> 8);
    return r;
}

u16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto, u32 sum)
{
    u64 s = (u64)sum + ((u64)proto << 24) + (u64)__builtin_bswap32(len);
    u64 w[4];
    __builtin_memcpy(&w[0], saddr, 16);
    __builtin_memcpy(&w[2], daddr, 16);
    for (int k = 0; k < 4; k++)
        s = add_carry64(s, w[k]);
    return (u16)~fold64_to16(s);
}
