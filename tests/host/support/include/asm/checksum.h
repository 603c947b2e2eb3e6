#pragma once
// Host twin of the architecture's Internet-checksum routines; the host
// service layer implements them in portable C (host_csum.cpp).
#include <ovrel/types.h>

extern "C" {
// 16-bit folded ones'-complement sum of len bytes (not inverted); 0 for
// len <= 0. A buffer at an odd address gets its result byte-swapped, so the
// sum is always that of the bytes in stream order.
unsigned int do_csum(const unsigned char *buff, int len);
}
struct in6_addr;
// Checksum of the IPv6 pseudo-header (source, destination, upper-layer
// length, next header) added to sum, complemented.
u16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto, u32 sum);

// Folds a 32-bit partial sum to the complemented 16-bit checksum.
static inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}
