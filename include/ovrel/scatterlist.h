#pragma once
// Scatter-gather lists: a buffer described as (page, offset, length) pieces
// a device can reach by DMA. Lists longer than one chunk are chained: the
// last slot of a chunk is then a chain entry pointing at the next chunk. An
// sg_table holds such a list with its entry counts. Tables are built and
// freed by their owner; nothing here locks.
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>

// `link` is the page pointer with two flag bits in its low bits.
#define SG_LINK_CHAIN 0x01UL
#define SG_LINK_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_LINK_CHAIN | SG_LINK_END)

struct scatterlist {
    unsigned long link;
    u32 offset;
    u32 length;
    dma_addr_t dma_addr;
    u32 dma_len;
};
static_assert(sizeof(scatterlist) == 32);

// Entries in one page-sized chunk.
#define SG_CHUNK_ENTRIES 128
#define SG_MAX_SINGLE_ALLOC SG_CHUNK_ENTRIES

struct sg_table {
    scatterlist *sgl;
    // entries after DMA mapping / as built
    u32 nents;
    u32 cpu_nents;
};

// A table that can be extended by appending pages.
struct sg_append_table {
    sg_table table;
    // last populated entry, NULL when empty
    scatterlist *last;
    // entries allocated, chain entries included
    u32 alloc_nents;
};

static inline bool sg_is_chain(const scatterlist *sg) { return sg->link & SG_LINK_CHAIN; }
static inline bool sg_is_last(const scatterlist *sg) { return sg->link & SG_LINK_END; }
static inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
    return (scatterlist *)(sg->link & ~SG_PAGE_LINK_MASK);
}
static inline page *sg_page(const scatterlist *sg) { return (page *)(sg->link & ~SG_PAGE_LINK_MASK); }
static inline void sg_assign_page(scatterlist *sg, page *pg)
{
    unsigned long flags = sg->link & SG_PAGE_LINK_MASK;
    BUG_ON((unsigned long)pg & SG_PAGE_LINK_MASK);
    sg->link = flags | (unsigned long)pg;
}
static inline void sg_set_page(scatterlist *sg, page *pg, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, pg);
    sg->offset = offset;
    sg->length = len;
}
static inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf & ~PAGE_MASK);
}
static inline void *sg_virt(const scatterlist *sg) { return (char *)page_address(sg_page(sg)) + sg->offset; }
static inline phys_addr_t sg_phys(const scatterlist *sg) { return page_to_phys(sg_page(sg)) + sg->offset; }
static inline void sg_mark_end(scatterlist *sg)
{
    sg->link |= SG_LINK_END;
    sg->link &= ~SG_LINK_CHAIN;
}
static inline void sg_unmark_end(scatterlist *sg) { sg->link &= ~SG_LINK_END; }
// Makes slot prv_nents - 1 of chunk `prv` a chain entry to `sgl`.
static inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl)
{
    scatterlist *c = &prv[prv_nents - 1];
    c->offset = 0;
    c->length = 0;
    c->link = ((unsigned long)sgl | SG_LINK_CHAIN) & ~SG_LINK_END;
}
#define sg_dma_address(sg) ((sg)->dma_addr)
#define sg_dma_len(sg) ((sg)->dma_len)

scatterlist *sg_next(scatterlist *sg);
#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
#define for_each_sgtable_sg(sgt, sg, i) for_each_sg((sgt)->sgl, sg, (sgt)->cpu_nents, i)

void sg_init_table(scatterlist *sgl, unsigned int nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);
int sg_nents(scatterlist *sgl);
int sg_nents_for_len(scatterlist *sgl, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);

typedef scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(scatterlist *sg, unsigned int nents);
[[nodiscard]] int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
                                   scatterlist *first_chunk, unsigned int nents_first_chunk,
                                   gfp_t gfp, sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(sg_table *table);
void sg_free_append_table(sg_append_table *table);
[[nodiscard]] int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages,
                                                   unsigned int n_pages, unsigned int offset,
                                                   unsigned long size, unsigned int max_segment,
                                                   unsigned int left_pages, gfp_t gfp);
[[nodiscard]] int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages,
                                                    unsigned int n_pages, unsigned int offset,
                                                    unsigned long size, unsigned int max_segment,
                                                    gfp_t gfp);
[[nodiscard]] static inline int sg_alloc_table_from_pages(sg_table *sgt, page **pages,
                                                          unsigned int n_pages, unsigned int offset,
                                                          unsigned long size, gfp_t gfp)
{
    return sg_alloc_table_from_pages_segment(sgt, pages, n_pages, offset, size, UINT_MAX, gfp);
}

[[nodiscard]] scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order,
                                           bool chainable, gfp_t gfp, unsigned int *nent_p);
[[nodiscard]] scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(scatterlist *sgl, int nents, unsigned int order);
void sgl_free_order(scatterlist *sgl, unsigned int order);
void sgl_free(scatterlist *sgl);

// Iterates over the pages of a list.
struct sg_page_iter {
    scatterlist *sg;
    // page number within the current entry's pages
    u32 page_index;
    u32 nents_left;
    // 0 before the first step, then 1
    int advance;
};
void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
bool __sg_page_iter_dma_next(sg_page_iter *piter);
static inline page *sg_page_iter_page(sg_page_iter *piter)
{
    return nth_page(sg_page(piter->sg), piter->page_index);
}
static inline dma_addr_t sg_page_iter_dma_address(sg_page_iter *piter)
{
    return sg_dma_address(piter->sg) + ((dma_addr_t)piter->page_index << PAGE_SHIFT);
}
#define for_each_sg_page(sglist, piter, nents, pgoffset)            \
    for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); \
         __sg_page_iter_next(piter);)

// Maps a list piece by piece (at most a page at a time). The user may set
// `consumed` below `length` before the next call to take less of a piece.
#define MITER_ATOMIC (1 << 0)
#define MITER_TO_SG (1 << 1)
#define MITER_FROM_SG (1 << 2)
#define SG_MITER_ATOMIC MITER_ATOMIC
#define SG_MITER_TO_SG MITER_TO_SG
#define SG_MITER_FROM_SG MITER_FROM_SG

struct sg_mapping_iter {
    page *page;
    void *addr;
    size_t length;
    size_t consumed;
    sg_page_iter piter;
    u32 offset;
    u32 remaining;
    u32 flags;
};
void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_skip(sg_mapping_iter *miter, long offset);
bool sg_miter_next(sg_mapping_iter *miter);
void sg_miter_stop(sg_mapping_iter *miter);

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            long skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          long skip);
size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip);

// Cuts a (possibly DMA-mapped) list into nb_splits new lists of the given
// sizes after skipping `skip` bytes; 0, -22 or -12.
[[nodiscard]] int sg_split(scatterlist *in, int in_mapped_nents, long skip, int nb_splits,
                           const size_t *split_sizes, scatterlist **out, int *out_mapped_nents,
                           gfp_t gfp_mask);

// Chained tables whose chunks come from reserve-backed pools, optionally
// starting with a chunk the caller embeds in its own request.
#define SG_POOL_MAX_ENTRIES 128
[[nodiscard]] int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk,
                                         unsigned int nents_first_chunk);
void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk);
int sg_pool_init(void);
