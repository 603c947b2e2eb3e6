#pragma once
// Cache levels from CLIDR_EL1 and the system's cache-line size.
#include <ovrel/types.h>

#define L1_CACHE_SHIFT 6
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)
// the largest writeback granule the architecture allows
#define ARCH_DMA_MINALIGN 128

#define CLIDR_CTYPE_SHIFT(level) (3 * ((level) - 1))
#define CLIDR_CTYPE(clidr, level) (((clidr) >> CLIDR_CTYPE_SHIFT(level)) & 7)
#define MAX_CACHE_LEVEL 7

// CLIDR cache types
enum clidr_cache_type {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

// What the architecture says of one leaf (type: 1 instruction, 2 data, 4 unified, 0 none).
struct cache_leaf_desc {
    unsigned int type;
    unsigned int level;
};

// Level and leaf counts from CLIDR, reconciled with the firmware's last level
// (fw_levels, or a negative error from the firmware query, which is returned).
int cache_levels_from_clidr(u64 clidr, int fw_levels, unsigned int *levels, unsigned int *leaves);
// Fills leaves[0..nr_leaves) for the given counts; returns the number filled.
unsigned int cache_leaves_from_clidr(u64 clidr, unsigned int levels, unsigned int nr_leaves,
                                     struct cache_leaf_desc *leaves);
// Cache-line size: the recorded coherency maximum if any, else from CTR_EL0.CWG.
int cache_line_size_from(unsigned int coherency_max_size, u64 ctr);
int cache_line_size(void);
