#pragma once
// Small-integer id allocators. The IDR hands out an id and keeps a pointer
// under it (a radix tree whose tag 0 marks free ids); callers serialise
// changes and may look up under RCU. The IDA hands out bare ids from bitmaps
// of 1024 ids kept in an XArray, and locks that array itself with
// interrupts disabled, so it may be used from any context.
#include <ovrel/radix-tree.h>

#define IDR_FREE 0
// The flags of an empty IDR's root: the IDR marker and "some id is free".
#define IDR_RT_MARKER (ROOT_IS_IDR | (gfp_t)(1U << (ROOT_TAG_SHIFT + IDR_FREE)))
#define IDR_PRELOAD_SIZE RADIX_TREE_MAX_PATH

struct idr {
    radix_tree_root idr_rt;
    unsigned int base; // the id that index 0 stands for
    unsigned int next; // where cyclic allocation resumes
};

#define IDR_INIT_BASE(name, b) { RADIX_TREE_INIT(name, IDR_RT_MARKER), (b), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

static inline void idr_init_base(idr *idr, int base)
{
    INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
    idr->base = base;
    idr->next = 0;
}
static inline void idr_init(idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const idr *idr)
{
    return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}
static inline unsigned int idr_get_cursor(const idr *idr) { return READ_ONCE(idr->next); }
static inline void idr_set_cursor(idr *idr, unsigned int val) { WRITE_ONCE(idr->next, val); }

void idr_preload(gfp_t gfp_mask);
static inline void idr_preload_end(void) {}
[[nodiscard]] int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_u32(idr *idr, void *ptr, u32 *id, unsigned long max, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *idr, unsigned long id);
void *idr_find(const idr *idr, unsigned long id);
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(idr *idr, int *nextid);
void *idr_get_next_ul(idr *idr, unsigned long *nextid);
void *idr_replace(idr *idr, void *ptr, unsigned long id);
void idr_destroy(idr *idr);

#define idr_for_each_entry(idr, entry, id) \
    for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)                                          \
    for (tmp = 0, id = 0; ((entry) = idr_get_next_ul(idr, &(id))) != nullptr; id = tmp = id + 1)

// Shared with the radix tree: the free-slot search and subtree freeing.
void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max);
void radix_tree_free_nodes(void *top);

// --- IDA ---------------------------------------------------------------------
#define IDA_CHUNK_SIZE 128 // bytes of one bitmap
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(unsigned long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(unsigned long) * 8)
#define BITS_PER_XA_VALUE (BITS_PER_LONG - 1)

struct ida_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
    xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) { XARRAY_INIT(name, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

static inline void ida_init(ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
static inline bool ida_is_empty(const ida *ida) { return xa_empty(&ida->xa); }

[[nodiscard]] int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(ida *ida, unsigned int id);
void ida_destroy(ida *ida);
[[nodiscard]] static inline int ida_alloc(ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0U, gfp); }
[[nodiscard]] static inline int ida_alloc_min(ida *ida, unsigned int min, gfp_t gfp)
{
    return ida_alloc_range(ida, min, ~0U, gfp);
}
[[nodiscard]] static inline int ida_alloc_max(ida *ida, unsigned int max, gfp_t gfp)
{
    return ida_alloc_range(ida, 0, max, gfp);
}
