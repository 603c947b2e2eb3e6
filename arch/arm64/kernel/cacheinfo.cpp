// Cache levels and leaves from CLIDR_EL1, reconciled with what the firmware
// describes, and the cache-line size. Portable: register values are inputs.
#include <asm/cache.h>
#include <ovrel/kernel.h>

int cache_levels_from_clidr(u64 clidr, int fw_levels, unsigned int *levels, unsigned int *leaves)
{
    unsigned int level, nr_leaves = 0;

    for (level = 1; level <= MAX_CACHE_LEVEL; level++) {
        unsigned int ctype = CLIDR_CTYPE(clidr, level);

        if (ctype == CACHE_TYPE_NOCACHE)
            break;
        nr_leaves += ctype == CACHE_TYPE_SEPARATE ? 2 : 1;
    }
    level--; // levels before the first empty one
    if (fw_levels < 0)
        return fw_levels;
    // the firmware may describe levels (system caches) that CLIDR does not show
    if ((unsigned int)fw_levels > level) {
        nr_leaves += fw_levels - level;
        level = fw_levels;
    }
    *levels = level;
    *leaves = nr_leaves;
    return 0;
}

unsigned int cache_leaves_from_clidr(u64 clidr, unsigned int levels, unsigned int nr_leaves,
                                     struct cache_leaf_desc *leaves)
{
    unsigned int idx = 0;

    for (unsigned int level = 1; idx < nr_leaves && level <= levels; level++) {
        unsigned int type = level <= MAX_CACHE_LEVEL ? CLIDR_CTYPE(clidr, level) : CACHE_TYPE_NOCACHE;

        if (type == CACHE_TYPE_SEPARATE) {
            // data first, then instruction, and only when both fit
            if (idx + 1 >= nr_leaves)
                break;
            leaves[idx++] = {CACHE_TYPE_DATA, level};
            leaves[idx++] = {CACHE_TYPE_INST, level};
        } else {
            leaves[idx++] = {type, level};
        }
    }
    return idx;
}

int cache_line_size_from(unsigned int coherency_max_size, u64 ctr)
{
    unsigned int cwg = (ctr >> 24) & 0xf;

    if (coherency_max_size)
        return coherency_max_size;
    return cwg ? 4 << cwg : ARCH_DMA_MINALIGN;
}
