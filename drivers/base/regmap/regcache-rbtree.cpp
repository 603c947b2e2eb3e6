// The rbtree register cache: blocks of consecutive registers in a
// red-black tree ordered by register, grown towards neighbours within a
// reach of one block record's size. Runs under the map's lock; allocations
// use the map's allocation mode so a fast map never sleeps here.
#include "internal.h"
#include <ovrel/bitmap.h>
#include <ovrel/bitops.h>
#include <ovrel/debugfs.h>
#include <ovrel/errno.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Register values sit in contiguous blocks, and a tree sorted by base register finds the block for
// a given register. Reads also check a presence bit, because a block can span registers that were
// never written. A write stores into the covering block, else extends the nearest block within
// reach, else allocates a new one. Sync and drop walk the blocks in ascending order and turn a
// register window into an index range per block; sync passes that range on to be written out,
// while drop just clears presence bits. Reads, writes, syncs and drops rely on the context that
// init leaves in map->cache.
struct regcache_rbtree_node {
    void *block;                   // the values, cache_word_size bytes each
    // A clear bit means the slot in block holds no usable value, since block is allocated without
    // being zeroed.
    unsigned long *cache_present;  // one bit per register of the block
    // Index i stands for register base_reg + i * reg_stride: with base 0x10 and stride 4, index 3
    // is 0x1c.
    unsigned int base_reg;
    unsigned int blklen;           // registers in the block
    rb_node node;
};
// regcache_rbtree_write derives its merge reach from this size, so a change to the struct also
// changes which registers share a block.
static_assert(sizeof(regcache_rbtree_node) == 48);

struct regcache_rbtree_ctx {
    rb_root root;
    // Null until a tree lookup hits or a write sets it. Linked blocks are freed only in
    // regcache_rbtree_exit, so the pointer stays valid while the cache lives.
    regcache_rbtree_node *cached_rbnode; // the block used last
};

// The top is inclusive: base 0x10, four registers and stride 4 give 0x1c. It needs blklen of at
// least 1, or the subtraction wraps.
static void regcache_rbtree_get_base_top_reg(regmap *map, regcache_rbtree_node *rbnode, unsigned int *base,
                                             unsigned int *top)
{
    *base = rbnode->base_reg;
    *top = rbnode->base_reg + ((rbnode->blklen - 1) * map->reg_stride);
}

// A non-null result only says that a block spans reg; whether its value is present is for the
// caller to test.
static regcache_rbtree_node *regcache_rbtree_lookup(regmap *map, unsigned int reg)
{
    regcache_rbtree_ctx *rbtree_ctx = (regcache_rbtree_ctx *)map->cache;
    unsigned int base_reg, top_reg;
    regcache_rbtree_node *rbnode = rbtree_ctx->cached_rbnode;
    // Runs of accesses to neighbouring registers tend to stay in one block, so this check spares
    // them the descent.
    if (rbnode) {
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (reg >= base_reg && reg <= top_reg)
            return rbnode;
    }
    rb_node *node = rbtree_ctx->root.rb_node;
    while (node) {
        rbnode = rb_entry(node, regcache_rbtree_node, node);
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (reg >= base_reg && reg <= top_reg) {
            rbtree_ctx->cached_rbnode = rbnode;
            return rbnode;
        } else if (reg > top_reg) {
            node = node->rb_right;
        } else {
            node = node->rb_left;
        }
    }
    return nullptr;
}

static void regcache_rbtree_insert(regmap *map, rb_root *root, regcache_rbtree_node *rbnode)
{
    rb_node **new_ = &root->rb_node, *parent = nullptr;
    unsigned int base_reg = rbnode->base_reg;
    while (*new_) {
        regcache_rbtree_node *rbnode_tmp = rb_entry(*new_, regcache_rbtree_node, node);
        unsigned int base_reg_tmp, top_reg_tmp;
        regcache_rbtree_get_base_top_reg(map, rbnode_tmp, &base_reg_tmp, &top_reg_tmp);
        // rb_link_node needs both the parent and the empty child slot, so the parent is recorded
        // before new_ moves down.
        parent = *new_;
        if (base_reg >= base_reg_tmp && base_reg <= top_reg_tmp)
            return; // blocks never overlap
        new_ = base_reg > top_reg_tmp ? &(*new_)->rb_right : &(*new_)->rb_left;
    }
    rb_link_node(&rbnode->node, parent, new_);
    rb_insert_color(&rbnode->node, root);
}

// Prints one line per block and then totals. The register counts are spans, so absent registers
// inside a block are included.
static int rbtree_show(seq_file *s, void *ignored)
{
    regmap *map = (regmap *)s->private_data;
    regcache_rbtree_ctx *rbtree_ctx = (regcache_rbtree_ctx *)map->cache;
    int nodes = 0, registers = 0;
    size_t mem_size = sizeof(*rbtree_ctx);

    regmap_lock_map(map);
    for (rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node *n = rb_entry(node, regcache_rbtree_node, node);
        mem_size += sizeof(*n);
        mem_size += (n->blklen * map->cache_word_size);
        // The bitmap is counted in whole longs: 65 registers take two longs, or 16 bytes where a
        // long has 64 bits.
        mem_size += BITS_TO_LONGS(n->blklen) * sizeof(long);
        unsigned int base, top;
        regcache_rbtree_get_base_top_reg(map, n, &base, &top);
        int this_registers = ((top - base) / map->reg_stride) + 1;
        seq_printf(s, "%x-%x (%d)\n", base, top, this_registers);
        nodes++;
        registers += this_registers;
    }
    // An empty tree would otherwise divide by zero.
    int average = nodes ? registers / nodes : 0;
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes, registers, average,
               mem_size);
    regmap_unlock_map(map);
    return 0;
}

static int regcache_rbtree_init(regmap *map)
{
    regcache_rbtree_ctx *ctx = (regcache_rbtree_ctx *)kmalloc(sizeof(*ctx), map->alloc_flags);
    if (!ctx)
        return -ENOMEM;
    ctx->root = RB_ROOT;
    ctx->cached_rbnode = nullptr;
    // Must be set before the defaults are loaded, because the write operation finds its context
    // through map->cache.
    map->cache = ctx;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        int ret = regcache_rbtree_ops.write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret) {
            // Frees the blocks built so far along with the context, and leaves map->cache null.
            regcache_rbtree_ops.exit(map);
            return ret;
        }
    }
    return 0;
}

static int regcache_rbtree_exit(regmap *map)
{
    regcache_rbtree_ctx *ctx = (regcache_rbtree_ctx *)map->cache;
    // A null context is accepted, so calling this twice does no harm.
    if (!ctx)
        return 0;
    rb_node *next = rb_first(&ctx->root);
    while (next) {
        regcache_rbtree_node *n = rb_entry(next, regcache_rbtree_node, node);
        // The successor has to be fetched before the node is erased and freed.
        next = rb_next(&n->node);
        rb_erase(&n->node, &ctx->root);
        kfree(n->cache_present);
        kfree(n->block);
        kfree(n);
    }
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// Returns -ENOENT both when no block spans reg and when its block has no value for it, leaving
// *value untouched.
static int regcache_rbtree_read(regmap *map, unsigned int reg, unsigned int *value)
{
    regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
    if (!rbnode)
        return -ENOENT;
    unsigned int reg_tmp = (reg - rbnode->base_reg) / map->reg_stride;
    if (!test_bit(reg_tmp, rbnode->cache_present))
        return -ENOENT;
    *value = regcache_get_val(map, rbnode->block, reg_tmp);
    return 0;
}

// Extends a block so that reg becomes its first or last register. For a block 0x10..0x1c with
// stride 4 and reg 0x08, the new length is 6, pos is 0 and offset is 2, so the old values end up
// at indexes 2 to 5.
static int regcache_rbtree_insert_to_block(regmap *map, regcache_rbtree_node *rbnode, unsigned int base_reg,
                                           unsigned int top_reg, unsigned int reg, unsigned int value)
{
    unsigned int blklen = (top_reg - base_reg) / map->reg_stride + 1;
    unsigned int pos = (reg - base_reg) / map->reg_stride;
    unsigned int offset = (rbnode->base_reg - base_reg) / map->reg_stride;

    void *blk = krealloc(rbnode->block, blklen * map->cache_word_size, map->alloc_flags);
    if (!blk)
        return -ENOMEM;
    // Stored at once, since krealloc may have released the old buffer. If the bitmap allocation
    // then fails, blklen is still the old one and the block remains consistent with a larger
    // buffer.
    rbnode->block = blk;

    unsigned long *present = rbnode->cache_present;
    // Growing from 60 to 64 registers fits in the same 64-bit long; growing from 60 to 70 needs a
    // second one.
    if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(rbnode->blklen)) {
        present = (unsigned long *)krealloc(rbnode->cache_present, BITS_TO_LONGS(blklen) * sizeof(*present),
                                            map->alloc_flags);
        if (!present)
            return -ENOMEM;
        // krealloc does not clear the added longs, and stray bits there would make unwritten
        // registers look cached.
        memset(present + BITS_TO_LONGS(rbnode->blklen), 0,
               (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(rbnode->blklen)) * sizeof(*present));
    }

    // Grown downwards: move the old values and presence bits up.
    if (pos == 0) {
        // The two areas can overlap, hence memmove. The bitmap shift brings in zeros at the
        // bottom, so registers skipped between reg and the old base stay absent.
        memmove((u8 *)blk + offset * map->cache_word_size, blk, rbnode->blklen * map->cache_word_size);
        bitmap_shift_left(present, present, offset, blklen);
    }

    // The length and base change only after both allocations have succeeded.
    rbnode->blklen = blklen;
    rbnode->base_reg = base_reg;
    rbnode->cache_present = present;

    regcache_set_val(map, blk, pos, value);
    set_bit(pos, rbnode->cache_present);
    return 0;
}

// Returns a block that spans reg but has no presence bits set and is not yet in the tree; the
// caller stores the value and links it.
static regcache_rbtree_node *regcache_rbtree_node_alloc(regmap *map, unsigned int reg)
{
    regcache_rbtree_node *rbnode = (regcache_rbtree_node *)kzalloc(sizeof(*rbnode), map->alloc_flags);
    if (!rbnode)
        return nullptr;

    // A block covering a whole readable range saves later growth.
    if (map->rd_table) {
        for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const regmap_range *r = &map->rd_table->yes_ranges[i];
            if (regmap_reg_in_range(reg, r)) {
                // The range ends are inclusive: 0x00..0x3c with stride 4 gives 16 registers.
                rbnode->blklen = (r->range_max - r->range_min) / map->reg_stride + 1;
                rbnode->base_reg = r->range_min;
                break;
            }
        }
    }
    // blklen is still zero from kzalloc when no readable range contains reg, so the block starts
    // with that single register.
    if (!rbnode->blklen) {
        rbnode->blklen = 1;
        rbnode->base_reg = reg;
    }

    rbnode->block = kmalloc_array(rbnode->blklen, map->cache_word_size, map->alloc_flags);
    if (!rbnode->block)
        goto err_free;
    rbnode->cache_present = (unsigned long *)kcalloc(BITS_TO_LONGS(rbnode->blklen),
                                                     sizeof(*rbnode->cache_present), map->alloc_flags);
    if (!rbnode->cache_present)
        goto err_free_block;
    return rbnode;

err_free_block:
    kfree(rbnode->block);
err_free:
    kfree(rbnode);
    return nullptr;
}

// The reach max_dist is the stride times the record size over the value size: stride 4 and 2-byte
// values give 4 * 48 / 2 = 96, or 24 registers. Up to that distance, filling the gap costs no more
// value bytes than another record would.
static int regcache_rbtree_write(regmap *map, unsigned int reg, unsigned int value)
{
    regcache_rbtree_ctx *rbtree_ctx = (regcache_rbtree_ctx *)map->cache;
    regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
    if (rbnode) {
        unsigned int reg_tmp = (reg - rbnode->base_reg) / map->reg_stride;
        regcache_set_val(map, rbnode->block, reg_tmp, value);
        set_bit(reg_tmp, rbnode->cache_present);
        return 0;
    }

    // Look for a block to grow: the nearest one within max_dist, the first
    // met in the descent winning ties.
    unsigned int max_dist = map->reg_stride * sizeof(*rbnode) / map->cache_word_size;
    unsigned int new_base_reg = 0, new_top_reg = 0;
    unsigned int min_dist = ~0U;
    regcache_rbtree_node *rbnode_tmp;
    rb_node *node = rbtree_ctx->root.rb_node;
    rbnode = nullptr;
    while (node) {
        rbnode_tmp = rb_entry(node, regcache_rbtree_node, node);
        unsigned int base_reg, top_reg;
        regcache_rbtree_get_base_top_reg(map, rbnode_tmp, &base_reg, &top_reg);

        // The block's span widened by max_dist on both sides.
        bool candidate = (u64)reg + max_dist >= base_reg && reg <= (u64)top_reg + max_dist;
        unsigned int dist = reg < base_reg ? base_reg - reg : reg > top_reg ? reg - top_reg : 0;
        if (candidate && dist < min_dist) {
            min_dist = dist;
            rbnode = rbnode_tmp;
            new_base_reg = reg < base_reg ? reg : base_reg;
            new_top_reg = reg > top_reg ? reg : top_reg;
        }

        // The closest block below reg and the closest above it both lie on this search path, so
        // one descent is enough to compare them.
        if (reg < base_reg)
            node = node->rb_left;
        else if (reg > top_reg)
            node = node->rb_right;
        else
            break;
    }

    if (rbnode) {
        int ret = regcache_rbtree_insert_to_block(map, rbnode, new_base_reg, new_top_reg, reg, value);
        if (ret)
            return ret;
        rbtree_ctx->cached_rbnode = rbnode;
        return 0;
    }

    rbnode = regcache_rbtree_node_alloc(map, reg);
    if (!rbnode)
        return -ENOMEM;
    // Not necessarily zero: in a block made for the range 0x00..0x3c with stride 4, register 0x20
    // has index 8.
    unsigned int idx = (reg - rbnode->base_reg) / map->reg_stride;
    regcache_set_val(map, rbnode->block, idx, value);
    set_bit(idx, rbnode->cache_present);
    regcache_rbtree_insert(map, &rbtree_ctx->root, rbnode);
    rbtree_ctx->cached_rbnode = rbnode;
    return 0;
}

static int regcache_rbtree_sync(regmap *map, unsigned int min, unsigned int max)
{
    regcache_rbtree_ctx *rbtree_ctx = (regcache_rbtree_ctx *)map->cache;
    for (rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node *rbnode = rb_entry(node, regcache_rbtree_node, node);
        unsigned int base_reg, top_reg;
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        // Blocks come in ascending order, so the later ones start beyond max too.
        if (base_reg > max)
            break;
        if (top_reg < min)
            continue;
        // start and end form a half-open index range. For a block 0x10..0x2c with stride 4 and a
        // window 0x18..0x20, start is 2 and end is 5, covering 0x18, 0x1c and 0x20.
        unsigned int start = min > base_reg ? (min - base_reg) / map->reg_stride : 0;
        unsigned int end = max < top_reg ? (max - base_reg) / map->reg_stride + 1 : rbnode->blklen;
        int ret = regcache_sync_block(map, rbnode->block, rbnode->cache_present, rbnode->base_reg, start, end);
        if (ret != 0)
            return ret;
    }
    // Writes may have been queued asynchronously, so their outcome is known only after this wait.
    return regmap_async_complete(map);
}

// Memory is kept and blocks stay linked. A dropped register reads as -ENOENT and is skipped by
// sync until it is written again.
static int regcache_rbtree_drop(regmap *map, unsigned int min, unsigned int max)
{
    regcache_rbtree_ctx *rbtree_ctx = (regcache_rbtree_ctx *)map->cache;
    for (rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node *rbnode = rb_entry(node, regcache_rbtree_node, node);
        unsigned int base_reg, top_reg;
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (base_reg > max)
            break;
        if (top_reg < min)
            continue;
        unsigned int start = min > base_reg ? (min - base_reg) / map->reg_stride : 0;
        unsigned int end = max < top_reg ? (max - base_reg) / map->reg_stride + 1 : rbnode->blklen;
        bitmap_clear(rbnode->cache_present, start, end - start);
    }
    return 0;
}


const regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = regcache_rbtree_init,
    .exit = regcache_rbtree_exit,
    .debugfs_init = regcache_rbtree_debugfs_init,
    .read = regcache_rbtree_read,
    .write = regcache_rbtree_write,
    .sync = regcache_rbtree_sync,
    .drop = regcache_rbtree_drop,
};

// The debugfs code owns the file operations (it is not part of host builds).
int regcache_rbtree_show(seq_file *s, void *ignored) { return rbtree_show(s, ignored); }
