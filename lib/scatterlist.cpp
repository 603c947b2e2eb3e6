// Scatter-gather lists and tables: entries, chained allocation and freeing,
// tables built from page arrays, page and mapping iterators, and copies
// between a list and a linear buffer.
#include <ovrel/scatterlist.h>
#include <ovrel/highmem.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Builds, walks and frees scatter-gather lists, and copies bytes between them and flat buffers. A
// list consists of chunks of entries; the last slot of a chunk that has a successor holds a link
// instead of data, and the final entry carries an end mark, so walkers step with sg_next. Table
// allocation and freeing split an entry count into chunks by the same arithmetic and must be given
// the same limits. The mapping iterator builds on the page iterator and maps one page at a time,
// and the copy functions are loops over it that return the number of bytes handled.
scatterlist *sg_next(scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    // The end test has to come first, as the slot after the last entry may lie outside the array.
    // A link slot is not returned; the walk goes on to the entry it points to.
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist *sgl)
{
    int nents;
    for (nents = 0; sgl; sgl = sg_next(sgl))
        nents++;
    return nents;
}

// Returns how many leading entries hold len bytes. For lengths 4096, 4096 and 512, a len of 5000
// gives 2, while 9000 gives -EINVAL because the list holds 8704.
int sg_nents_for_len(scatterlist *sgl, u64 len)
{
    if (!len)
        return 0;
    int nents = 0;
    u64 total = 0;
    for (scatterlist *sg = sgl; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

// Links between chunks rule out plain indexing, so the list is walked. nents must be exact, as
// stopping before the end mark trips the BUG_ON.
scatterlist *sg_last(scatterlist *sgl, unsigned int nents)
{
    scatterlist *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

// nents must be at least 1. Zeroing also removes stale link and end marks.
void sg_init_table(scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

// A full chunk is one page from the page allocator; smaller ones come from
// kmalloc.
static scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    // sg_kfree makes the same test, so a chunk must be freed with the size it was allocated with.
    if (nents == SG_MAX_SINGLE_ALLOC)
        return (scatterlist *)__get_free_page(gfp);
    return (scatterlist *)kmalloc_array(nents, sizeof(scatterlist), gfp);
}

static void sg_kfree(scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page((unsigned long)sg);
    else
        kfree(sg);
}

// Retraces the split made by __sg_alloc_table, so max_ents and nents_first_chunk must match the
// values used there. A first chunk supplied by the caller is passed over, not freed.
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn, unsigned int num_ents)
{
    if (unlikely(!table->sgl))
        return;
    scatterlist *sgl = table->sgl;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    while (num_ents) {
        unsigned int alloc_size = num_ents, sg_size;
        scatterlist *next;
        // a chunk that is not the last gives its last slot to the chain
        if (alloc_size > curr_max_ents) {
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->sgl = nullptr;
}

void sg_free_table(sg_table *table)
{
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->cpu_nents);
}

// alloc_nents counts allocated slots, which may exceed the entries filled, so chunks are freed at
// their full size.
void sg_free_append_table(sg_append_table *table)
{
    __sg_free_table(&table->table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->alloc_nents);
}

// With 10 entries and max_ents 4, three chunks of 4 slots result: two hold 3 entries and a link,
// the last holds 4 entries. On failure the partial table stays in place for the caller to free.
int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
                     scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
                     sg_alloc_fn *alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;
    scatterlist *prv = nullptr;
    unsigned int left = nents;
    unsigned int prv_max_ents = 0;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    do {
        unsigned int alloc_size = left, sg_size;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;
        scatterlist *sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp);
        }
        // In the example above, failing at the third chunk leaves cpu_nents at 6. Raised to 7, it
        // is split into 3 and 4, so both chunks are freed with size 4. With 6 the second would be
        // freed as size 3, and sg_kfree chooses its method by that size.
        if (unlikely(!sg)) {
            // let the freer count the previous chunk's chain slot as its own
            if (prv)
                table->nents = ++table->cpu_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->cpu_nents += sg_size;
        if (prv)
            sg_chain(prv, prv_max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        // The link goes into the last slot of the previous chunk, and the first chunk's size may
        // differ from max_ents.
        prv_max_ents = curr_max_ents;
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp, sg_kmalloc);
    if (unlikely(ret))
        sg_free_table(table);
    return ret;
}

// The slot for the next entry of an append table: the one after `cur`
// unless that is the last of its chunk and more than one entry is still
// needed, in which case a new chunk is chained there.
static scatterlist *get_next_sg(sg_append_table *table, scatterlist *cur,
                                unsigned long needed_sges, gfp_t gfp)
{
    scatterlist *next = nullptr;
    if (cur) {
        // Needs a slot after cur, so cur must not be the last slot of its chunk.
        next = cur + 1;
        if (!sg_is_last(next) || needed_sges == 1)
            return next;
    }
    unsigned int alloc_size = (unsigned int)min<unsigned long>(needed_sges, SG_MAX_SINGLE_ALLOC);
    scatterlist *new_sg = sg_kmalloc(alloc_size, gfp);
    if (!new_sg)
        return (scatterlist *)ERR_PTR(-ENOMEM);
    sg_init_table(new_sg, alloc_size);
    if (cur) {
        // The link uses up a slot already counted, so a chunk of 8 adds 7.
        table->alloc_nents += alloc_size - 1;
        sg_chain(next, 1, new_sg);
    } else {
        table->table.sgl = new_sg;
        table->alloc_nents = alloc_size;
    }
    return new_sg;
}

// The order matters: a has to be the page directly after b.
static bool pages_are_mergeable(page *a, page *b) { return page_to_pfn(a) == page_to_pfn(b) + 1; }

// Joins physically consecutive pages into entries of at most max_segment bytes. offset applies to
// the first page and must be 0 when the table already has entries. left_pages announces pages of
// later calls; 0 puts the end mark on the last entry.
int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages,
                                     unsigned int n_pages, unsigned int offset,
                                     unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp)
{
    scatterlist *s = sgt_append->last, *prv = sgt_append->last;
    unsigned int prv_len = 0, added_nents = 0;

    // Runs grow by whole pages, so with 4096-byte pages a limit of 10000 becomes 8192.
    max_segment = ALIGN_DOWN(max_segment, PAGE_SIZE);
    if (WARN_ON(max_segment < PAGE_SIZE))
        return -EINVAL;
    if (prv) {
        if (WARN_ON(offset))
            return -EINVAL;
        // grow the last entry while the new pages continue it
        prv_len = prv->length;
        while (n_pages) {
            // Equal if the last entry ends on a page boundary and pages[0] follows it directly in
            // physical memory.
            phys_addr_t end = page_to_phys(sg_page(prv)) + prv->offset + prv->length;
            if (end != page_to_phys(pages[0]))
                break;
            if (prv->length + PAGE_SIZE > max_segment)
                break;
            prv->length += PAGE_SIZE;
            pages++;
            n_pages--;
        }
        if (!n_pages)
            goto out;
    }

    {
        // runs of physically consecutive pages, each at most max_segment
        unsigned int chunks = 1;
        // Bytes in the current run before page i. With a limit of 8192 and three consecutive
        // 4096-byte pages it reaches 8192 at i = 2, so the third page starts a second chunk.
        unsigned long seg_len = 0;
        for (unsigned int i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
                chunks++;
                seg_len = 0;
            }
        }
        unsigned int cur_page = 0;
        for (unsigned int i = 0; i < chunks; i++) {
            unsigned int j;
            seg_len = 0;
            // Applies the same test as the counting loop, so the split yields exactly the number
            // of chunks counted.
            for (j = cur_page + 1; j < n_pages; j++) {
                seg_len += PAGE_SIZE;
                if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
                    break;
            }
            // Each page of a later call may need an entry of its own, so left_pages is added in.
            // The sum decides whether a chunk's last slot is kept for a link.
            s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp);
            if (IS_ERR(s)) {
                if (prv)
                    prv->length = prv_len;
                return (int)PTR_ERR(s);
            }
            // The first entry loses offset bytes at its front, and an entry is cut to what is left
            // of size. Three joined 4096-byte pages with offset 100 could hold 12188 bytes; a size
            // of 9000 makes the entry 9000 long.
            unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
            unsigned long len = min(size, chunk_size);
            sg_set_page(s, pages[cur_page], (unsigned int)len, offset);
            added_nents++;
            size -= len;
            offset = 0;
            cur_page = j;
        }
        // Updated after the loop, so a failed allocation leaves these fields as they were.
        sgt_append->table.nents += added_nents;
        sgt_append->table.cpu_nents = sgt_append->table.nents;
        sgt_append->last = s;
    }
out:
    if (!left_pages)
        sg_mark_end(sgt_append->last);
    return 0;
}

// Runs a temporary append table through a single call and copies out its plain table, which then
// owns the chunks.
int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages, unsigned int n_pages,
                                      unsigned int offset, unsigned long size,
                                      unsigned int max_segment, gfp_t gfp)
{
    sg_append_table append = {};
    int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment,
                                               0, gfp);
    if (err) {
        sg_free_append_table(&append);
        return err;
    }
    memcpy(sgt, &append.table, sizeof(append.table));
    // sg_free_table goes by cpu_nents, which matches the chunks only if every allocated slot is in
    // use.
    WARN_ON(append.alloc_nents != append.table.cpu_nents);
    return 0;
}

// Allocates the list and its pages, each entry owning a block of 2^order pages. With 4096-byte
// pages, order 1 and length 20000, rounding up to 24576 gives 3 entries, the last with 3616 bytes.
// Length 0 returns null unless chainable is set.
scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable,
                             gfp_t gfp, unsigned int *nent_p)
{
    unsigned long long chunk = PAGE_SIZE << order;
    unsigned long long rounded = (length + chunk - 1) & ~(chunk - 1);
    // the rounded size must fit in 32 bits (and not wrap)
    if (rounded < length || rounded > U32_MAX)
        return nullptr;
    unsigned int nent = (unsigned int)(rounded / chunk);
    unsigned int nalloc = nent;
    // The extra slot leaves room for a link to another list and is not counted in *nent_p.
    if (chainable) {
        if (nalloc + 1 < nalloc)
            return nullptr;
        nalloc++;
    }
    if (!nalloc)
        return nullptr;
    scatterlist *sgl = (scatterlist *)kmalloc_array(nalloc, sizeof(scatterlist), gfp & ~__GFP_DMA);
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    scatterlist *sg = sgl;
    while (length) {
        unsigned int elem_len = (unsigned int)min<unsigned long long>(length, chunk);
        page *pg = alloc_pages(gfp, order);
        // Entries not yet filled are zero and have no page, so the freeing function can run over
        // the partly filled list.
        if (!pg) {
            sgl_free_order(sgl, order);
            return nullptr;
        }
        sg_set_page(sg, pg, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
    return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

// Frees the pages of up to nents entries, then the array in one piece. order must match the
// allocation. The null test ends the walk when nents is larger than the list, as with INT_MAX from
// sgl_free_order.
void sgl_free_n_order(scatterlist *sgl, int nents, unsigned int order)
{
    scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        if (!sg)
            break;
        page *pg = sg_page(sg);
        if (pg)
            __free_pages(pg, order);
    }
    kfree(sgl);
}

void sgl_free_order(scatterlist *sgl, unsigned int order) { sgl_free_n_order(sgl, INT_MAX, order); }
void sgl_free(scatterlist *sgl) { sgl_free_order(sgl, 0); }

// --- page iterators ----------------------------------------------------------

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset)
{
    // Starting at 0 keeps the first step on the page at pgoffset; later steps add 1.
    piter->advance = 0;
    piter->sg = sglist;
    piter->nents_left = nents;
    piter->page_index = (u32)pgoffset;
}

// Counts pages from the entry's first page, so offset is included: with 4096-byte pages, offset
// 4000 and length 200 make 2 pages.
static unsigned int sg_page_count(const scatterlist *sg)
{
    return (unsigned int)(ALIGN((unsigned long)sg->offset + sg->length, PAGE_SIZE) >> PAGE_SHIFT);
}
static unsigned int sg_dma_page_count(const scatterlist *sg)
{
    return (unsigned int)(ALIGN((unsigned long)sg->offset + sg_dma_len(sg), PAGE_SIZE) >> PAGE_SHIFT);
}

// Moves on one page and past entries that are used up. An index of 5 with entries of 2 and 4 pages
// lands on index 3 of the second entry.
template <unsigned int (*Count)(const scatterlist *)> static bool sg_page_iter_step(sg_page_iter *piter)
{
    if (!piter->nents_left || !piter->sg)
        return false;
    piter->page_index += piter->advance;
    piter->advance = 1;
    while (piter->page_index >= Count(piter->sg)) {
        piter->page_index -= Count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->nents_left || !piter->sg)
            return false;
    }
    return true;
}

bool __sg_page_iter_next(sg_page_iter *piter) { return sg_page_iter_step<sg_page_count>(piter); }
bool __sg_page_iter_dma_next(sg_page_iter *piter) { return sg_page_iter_step<sg_dma_page_count>(piter); }

// --- mapping iterator ----------------------------------------------------------

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents,
                    unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    miter->flags = flags;
}

static bool sg_miter_get_next_page(sg_mapping_iter *miter)
{
    // What is left of a partly used page is handed out before a new page is fetched.
    if (!miter->remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        scatterlist *sg = miter->piter.sg;
        // offset may exceed a page. With 4096-byte pages, offset 5000 and length 6000, the index
        // becomes 1 and the offset 904, leaving 3192 bytes in that page; the next page then
        // supplies the other 2808.
        miter->offset = miter->piter.page_index ? 0 : sg->offset;
        miter->piter.page_index += miter->offset >> PAGE_SHIFT;
        miter->offset &= ~PAGE_MASK;
        unsigned long in_entry = (unsigned long)sg->offset + sg->length -
                                 ((unsigned long)miter->piter.page_index << PAGE_SHIFT) -
                                 miter->offset;
        miter->remaining = (u32)min<unsigned long>(in_entry, PAGE_SIZE - miter->offset);
    }
    return true;
}

// Passes over offset bytes without mapping pages and may stop inside one, where sg_miter_next then
// begins. Returns false if the list ends too early.
bool sg_miter_skip(sg_mapping_iter *miter, long offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        u32 consumed = (u32)min<unsigned long>((unsigned long)offset, miter->remaining);
        miter->offset += consumed;
        miter->remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

bool sg_miter_next(sg_mapping_iter *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    // The whole piece counts as used unless the caller lowers consumed; the rest is then returned
    // by the next call. With MITER_ATOMIC the caller must not sleep while the page is mapped.
    miter->consumed = miter->length = miter->remaining;
    char *base = (char *)(miter->flags & MITER_ATOMIC ? kmap_atomic(miter->page)
                                                      : kmap_local_page(miter->page));
    miter->addr = base + miter->offset;
    return true;
}

// Ends the current mapping and records how much of it was used. With nothing mapped it changes no
// state, so it can be called repeatedly.
void sg_miter_stop(sg_mapping_iter *miter)
{
    WARN_ON(miter->consumed > miter->length);
    if (miter->addr) {
        // Worked out before offset moves on, since addr was formed from the old value.
        void *base = (char *)miter->addr - miter->offset;
        miter->offset += (u32)miter->consumed;
        miter->remaining -= (u32)miter->consumed;
        // Data written through this mapping must leave the data cache for other mappings of the
        // page to see it.
        if (miter->flags & MITER_TO_SG)
            flush_dcache_page(miter->page);
        if (miter->flags & MITER_ATOMIC)
            kunmap_atomic(base);
        else
            kunmap_local(base);
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

// --- copies ----------------------------------------------------------------------

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
                      bool to_buffer)
{
    sg_mapping_iter miter;
    // The direction is named from the list's side: filling the list needs MITER_TO_SG for the
    // flush in sg_miter_stop.
    unsigned int flags = MITER_ATOMIC | (to_buffer ? MITER_FROM_SG : MITER_TO_SG);
    sg_miter_start(&miter, sgl, nents, flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    size_t offset = 0;
    // The length is tested first, so no further page is mapped once the buffer is done.
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy((char *)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (char *)buf + offset, len);
        offset += len;
        miter.consumed = len;
    }
    sg_miter_stop(&miter);
    // Less than buflen if the list ran out first.
    return offset;
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    // The cast drops const, but with to_buffer false buf is only read.
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

// skip counts bytes of the list; buf is read from its start.
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            long skip)
{
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          long skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

// Walks the list as sg_copy_buffer does, writing zeros, and returns the number of bytes cleared,
// or 0 if skip reaches past the end.
size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip)
{
    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, nents, MITER_ATOMIC | MITER_TO_SG);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        memset(miter.addr, 0, len);
        offset += len;
        miter.consumed = len;
    }
    sg_miter_stop(&miter);
    return offset;
}
