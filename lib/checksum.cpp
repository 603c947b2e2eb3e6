// Internet checksum entry points over the architecture's do_csum.
#include <ovrel/checksum.h>

__wsum csum_partial(const void *buff, int len, __wsum wsum)
{
    u32 sum = wsum;
    u32 result = do_csum((const unsigned char *)buff, len);

    // Add with end-around carry.
    result += sum;
    if (sum > result)
        result += 1;
    return result;
}

u16 ip_compute_csum(const void *buff, int len)
{
    return (u16)~do_csum((const unsigned char *)buff, len);
}

__wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum)
{
    u64 s = (u64)saddr + daddr + sum;
    // The shift places the 16-bit length and protocol in network byte
    // order on this little-endian processor.
    s += ((u64)len + proto) << 8;
    s = (s & 0xffffffffULL) + (s >> 32);
    s = (s & 0xffffffffULL) + (s >> 32);
    return (u32)s;
}
