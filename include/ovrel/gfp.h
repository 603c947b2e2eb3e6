/*
 * Builds allocation masks in three layers: raw single-bit numbers, the same bits cast to gfp_t,
 * and GFP_ combinations made by OR-ing those. The raw values must stay distinct, because the
 * combinations and the masks test and clear bits individually. The one function reads a finished
 * mask back and tells whether the allocation may sleep.
 */
#pragma once
// Allocation-context flags. Values are the page allocator's; only the names
// matter to callers.
#include <ovrel/types.h>

#define ___GFP_DMA 0x01U
#define ___GFP_HIGHMEM 0x02U
#define ___GFP_DMA32 0x04U
#define ___GFP_MOVABLE 0x08U
#define ___GFP_RECLAIMABLE 0x10U
#define ___GFP_HIGH 0x20U
#define ___GFP_IO 0x40U
#define ___GFP_FS 0x80U
#define ___GFP_ZERO 0x100U
#define ___GFP_ATOMIC 0x200U
#define ___GFP_DIRECT_RECLAIM 0x400U
#define ___GFP_KSWAPD_RECLAIM 0x800U
#define ___GFP_WRITE 0x1000U
#define ___GFP_NOWARN 0x2000U
#define ___GFP_RETRY_MAYFAIL 0x4000U
#define ___GFP_NOFAIL 0x8000U
#define ___GFP_NORETRY 0x10000U
#define ___GFP_MEMALLOC 0x20000U
#define ___GFP_COMP 0x40000U
#define ___GFP_NOMEMALLOC 0x80000U
#define ___GFP_HARDWALL 0x100000U
#define ___GFP_THISNODE 0x200000U
#define ___GFP_ACCOUNT 0x400000U
#define ___GFP_ZEROTAGS 0x800000U

#define __GFP_DMA ((gfp_t)___GFP_DMA)
#define __GFP_DMA32 ((gfp_t)___GFP_DMA32)
#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
// Direct reclaim makes the caller do the work and may sleep; the kswapd bit only wakes the
// background thread, so sleepless masks can keep it.
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_RETRY_MAYFAIL ((gfp_t)___GFP_RETRY_MAYFAIL)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_COMP ((gfp_t)___GFP_COMP)
#define __GFP_ACCOUNT ((gfp_t)___GFP_ACCOUNT)
#define __GFP_MOVABLE ((gfp_t)___GFP_MOVABLE)
#define __GFP_HIGHMEM ((gfp_t)___GFP_HIGHMEM)
#define __GFP_RECLAIMABLE ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_ATOMIC ((gfp_t)___GFP_ATOMIC)
#define __GFP_WRITE ((gfp_t)___GFP_WRITE)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_HARDWALL ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE ((gfp_t)___GFP_THISNODE)
#define __GFP_ZEROTAGS ((gfp_t)___GFP_ZEROTAGS)
// The low four bits, 0x0F; the movable bit counts here and in GFP_MOVABLE_MASK (0x18) too.
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
// Still may sleep: leaving out IO and FS only stops reclaim from re-entering those layers.
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | ((gfp_t)___GFP_HARDWALL))
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
// A bare zone bit without reclaim bits; OR it with GFP_KERNEL when sleeping is wanted.
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
// Clearing must come last, since GFP_USER brings both reclaim bits in: 0x1C2CCA becomes 0x1C20CA.
#define GFP_TRANSHUGE_LIGHT ((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)

// GFP_KERNEL (0xCC0) contains 0x400 and gives true; GFP_ATOMIC (0xA20) does not and gives false.
static inline bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }
