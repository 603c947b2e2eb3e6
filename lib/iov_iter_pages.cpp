// I/O vector iterators: taking the pages behind the next bytes instead of
// copying them. Every page handed out carries a reference the caller drops.
#include <ovrel/uio.h>
#include <ovrel/slab.h>
#include <ovrel/highmem.h>
#include "iov_iter_internal.h"

#if __has_include(<ovrel/xarray.h>)
// Turns the next bytes of an iterator into an array of referenced pages plus the offset of the
// first byte, and moves the iterator past what was covered. Both entry points funnel into
// __iov_iter_get_pages_alloc, which caps the size and branches on the iterator's kind: user pages
// are faulted in, bvec pages are computed from the segment, pipes get new room appended, and
// xarray pages are looked up under RCU. The branches share want_pages_array for sizing the array.
// A call may cover fewer bytes than asked, so the returned length, not the request, tells how far
// the pages reach.
struct list_lru;
#include <ovrel/xarray.h>
#include <ovrel/rcupdate.h>
#define IOV_HAVE_XARRAY 1
#endif

// Sizes (or allocates) the page array for `size` bytes starting at `start`
// in the first page; answers the number of entries, 0 on failure.
static unsigned int want_pages_array(page ***res, size_t size, size_t start, unsigned int maxpages)
{
    // The offset counts as part of the first page: with 4096-byte pages, 5000 bytes from offset
    // 3000 end at 8000 and need 2 entries.
    unsigned int count = (unsigned int)min<size_t>(DIV_ROUND_UP(size + start, PAGE_SIZE), maxpages);
    if (WARN_ON(!count))
        return 0;
    // A null array asks for an allocation; a caller's own array is used as it is and must have
    // room for maxpages entries.
    if (!*res) {
        *res = (page **)kvmalloc(count * sizeof(page *), GFP_KERNEL);
        if (!*res)
            return 0;
    }
    return count;
}

// Hands out room to be filled, not existing data: pages are appended to the pipe first and then
// shared with the caller.
static ssize_t pipe_get_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned maxpages,
                              size_t *start)
{
    if (!iov_pipe_sane(i))
        return -EFAULT;
    *start = 0;
    int last = i->last_offset;
    // Only a positive last_offset below a page means an own page with room left. A borrowed page
    // (negative) or a full one leaves the start at 0, in a new page.
    if (last > 0 && last < (int)PAGE_SIZE)
        *start = (size_t)last;
    int npages = iov_iter_npages(i, INT_MAX);
    if (!npages)
        return -EFAULT;
    unsigned int count = want_pages_array(pages, maxsize, *start, min<unsigned>(npages, maxpages));
    if (!count)
        return -ENOMEM;
    page **p = *pages;
    size_t left = maxsize;
    unsigned int k;
    // With last_offset 1000 and 5000 bytes wanted, the first page gives 3096 bytes and the second
    // the remaining 1904. Running out of room midway keeps the pages already gathered.
    for (k = 0; k < count && left; k++) {
        size_t off;
        page *pg = iov_pipe_append(i, left, &off);
        if (!pg)
            break;
        // The pipe buffer keeps its own reference; this one is the caller's.
        get_page(pg);
        p[k] = pg;
        left -= min(left, PAGE_SIZE - off);
    }
    if (!k)
        return -EFAULT;
    // No advance here, since iov_pipe_append has already updated count and last_offset.
    return maxsize - left;
}

#ifdef IOV_HAVE_XARRAY
// Collects a gapless run of pages from index and stops at the first hole, so the caller can treat
// the result as contiguous file data. The references are taken inside the RCU section, before the
// entries can go away.
static unsigned int iter_xarray_populate_pages(page **pages, xarray *xa, unsigned long index,
                                               unsigned int nr_pages)
{
    XA_STATE(xas, xa, index);
    unsigned int ret = 0;
    rcu_read_lock();
    for (void *entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        // the folio moved or was split under us: look again
        if (unlikely(entry != xas_reload(&xas))) {
            xas_reset(&xas);
            continue;
        }
        // A value entry is not a folio pointer and must not be dereferenced, so it ends the run
        // like a hole.
        if (xa_is_value(entry))
            break;
        folio *f = (folio *)entry;
        page *pg = (page *)f;
        // For other than a hugetlb head, the index picks the page inside the folio: index 21 in a
        // 16-page folio gives page 5.
        if (!PageHeadHuge(pg))
            pg = folio_page(f, xas.index % folio_nr_pages(f));
        get_page(pg);
        pages[ret] = pg;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

static ssize_t iter_xarray_get_pages(iov_iter *i, page ***pages, size_t maxsize,
                                     unsigned maxpages, size_t *start)
{
    loff_t pos = i->xarray_start + (loff_t)i->seg_offset;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    size_t offset = (size_t)(pos & ~PAGE_MASK);
    *start = offset;
    unsigned int count = want_pages_array(pages, maxsize, offset, maxpages);
    if (!count)
        return -ENOMEM;
    unsigned int nr = iter_xarray_populate_pages(*pages, i->xa, index, count);
    if (nr == 0)
        return 0;
    // A short run shortens the answer: 2 pages from offset 1000 cover at most 7192 bytes.
    maxsize = min<size_t>(nr * PAGE_SIZE - offset, maxsize);
    i->seg_offset += maxsize;
    i->count -= maxsize;
    return maxsize;
}
#endif

static ssize_t __iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize,
                                          unsigned int maxpages, size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    if (maxsize > RW_BYTES_MAX)
        maxsize = RW_BYTES_MAX;

    if (user_backed_iter(i)) {
        unsigned long addr;
        if (iter_is_ubuf(i)) {
            addr = (unsigned long)i->ubuf + i->seg_offset;
        } else {
            // the first segment with bytes left, and no further
            const iovec *iov = i->iov;
            size_t skip = i->seg_offset;
            // The offset applies to the first segment only, so skip is cleared on each step; empty
            // segments are passed over.
            for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
                size_t len = iov[k].iov_len - skip;
                if (len) {
                    if (maxsize > len)
                        maxsize = len;
                    addr = (unsigned long)iov[k].iov_base + skip;
                    goto found;
                }
            }
            BUG();
        }
    found:
        unsigned int gup_flags = 0;
        // An iterator that is a destination will have its pages written, so write access must be
        // obtained now.
        if (!i->data_source)
            gup_flags |= FOLL_WRITE;
        if (i->nofault)
            gup_flags |= FOLL_NOFAULT;
        *start = addr % PAGE_SIZE;
        addr &= PAGE_MASK;
        unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
        if (!n)
            return -ENOMEM;
        int res = get_user_pages_fast(addr, (int)n, gup_flags, *pages);
        if (unlikely(res <= 0))
            return res;
        // Fewer pages than asked may come back; the iterator advances only over bytes they really
        // cover.
        maxsize = min<size_t>(maxsize, (size_t)res * PAGE_SIZE - *start);
        iov_iter_advance(i, maxsize);
        return maxsize;
    }
    if (iov_iter_is_bvec(i)) {
        const bio_vec *bv = i->bvec;
        size_t skip = i->seg_offset;
        size_t bytes = min<size_t>(maxsize, bv->bv_len - skip);
        size_t pos = bv->bv_offset + skip;
        // A segment may span several pages, so the position can lie beyond bv_page itself.
        page *first = nth_page(bv->bv_page, pos / PAGE_SIZE);
        *start = pos % PAGE_SIZE;
        unsigned int n = want_pages_array(pages, bytes, *start, maxpages);
        if (!n)
            return -ENOMEM;
        page **p = *pages;
        for (unsigned int k = 0; k < n; k++) {
            p[k] = nth_page(first, k);
            get_page(p[k]);
        }
        bytes = min<size_t>(bytes, (size_t)n * PAGE_SIZE - *start);
        i->count -= bytes;
        i->seg_offset += bytes;
        // A finished segment is left at once, so the next call starts at the following one.
        if (i->seg_offset == bv->bv_len) {
            i->seg_offset = 0;
            i->bvec++;
            i->nr_segs--;
        }
        return bytes;
    }
    if (iov_iter_is_pipe(i))
        return pipe_get_pages(i, pages, maxsize, maxpages, start);
#ifdef IOV_HAVE_XARRAY
    if (iov_iter_is_xarray(i))
        return iter_xarray_get_pages(i, pages, maxsize, maxpages, start);
#endif
    return -EFAULT;
}

ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
                            size_t *start)
{
    if (!maxpages)
        return 0;
    // With a null array, want_pages_array would allocate one that the caller could never reach.
    BUG_ON(!pages);
    return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
    *pages = nullptr;
    ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
    if (len <= 0) {
        // The array may have been allocated before the failure, and no page references are held in
        // it at this point.
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}
