// Generic radix trees.
#include <ovrel/generic-radix-tree.h>
#include <ovrel/atomic.h>
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>

// Maps byte offsets to memory in a tree of zeroed pages that grows on demand and never moves what
// it holds. The root word carries both the top node's address and the tree's depth, so a single
// compare-and-swap changes the two together. Lookup and allocation walk down by slices of the
// offset; allocation adds pages without a lock, and iteration skips subtrees that were never
// filled. Freeing detaches the root and then releases the pages, so pointers handed out earlier
// end there.
#define GENRADIX_ARY (PAGE_SIZE / sizeof(void *))
#define GENRADIX_ARY_SHIFT 9 // ilog2(GENRADIX_ARY)

// One page, read as child pointers above level 0 and as object bytes at level 0. Nothing in the
// node tells which; only the level of the walk does.
union genradix_node {
    genradix_node *children[GENRADIX_ARY];
    u8 data[PAGE_SIZE];
};

static inline int genradix_depth_shift(unsigned int depth)
{
    // Depth 0 gives 12 with 4 KiB pages, and depth 1 gives 21: 512 pages or 2 MiB.
    return PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

// Bytes a tree of this depth covers (0 when that overflows the word).
static inline size_t genradix_depth_size(unsigned int depth)
{
    int shift = genradix_depth_shift(depth);
    return shift >= 64 ? 0 : 1UL << shift;
}

// Nodes are page aligned, which leaves these address bits free for the depth. Depth 6 already has
// shift 66, enough for any 64-bit offset.
#define GENRADIX_DEPTH_MASK 7UL

static inline unsigned int genradix_root_to_depth(genradix_root *r)
{
    return (unsigned long)r & GENRADIX_DEPTH_MASK;
}
static inline genradix_node *genradix_root_to_node(genradix_root *r)
{
    return (genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

// Whether offset lies beyond what a tree of depth covers.
static inline bool beyond_depth(size_t offset, unsigned int depth)
{
    // ilog2 is undefined for 0, and offset 0 fits every depth.
    return offset > 0 && ilog2(offset) >= genradix_depth_shift(depth);
}

void *__genradix_ptr(__genradix *radix, size_t offset)
{
    genradix_root *r = READ_ONCE(radix->root);
    genradix_node *n = genradix_root_to_node(r);
    unsigned int level = genradix_root_to_depth(r);

    if (!n || beyond_depth(offset, level))
        return nullptr;
    while (n && level--) {
        // In a tree of depth 1, offset 0x3005 picks child 3 and leaves 5 as the offset within that
        // page.
        n = READ_ONCE(n->children[offset >> genradix_depth_shift(level)]);
        offset &= genradix_depth_size(level) - 1;
    }
    return n ? &n->data[offset] : nullptr;
}

static genradix_node *genradix_alloc_node(gfp_t gfp)
{
    return (genradix_node *)__get_free_pages(gfp | __GFP_ZERO, 0);
}

static void genradix_free_node(genradix_node *node) { free_pages((unsigned long)node, 0); }

void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp)
{
    genradix_root *v = READ_ONCE(radix->root);
    genradix_node *n, *new_node = nullptr;
    unsigned int level;

    // grow until the offset fits
    for (;;) {
        genradix_root *r = v, *new_root;
        n = genradix_root_to_node(r);
        level = genradix_root_to_depth(r);
        if (n && !beyond_depth(offset, level))
            break;
        if (!new_node) {
            new_node = genradix_alloc_node(gfp);
            if (!new_node)
                return nullptr;
        }
        // The old tree covers the lowest offsets, so it becomes child 0 and its data stays where
        // it is.
        new_node->children[0] = n;
        new_root = (genradix_root *)((unsigned long)new_node | (n ? level + 1 : 0));
        // Release order makes the node's contents visible before its address. On failure v
        // receives the current root, which the next pass tests again.
        if (__atomic_compare_exchange_n(&radix->root, &v, new_root, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            v = new_root;
            new_node = nullptr;
        } else {
            // The spare must be all zero again, since it may end up as a data page.
            new_node->children[0] = nullptr;
        }
    }

    while (level--) {
        genradix_node **p = &n->children[offset >> genradix_depth_shift(level)];
        offset &= genradix_depth_size(level) - 1;
        n = READ_ONCE(*p);
        if (!n) {
            if (!new_node) {
                new_node = genradix_alloc_node(gfp);
                if (!new_node)
                    return nullptr;
            }
            genradix_node *expected = nullptr;
            if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE,
                                            __ATOMIC_RELAXED)) {
                n = new_node;
                new_node = nullptr;
            } else {
                n = expected; // another CPU installed one first; keep ours spare
            }
        }
    }

    if (new_node)
        genradix_free_node(new_node);
    return &n->data[offset];
}

void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page)
{
    genradix_root *r;
    genradix_node *n;
    unsigned int level, i;

    if (iter->offset == SIZE_MAX)
        return nullptr;
restart:
    r = READ_ONCE(radix->root);
    if (!r)
        return nullptr;
    n = genradix_root_to_node(r);
    level = genradix_root_to_depth(r);
    if (beyond_depth(iter->offset, level))
        return nullptr;

    while (level) {
        level--;
        i = (iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);
        while (!n->children[i]) {
            size_t objs_per_ptr = genradix_depth_size(level);
            // Stepping on would wrap past the highest offset and begin again at 0, so the iterator
            // is marked as finished.
            if (iter->offset + objs_per_ptr < iter->offset) {
                iter->offset = SIZE_MAX;
                iter->pos = SIZE_MAX;
                return nullptr;
            }
            i++;
            // Rounding down makes the lower levels start at their first child: at level 0, 0x3005
            // becomes 0x4000.
            iter->offset = round_down(iter->offset + objs_per_ptr, objs_per_ptr);
            iter->pos = (iter->offset >> PAGE_SHIFT) * objs_per_page;
            // The next range hangs under another parent, so the walk restarts at the root.
            if (i == GENRADIX_ARY)
                goto restart;
        }
        n = n->children[i];
    }
    return &n->data[iter->offset & (PAGE_SIZE - 1)];
}

static void genradix_free_recurse(genradix_node *n, unsigned int level)
{
    // Level 0 pages hold data and must not be read as pointers.
    if (level)
        for (unsigned int i = 0; i < GENRADIX_ARY; i++)
            if (n->children[i])
                genradix_free_recurse(n->children[i], level - 1);
    genradix_free_node(n);
}

int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp)
{
    // On failure the pages added so far stay in the tree until __genradix_free.
    for (size_t offset = 0; offset < size; offset += PAGE_SIZE)
        if (!__genradix_ptr_alloc(radix, offset, gfp))
            return -ENOMEM;
    return 0;
}

void __genradix_free(__genradix *radix)
{
    genradix_root *r = xchg(&radix->root, (genradix_root *)nullptr);
    if (genradix_root_to_node(r))
        genradix_free_recurse(genradix_root_to_node(r), genradix_root_to_depth(r));
}
