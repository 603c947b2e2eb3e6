#pragma once
// B+trees mapping keys of one or two unsigned longs to non-NULL pointers, in
// 128-byte nodes from a memory pool. One implementation serves 32-, 64- and
// 128-bit keys through a geometry record. Callers provide all locking. Key 0
// cannot be told from an unused slot: do not insert it.
#include <ovrel/compiler.h>
#include <ovrel/gfp.h>
#include <ovrel/mempool.h>

struct btree_geometry {
    int key_longs;      // unsigned longs per key
    int pairs;          // key/value pairs per node
    int key_area_longs; // key_longs x pairs
};
extern const btree_geometry btree_geo32, btree_geo64, btree_geo128;

struct btree_root {
    unsigned long *node;
    mempool *mempool;
    int height; // 0: empty, 1: the root is a leaf
};

[[nodiscard]] void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
[[nodiscard]] int btree_init(btree_root *root);
void btree_init_mempool(btree_root *root, mempool *pool);
void btree_destroy(btree_root *root);
void *btree_lookup(btree_root *root, const btree_geometry *geo, unsigned long *key);
int btree_update(btree_root *root, const btree_geometry *geo, unsigned long *key, void *val);
[[nodiscard]] int btree_insert(btree_root *root, const btree_geometry *geo, unsigned long *key, void *val,
                               gfp_t gfp);
void *btree_remove(btree_root *root, const btree_geometry *geo, unsigned long *key);
[[nodiscard]] int btree_merge(btree_root *target, btree_root *victim, const btree_geometry *geo, gfp_t gfp);
void *btree_last(btree_root *root, const btree_geometry *geo, unsigned long *key);
void *btree_get_prev(btree_root *root, const btree_geometry *geo, unsigned long *key);

typedef void (*visitor_fn_t)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
                             void *func2);
size_t btree_visitor(btree_root *root, const btree_geometry *geo, unsigned long opaque,
                     visitor_fn_t func, void *func2);
size_t btree_grim_visitor(btree_root *root, const btree_geometry *geo, unsigned long opaque,
                          visitor_fn_t func, void *func2);
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
// Creates the node cache at start-up.
int btree_module_init(void);
