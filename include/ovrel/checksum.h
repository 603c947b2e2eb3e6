#pragma once
// The Internet checksum (ones'-complement sums, RFC 1071) entry points.
#include <asm/checksum.h>

typedef u32 __wsum;

// Partial 32-bit sum of the buffer added to sum with end-around carry.
__wsum csum_partial(const void *buff, int len, __wsum sum);
// The complemented 16-bit checksum of the buffer.
u16 ip_compute_csum(const void *buff, int len);
// Sum of the TCP/UDP pseudo-header (addresses in network order) and sum.
__wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum);
