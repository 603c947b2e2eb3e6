// B+tree over 128-byte nodes: keys first (descending, packed at the front),
// then the values; an inner node's pair i holds the smallest key of child i.
#include <ovrel/btree.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Maps fixed-width keys to non-null pointers, with nodes drawn from the mempool in each root. A
// null value marks a free slot, and free slots have zero keys, so scans for the first key not
// above the wanted one stop there at the latest. Searches walk from the root down to the leaves at
// level 1; a split or merge repeats the insert or remove one level up. Removals leave inner keys
// alone, so an inner key is a lower bound that may be smaller than anything in its child.
#define NODESIZE 128
#define LONGS_PER_NODE (NODESIZE / (int)sizeof(long))
// Counted in longs; it sizes the key copies on the stack, so no geometry may use longer keys.
#define MAX_KEYLEN (2 * 1)

// In order: longs per key, pairs per node, index of the first value. With 8-byte longs a node has
// 16, giving 8 keys and 8 values.
const btree_geometry btree_geo32 = {1, LONGS_PER_NODE / 2, LONGS_PER_NODE / 2};
const btree_geometry btree_geo64 = {1, LONGS_PER_NODE / 2, LONGS_PER_NODE / 2};
// With 8-byte longs, 16 / 3 gives 5 pairs: longs 0-9 hold keys, 10-14 hold values and the last is
// unused.
const btree_geometry btree_geo128 = {2, LONGS_PER_NODE / 3, 2 * (LONGS_PER_NODE / 3)};

static kmem_cache *btree_cachep;

void *btree_alloc(gfp_t gfp_mask, void *pool_data) { return kmem_cache_alloc(btree_cachep, gfp_mask); }
void btree_free(void *element, void *pool_data) { kmem_cache_free(btree_cachep, element); }

static unsigned long *btree_node_alloc(btree_root *root, gfp_t gfp)
{
    unsigned long *node = (unsigned long *)mempool_alloc(root->mempool, gfp);
    // Clearing makes all slots free; getfill and the key scans depend on it.
    if (likely(node))
        memset(node, 0, NODESIZE);
    return node;
}

static int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
    // Word 0 is the most significant: {1, 9} sorts below {2, 0}.
    for (size_t i = 0; i < n; i++) {
        if (l1[i] < l2[i])
            return -1;
        if (l1[i] > l2[i])
            return 1;
    }
    return 0;
}
static unsigned long *longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dest[i] = src[i];
    return dest;
}
static unsigned long *longset(unsigned long *s, unsigned long c, size_t n)
{
    for (size_t i = 0; i < n; i++)
        s[i] = c;
    return s;
}

// Decrements a multi-word key by one, borrowing towards word 0.
static void dec_key(const btree_geometry *geo, unsigned long *key)
{
    // A zero word wraps to all ones and the borrow goes on: {5, 0} becomes {4, ULONG_MAX}. An
    // all-zero key would wrap completely, so btree_get_prev turns it away first.
    for (int i = geo->key_longs - 1; i >= 0; i--) {
        unsigned long val = key[i];
        key[i] = val - 1;
        if (val)
            break;
    }
}

static unsigned long *bkey(const btree_geometry *geo, unsigned long *node, int n)
{
    return &node[n * geo->key_longs];
}
static void *bval(const btree_geometry *geo, unsigned long *node, int n)
{
    return (void *)node[geo->key_area_longs + n];
}
static void setkey(const btree_geometry *geo, unsigned long *node, int n, const unsigned long *key)
{
    longcpy(bkey(geo, node, n), key, geo->key_longs);
}
static void setval(const btree_geometry *geo, unsigned long *node, int n, void *val)
{
    node[geo->key_area_longs + n] = (unsigned long)val;
}
static void clearpair(const btree_geometry *geo, unsigned long *node, int n)
{
    longset(bkey(geo, node, n), 0, geo->key_longs);
    node[geo->key_area_longs + n] = 0;
}

static inline void __btree_init(btree_root *root)
{
    root->node = nullptr;
    root->height = 0;
}

// The pool's elements must hold at least NODESIZE bytes, as btree_node_alloc clears that many.
void btree_init_mempool(btree_root *root, mempool *pool)
{
    __btree_init(root);
    root->mempool = pool;
}

int btree_init(btree_root *root)
{
    __btree_init(root);
    root->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
    if (!root->mempool)
        return -ENOMEM;
    return 0;
}

void btree_destroy(btree_root *root)
{
    // Releases the root node alone, so nodes below it must already be gone.
    mempool_free(root->node, root->mempool);
    mempool_destroy(root->mempool);
    root->mempool = nullptr;
}

void *btree_last(btree_root *root, const btree_geometry *geo, unsigned long *key)
{
    int height = root->height;
    unsigned long *node = root->node;
    if (height == 0)
        return nullptr;
    for (; height > 1; height--)
        node = (unsigned long *)bval(geo, node, 0);
    // A tree emptied by btree_remove keeps an empty leaf at height 1; key then becomes zero and
    // the result is null.
    longcpy(key, bkey(geo, node, 0), geo->key_longs);
    return bval(geo, node, 0);
}

static int keycmp(const btree_geometry *geo, unsigned long *node, int pos, const unsigned long *key)
{
    return longcmp(bkey(geo, node, pos), key, geo->key_longs);
}

static int keyzero(const btree_geometry *geo, const unsigned long *key)
{
    for (int i = 0; i < geo->key_longs; i++)
        if (key[i])
            return 0;
    return 1;
}

static unsigned long *btree_lookup_node(btree_root *root, const btree_geometry *geo, unsigned long *key)
{
    int i, height = root->height;
    unsigned long *node = root->node;
    if (height == 0)
        return nullptr;
    for (; height > 1; height--) {
        // Picks the one child that can hold key: with bounds 50, 30, 10 and key 35, slot 1.
        for (i = 0; i < geo->pairs; i++)
            if (keycmp(geo, node, i, key) <= 0)
                break;
        if (i == geo->pairs)
            return nullptr;
        node = (unsigned long *)bval(geo, node, i);
        if (!node)
            return nullptr;
    }
    return node;
}

void *btree_lookup(btree_root *root, const btree_geometry *geo, unsigned long *key)
{
    unsigned long *node = btree_lookup_node(root, geo, key);
    if (!node)
        return nullptr;
    for (int i = 0; i < geo->pairs; i++)
        if (keycmp(geo, node, i, key) == 0)
            return bval(geo, node, i);
    return nullptr;
}

int btree_update(btree_root *root, const btree_geometry *geo, unsigned long *key, void *val)
{
    unsigned long *node = btree_lookup_node(root, geo, key);
    if (!node)
        return -ENOENT;
    for (int i = 0; i < geo->pairs; i++)
        if (keycmp(geo, node, i, key) == 0) {
            setval(geo, node, i, val);
            return 0;
        }
    return -ENOENT;
}

// Finds the largest key below __key by decrementing a copy and searching for the first key not
// above it. Success overwrites __key with the key found, so repeated calls walk downwards;
// otherwise it is unchanged.
void *btree_get_prev(btree_root *root, const btree_geometry *geo, unsigned long *__key)
{
    int i, height;
    unsigned long *node, *oldnode;
    unsigned long *retry_key = nullptr, key[MAX_KEYLEN];

    if (keyzero(geo, __key))
        return nullptr;
    if (root->height == 0)
        return nullptr;
    longcpy(key, __key, geo->key_longs);
retry:
    dec_key(geo, key);

    node = root->node;
    for (height = root->height; height > 1; height--) {
        for (i = 0; i < geo->pairs; i++)
            if (keycmp(geo, node, i, key) <= 0)
                break;
        if (i == geo->pairs)
            goto miss;
        oldnode = node;
        node = (unsigned long *)bval(geo, node, i);
        if (!node)
            goto miss;
        // Lower bound of the child just entered. If that child has nothing small enough, searching
        // just below this bound leads to the next one.
        retry_key = bkey(geo, oldnode, i);
    }

    if (!node)
        goto miss;

    for (i = 0; i < geo->pairs; i++) {
        if (keycmp(geo, node, i, key) <= 0) {
            // A null value means the scan reached the free slots, so all keys in this leaf are too
            // large.
            if (bval(geo, node, i)) {
                longcpy(__key, bkey(geo, node, i), geo->key_longs);
                return bval(geo, node, i);
            }
            goto miss;
        }
    }
miss:
    // Needed when a removal left a bound too low: a child with bound 20 holds only 25, so a search
    // from 23 misses there and restarts at 19.
    if (retry_key) {
        longcpy(key, retry_key, geo->key_longs);
        // Cleared so that a retry which cannot descend ends the search.
        retry_key = nullptr;
        goto retry;
    }
    return nullptr;
}

// Slot where key is or would be inserted; geo->pairs if the node is full and key is below all its
// keys.
static int getpos(const btree_geometry *geo, unsigned long *node, const unsigned long *key)
{
    int i;
    for (i = 0; i < geo->pairs; i++)
        if (keycmp(geo, node, i, key) <= 0)
            break;
    return i;
}

// Pairs are packed without gaps, so the first null value at or after start gives the number of
// used pairs.
static int getfill(const btree_geometry *geo, unsigned long *node, int start)
{
    int i;
    for (i = start; i < geo->pairs; i++)
        if (!bval(geo, node, i))
            break;
    return i;
}

// The node at `level` on the way to key; inner keys on the way drop to key
// when it is smaller than all of a node's keys.
static unsigned long *find_level(btree_root *root, const btree_geometry *geo, unsigned long *key,
                                 int level)
{
    unsigned long *node = root->node;
    int i, height;

    for (height = root->height; height > level; height--) {
        for (i = 0; i < geo->pairs; i++)
            if (keycmp(geo, node, i, key) <= 0)
                break;
        if ((i == geo->pairs) || !bval(geo, node, i)) {
            // right-most key is too large: the new key becomes the smallest
            i--;
            // Without this, later searches would not reach key: with bounds 50, 30 and key 10, the
            // 30 becomes 10. Removal descends through here too, so even an absent key can lower
            // bounds.
            setkey(geo, node, i, key);
        }
        BUG_ON(i < 0);
        node = (unsigned long *)bval(geo, node, i);
    }
    BUG_ON(!node);
    return node;
}

static int btree_grow(btree_root *root, const btree_geometry *geo, gfp_t gfp)
{
    unsigned long *node = btree_node_alloc(root, gfp);
    int fill;
    if (!node)
        return -ENOMEM;
    if (root->node) {
        fill = getfill(geo, root->node, 0);
        // Slot fill - 1 has the old root's smallest key, the bound for the new root's only child.
        // An empty tree skips this and gets an empty leaf.
        setkey(geo, node, 0, bkey(geo, root->node, fill - 1));
        setval(geo, node, 0, root->node);
    }
    root->node = node;
    root->height++;
    return 0;
}

static void btree_shrink(btree_root *root, const btree_geometry *geo)
{
    unsigned long *node;
    int fill;
    if (root->height <= 1)
        return;
    node = root->node;
    fill = getfill(geo, node, 0);
    BUG_ON(fill > 1);
    root->node = (unsigned long *)bval(geo, node, 0);
    root->height--;
    mempool_free(node, root->mempool);
}

static int btree_insert_level(btree_root *root, const btree_geometry *geo, unsigned long *key, void *val,
                              int level, gfp_t gfp)
{
    unsigned long *node;
    int i, pos, fill, err;

    BUG_ON(!val);
    if (root->height < level) {
        err = btree_grow(root, geo, gfp);
        if (err)
            return err;
    }

retry:
    node = find_level(root, geo, key, level);
    pos = getpos(geo, node, key);
    fill = getfill(geo, node, pos);
    // two identical keys are not allowed
    BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

    if (fill == geo->pairs) {
        // need to split the node
        unsigned long *newn = btree_node_alloc(root, gfp);
        if (!newn)
            return -ENOMEM;
        // newn will take the larger keys, so its bound is the smallest of those; node keeps the
        // smaller keys and its old bound. The parent is updated before any pair moves, so on
        // failure newn can be freed with node still whole.
        err = btree_insert_level(root, geo, bkey(geo, node, fill / 2 - 1), newn, level + 1, gfp);
        if (err) {
            mempool_free(newn, root->mempool);
            return err;
        }
        // With 8 pairs, slots 0-3 go to newn and 4-7 move to 0-3.
        for (i = 0; i < fill / 2; i++) {
            setkey(geo, newn, i, bkey(geo, node, i));
            setval(geo, newn, i, bval(geo, node, i));
            setkey(geo, node, i, bkey(geo, node, i + fill / 2));
            setval(geo, node, i, bval(geo, node, i + fill / 2));
            clearpair(geo, node, i + fill / 2);
        }
        // An odd fill leaves one pair over: with 5, slots 2-3 moved to 0-1, so slot 4 goes to slot
        // 2, where i stands.
        if (fill & 1) {
            setkey(geo, node, i, bkey(geo, node, fill - 1));
            setval(geo, node, i, bval(geo, node, fill - 1));
            clearpair(geo, node, fill - 1);
        }
        // key may now belong in either half, so search again from the root.
        goto retry;
    }
    BUG_ON(fill >= geo->pairs);

    // shift and insert
    for (i = fill; i > pos; i--) {
        setkey(geo, node, i, bkey(geo, node, i - 1));
        setval(geo, node, i, bval(geo, node, i - 1));
    }
    setkey(geo, node, pos, key);
    setval(geo, node, pos, val);
    return 0;
}

// A key already present trips BUG_ON; changing its value is left to btree_update.
int btree_insert(btree_root *root, const btree_geometry *geo, unsigned long *key, void *val, gfp_t gfp)
{
    BUG_ON(!val);
    return btree_insert_level(root, geo, key, val, 1, gfp);
}

static void *btree_remove_level(btree_root *root, const btree_geometry *geo, unsigned long *key, int level);

// right must be left's next neighbour and both must fit in one node. Its keys are all smaller, so
// appending them keeps the order.
static void merge(btree_root *root, const btree_geometry *geo, int level, unsigned long *left, int lfill,
                  unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
    int i;
    for (i = 0; i < rfill; i++) {
        // move all keys to the left
        setkey(geo, left, lfill + i, bkey(geo, right, i));
        setval(geo, left, lfill + i, bval(geo, right, i));
    }
    // exchange left and right child in parent
    setval(geo, parent, lpos, right);
    // left now covers both ranges and needs the lower bound: 50 to A, 30 to B becomes 50 to B, 30
    // to A, and removing 50 leaves 30 to A.
    setval(geo, parent, lpos + 1, left);
    // remove left (formerly right) child from parent
    btree_remove_level(root, geo, bkey(geo, parent, lpos), level + 1);
    mempool_free(right, root->mempool);
}

// fill is the count after the removal. A merge takes a pair out of the parent, which may in turn
// rebalance the level above.
static void rebalance(btree_root *root, const btree_geometry *geo, unsigned long *key, int level,
                      unsigned long *child, int fill)
{
    unsigned long *parent, *left = nullptr, *right = nullptr;
    int i, no_left, no_right;

    if (fill == 0) {
        // the node is empty: remove it from its parent
        btree_remove_level(root, geo, key, level + 1);
        mempool_free(child, root->mempool);
        return;
    }

    parent = find_level(root, geo, key, level + 1);
    i = getpos(geo, parent, key);
    BUG_ON(bval(geo, parent, i) != child);

    if (i > 0) {
        left = (unsigned long *)bval(geo, parent, i - 1);
        no_left = getfill(geo, left, 0);
        // With 8 pairs, 3 here and 5 next door fit; 3 and 6 do not.
        if (fill + no_left <= geo->pairs) {
            merge(root, geo, level, left, no_left, child, fill, parent, i - 1);
            return;
        }
    }
    if (i + 1 < getfill(geo, parent, i)) {
        right = (unsigned long *)bval(geo, parent, i + 1);
        no_right = getfill(geo, right, 0);
        if (fill + no_right <= geo->pairs) {
            merge(root, geo, level, child, fill, right, no_right, parent, i);
            return;
        }
    }
    // no pairs move between neighbours: no two neighbours could be merged
}

static void *btree_remove_level(btree_root *root, const btree_geometry *geo, unsigned long *key, int level)
{
    unsigned long *node;
    int i, pos, fill;
    void *ret;

    if (level > root->height) {
        // we recursed all the way up
        root->height = 0;
        root->node = nullptr;
        return nullptr;
    }

    node = find_level(root, geo, key, level);
    pos = getpos(geo, node, key);
    fill = getfill(geo, node, pos);
    // Leaves need an exact match; on inner levels key only has to fall into the child's range.
    if ((level == 1) && (pos == fill || keycmp(geo, node, pos, key) != 0))
        return nullptr;
    ret = bval(geo, node, pos);

    // remove and shift
    for (i = pos; i < fill - 1; i++) {
        setkey(geo, node, i, bkey(geo, node, i + 1));
        setval(geo, node, i, bval(geo, node, i + 1));
    }
    clearpair(geo, node, fill - 1);

    // With 8 pairs, a node left with 3 or fewer seeks a merge. The root may run low; an inner root
    // is replaced once a single child remains.
    if (fill - 1 < geo->pairs / 2) {
        // merge passes a key that points into this node. After the shift it reads as the next
        // pair, still in this node, so the parent search ends up at the right slot.
        if (level < root->height)
            rebalance(root, geo, key, level, node, fill - 1);
        else if (fill - 1 == 1)
            btree_shrink(root, geo);
    }
    return ret;
}

void *btree_remove(btree_root *root, const btree_geometry *geo, unsigned long *key)
{
    if (root->height == 0)
        return nullptr;
    return btree_remove_level(root, geo, key, 1);
}

// The trees must share no key, since btree_insert stops on duplicates.
int btree_merge(btree_root *target, btree_root *victim, const btree_geometry *geo, gfp_t gfp)
{
    unsigned long key[MAX_KEYLEN], dup[MAX_KEYLEN];
    void *val;
    int err;

    BUG_ON(target == victim);

    if (!(target->node)) {
        // target is empty, just copy fields over
        target->node = victim->node;
        // These nodes will from now on be released into target's mempool.
        target->height = victim->height;
        __btree_init(victim);
        return 0;
    }

    for (;;) {
        if (!btree_last(victim, geo, key))
            break;
        val = btree_lookup(victim, geo, key);
        // Inserting before removing means an error loses no pair; those moved earlier stay in
        // target.
        err = btree_insert(target, geo, key, val, gfp);
        if (err)
            return err;
        // the key may be changed by find_level, so use a copy
        longcpy(dup, key, geo->key_longs);
        btree_remove(victim, geo, dup);
    }
    return 0;
}

// Visits keys in descending order. count is passed down and returned so the index runs on across
// leaves: after a first leaf of 3, the next starts at 3.
static size_t __btree_for_each(btree_root *root, const btree_geometry *geo, unsigned long *node,
                               unsigned long opaque, visitor_fn_t func, void *func2, int reap,
                               int height, size_t count)
{
    int i;
    unsigned long *child;

    for (i = 0; i < geo->pairs; i++) {
        child = (unsigned long *)bval(geo, node, i);
        if (!child)
            break;
        if (height > 1)
            count = __btree_for_each(root, geo, child, opaque, func, func2, reap, height - 1, count);
        else
            func(child, opaque, bkey(geo, node, i), count++, func2);
    }
    // Must follow the loop, which reads child pointers from this node and hands func pointers to
    // its keys.
    if (reap)
        mempool_free(node, root->mempool);
    return count;
}

static void empty(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2) {}

// Adapter for btree_visitor: func2 carries the real callback, whose signature must match the cast.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
    auto func = (void (*)(void *, unsigned long, unsigned long, size_t))__func;
    func(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
    auto func = (void (*)(void *, unsigned long, u32, size_t))__func;
    func(elem, opaque, (u32)*__key, index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
    auto func = (void (*)(void *, unsigned long, u64, size_t))__func;
    func(elem, opaque, *__key, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
    auto func = (void (*)(void *, unsigned long, u64, u64, size_t))__func;
    // The more significant word goes first, as in longcmp.
    func(elem, opaque, __key[0], __key[1], index);
}

// Visits every element (reap: and frees the nodes on the way); answers the
// number visited.
static size_t btree_visit(btree_root *root, const btree_geometry *geo, unsigned long opaque,
                          visitor_fn_t func, void *func2, int reap)
{
    size_t count = 0;
    // Without func2 even a given func is replaced, so the walk just counts, or counts and frees
    // nodes.
    if (!func2)
        func = empty;
    if (root->node)
        count = __btree_for_each(root, geo, root->node, opaque, func, func2, reap, root->height, 0);
    return count;
}

size_t btree_visitor(btree_root *root, const btree_geometry *geo, unsigned long opaque,
                     visitor_fn_t func, void *func2)
{
    return btree_visit(root, geo, opaque, func, func2, 0);
}

// Frees nodes but not the elements, which are up to the callback; the mempool stays with the root.
size_t btree_grim_visitor(btree_root *root, const btree_geometry *geo, unsigned long opaque,
                          visitor_fn_t func, void *func2)
{
    size_t count = btree_visit(root, geo, opaque, func, func2, 1);
    __btree_init(root);
    return count;
}

int btree_module_init(void)
{
    btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
    return 0;
}
// Core initcalls run early, so the node cache exists before later stages build trees.
core_initcall(btree_module_init);
