// I/O vector iterators: set-up, import of user vectors, movement and
// queries. Copying is in iov_iter_copy.cpp, page extraction in
// iov_iter_pages.cpp.
#include <ovrel/uio.h>
#include <ovrel/uaccess.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include "iov_iter_internal.h"

// Sets up an iov_iter over one of several kinds of memory, moves its position and answers
// questions about what it still covers. The set-up functions record kind, direction and a source
// pointer, and the rest switch on kind and read that pointer through the matching member. The
// position lives in count, seg_offset and, for segment arrays, a pointer that moves along while
// nr_segs shrinks. A pipe iterator uses head and last_offset instead, and moving it changes the
// pipe itself. User vectors are copied into kernel memory and checked before iov_iter_init sees
// them.
static void iov_iter_setup(iov_iter *i, u8 kind, unsigned int direction, const void *segs,
                           unsigned long nr_segs, size_t count)
{
    *i = iov_iter{};
    i->kind = kind;
    i->data_source = direction != READ;
    i->segs = segs;
    i->nr_segs = nr_segs;
    i->count = count;
}

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
                   size_t count)
{
    WARN_ON(direction & ~(READ | WRITE));
    iov_iter_setup(i, ITER_KIND_IOVEC, direction, iov, nr_segs, count);
    i->user_backed = true;
}

void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
                   size_t count)
{
    WARN_ON(direction & ~(READ | WRITE));
    iov_iter_setup(i, ITER_KIND_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned int direction, const bio_vec *bvec,
                   unsigned long nr_segs, size_t count)
{
    WARN_ON(direction & ~(READ | WRITE));
    iov_iter_setup(i, ITER_KIND_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xarray, loff_t start,
                     size_t count)
{
    BUG_ON(direction & ~1);
    // There is no segment array here, hence nr_segs 0; the position is seg_offset counted from
    // xarray_start.
    iov_iter_setup(i, ITER_KIND_XARRAY, direction, xarray, 0, count);
    i->xarray_start = start;
}

void iov_iter_pipe(iov_iter *i, unsigned int direction, pipe_info *pipe, size_t count)
{
    // READ means that data flows into what the iterator describes, and a pipe iterator can only be
    // filled.
    BUG_ON(direction != READ);
    WARN_ON(pipe_full(pipe->head, pipe->tail, pipe->ring_size));
    iov_iter_setup(i, ITER_KIND_PIPE, direction, pipe, 0, count);
    i->head = pipe->head;
    // start_head marks how far back a revert, or an advance by nothing, may release slots. A
    // last_offset of 0 says that the iterator stands in no slot yet.
    i->start_head = pipe->head;
    i->last_offset = 0;
}

void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count)
{
    BUG_ON(direction != READ);
    iov_iter_setup(i, ITER_KIND_DISCARD, direction, nullptr, 0, count);
}

// --- import of user vectors ------------------------------------------------

static int copy_compat_iovec_from_user(iovec *iov, const iovec __user *uvec, unsigned long nr_segs)
{
    const compat_iovec __user *uiov = (const compat_iovec __user *)uvec;
    // One check covers the whole array, because __get_user does none of its own.
    if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
        return -EFAULT;
    for (unsigned long n = 0; n < nr_segs; n++) {
        s32 len;
        u32 buf;
        if (__get_user(len, &uiov[n].iov_len) || __get_user(buf, &uiov[n].iov_base))
            return -EFAULT;
        // The length is read as signed, so 0x80000000 and above come out negative and are refused
        // instead of being widened to a huge size.
        if (len < 0)
            return -EINVAL;
        iov[n].iov_base = (void __user *)(unsigned long)buf;
        iov[n].iov_len = (size_t)len;
    }
    return 0;
}

static int copy_iovec_from_user(iovec *iov, const iovec __user *uvec, unsigned long nr_segs)
{
    if (copy_from_user(iov, uvec, nr_segs * sizeof(*uvec)))
        return -EFAULT;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        if ((ssize_t)iov[seg].iov_len < 0)
            return -EINVAL;
    }
    return 0;
}

// Answers a kernel copy of the user vector: in fast_iov when nr_segs fits in fast_segs, otherwise
// in an allocated array that the caller must free. Errors come back as ERR_PTR with the allocation
// already released. Zero segments give fast_iov without touching user memory.
iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
                       iovec *fast_iov, bool compat)
{
    iovec *iov = fast_iov;
    if (nr_segs == 0)
        return iov;
    if (nr_segs > IOV_SEGS_MAX)
        return (iovec *)ERR_PTR(-EINVAL);
    if (nr_segs > fast_segs) {
        iov = (iovec *)kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL);
        if (!iov)
            return (iovec *)ERR_PTR(-ENOMEM);
    }
    int ret = compat ? copy_compat_iovec_from_user(iov, uvec, nr_segs)
                     : copy_iovec_from_user(iov, uvec, nr_segs);
    if (ret) {
        if (iov != fast_iov)
            kfree(iov);
        return (iovec *)ERR_PTR(ret);
    }
    return iov;
}

// On entry *iovp is the caller's own array of fast_segs entries. On return it is null or the
// allocated array, on failure null, so the caller can pass it to kfree whatever the outcome.
// Answers the total length or a negative error.
ssize_t __import_iovec(int type, const iovec __user *uvec, unsigned int nr_segs,
                       unsigned int fast_segs, iovec **iovp, iov_iter *i, bool compat)
{
    iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    ssize_t total_len = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        ssize_t len = (ssize_t)iov[seg].iov_len;
        if (!access_ok(iov[seg].iov_base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        // A vector that is too long in total is trimmed, not refused. If the limit were 100,
        // lengths 60, 70 and 10 would become 60, 40 and 0. Comparing with the remainder keeps
        // total_len from overflowing.
        if (len > (ssize_t)RW_BYTES_MAX - total_len) {
            len = (ssize_t)RW_BYTES_MAX - total_len;
            iov[seg].iov_len = len;
        }
        total_len += len;
    }
    iov_iter_init(i, type, iov, nr_segs, total_len);
    if (iov == *iovp)
        *iovp = nullptr;
    else
        *iovp = iov;
    return total_len;
}

ssize_t import_iovec(int type, const iovec __user *uvec, unsigned int nr_segs,
                     unsigned int fast_segs, iovec **iovp, iov_iter *i)
{
    return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

// Builds a one-segment iterator in storage given by the caller. The iterator keeps a pointer to
// iov, so iov must live as long as the iterator is used. An oversized len is cut to RW_BYTES_MAX.
int import_single_range(int rw, void __user *buf, size_t len, iovec *iov, iov_iter *i)
{
    if (len > RW_BYTES_MAX)
        len = RW_BYTES_MAX;
    if (unlikely(!access_ok(buf, len)))
        return -EFAULT;
    iov->iov_base = buf;
    iov->iov_len = len;
    iov_iter_init(i, rw, iov, 1, len);
    return 0;
}

// --- movement --------------------------------------------------------------

// Both segment arrays have the same layout: base (or page) then length.
static inline size_t seg_len(const iov_iter *i, unsigned long k)
{
    if (i->kind == ITER_KIND_BVEC)
        return i->bvec[k].bv_len;
    return i->iov[k].iov_len;
}
// advance, revert and restore step i->iov whatever the segment kind is, and dup_iter sizes its
// copy by iovec. Both work only while the three records have the same size.
static_assert(sizeof(iovec) == sizeof(kvec) && sizeof(kvec) == sizeof(bio_vec));

// Releases every pipe slot from `from` up to the pipe's head; nothing when
// `from` is at or past the head (the indices run free, so compare the
// distance).
static void pipe_discard_from(pipe_info *pipe, u32 from)
{
    while ((s32)(pipe->head - from) > 0 && pipe->head != pipe->tail) {
        pipe_buf *buf = iov_pipe_slot(pipe, --pipe->head);
        pipe_buf_release(pipe, buf);
    }
}

// Cuts the pipe so that it ends size bytes after the iterator's position, releasing the slots
// beyond. This drops room that was added to the pipe but not used.
static void pipe_advance(iov_iter *i, size_t size)
{
    pipe_info *pipe = i->pipe;
    int off = i->last_offset;
    // Nothing was filled and nothing is to be kept, so every slot added since start_head goes.
    if (!off && !size) {
        pipe_discard_from(pipe, i->start_head);
        return;
    }
    i->count -= size;
    while (i->head != pipe->head) {
        pipe_buf *buf = iov_pipe_slot(pipe, i->head);
        // Turns size into a length from the start of the slot. last_offset is an end position
        // within the page and may be negative, so its magnitude is used: slot offset 100,
        // last_offset -300 and size 50 keep 200 + 50 = 250 bytes.
        if (off)
            size += (size_t)(off < 0 ? -off : off) - buf->offset;
        if (size <= buf->len) {
            buf->len = (u32)size;
            i->last_offset = iov_pipe_last_offset(buf);
            break;
        }
        size -= buf->len;
        i->head++;
        off = 0;
    }
    pipe_discard_from(pipe, i->head + 1);
}

void iov_iter_advance(iov_iter *i, size_t size)
{
    // Going past the end stops at the end.
    if (unlikely(i->count < size))
        size = i->count;
    switch (i->kind) {
    case ITER_KIND_UBUF:
    case ITER_KIND_XARRAY:
        i->seg_offset += size;
        i->count -= size;
        break;
    case ITER_KIND_IOVEC:
    case ITER_KIND_KVEC:
    case ITER_KIND_BVEC: {
        if (!i->count)
            return;
        i->count -= size;
        // Measures from the start of the current segment, then steps over whole ones. With lengths
        // 10, 20 and 30 at offset 4, advancing by 28 gives 32, which passes 10 and 20 and ends at
        // offset 2 of the third. The >= also passes empty segments and segments that are just used
        // up.
        size += i->seg_offset;
        unsigned long k = 0;
        while (k < i->nr_segs && size >= seg_len(i, k)) {
            size -= seg_len(i, k);
            k++;
        }
        i->seg_offset = size;
        i->iov += k;
        i->nr_segs -= k;
        break;
    }
    case ITER_KIND_PIPE:
        pipe_advance(i, size);
        break;
    case ITER_KIND_DISCARD:
        i->count -= size;
        break;
    }
}

// Takes the iterator back over the last unroll bytes. The caller must not ask for more than it has
// advanced, because the segment walk below has no record of where the array begins.
void iov_iter_revert(iov_iter *i, size_t unroll)
{
    if (!unroll)
        return;
    if (WARN_ON(unroll > RW_BYTES_MAX))
        return;
    i->count += unroll;
    if (i->kind == ITER_KIND_PIPE) {
        pipe_info *pipe = i->pipe;
        // Gives slots back from the newest on. With slots of 4096 and 1000 bytes, an unroll of
        // 1500 releases the second and cuts the first to 3596.
        while (pipe->head != i->start_head) {
            pipe_buf *buf = iov_pipe_slot(pipe, pipe->head - 1);
            if (unroll < buf->len) {
                buf->len -= (u32)unroll;
                i->last_offset = iov_pipe_last_offset(buf);
                i->head = pipe->head - 1;
                return;
            }
            unroll -= buf->len;
            pipe->head--;
            pipe_buf_release(pipe, buf);
        }
        i->last_offset = 0;
        i->head = i->start_head;
        return;
    }
    if (i->kind == ITER_KIND_DISCARD)
        return;
    if (unroll <= i->seg_offset) {
        i->seg_offset -= unroll;
        return;
    }
    unroll -= i->seg_offset;
    // The flat kinds cannot go back before their start.
    BUG_ON(i->kind == ITER_KIND_UBUF || i->kind == ITER_KIND_XARRAY);
    // Steps back a segment at a time and measures from its end. With lengths 100 and 50 at offset
    // 10 of the second, an unroll of 30 has 20 left here and lands at offset 80 of the first.
    for (;;) {
        i->iov--;
        i->nr_segs++;
        size_t n = seg_len(i, 0);
        if (unroll <= n) {
            i->seg_offset = n - unroll;
            return;
        }
        unroll -= n;
    }
}

// Returns to a position saved earlier from the same iterator. Only kinds that need nothing undone
// outside the iterator are accepted, so pipes are refused.
void iov_iter_restore(iov_iter *i, iov_iter_state *state)
{
    if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iov_iter_is_kvec(i) &&
                     !iter_is_ubuf(i)))
        return;
    i->seg_offset = state->seg_offset;
    i->count = state->count;
    if (iter_is_ubuf(i))
        return;
    // nr_segs falls by one for each segment passed, so the difference is the number of records to
    // step back. It must be taken before nr_segs is overwritten.
    i->iov -= state->nr_segs - i->nr_segs;
    i->nr_segs = state->nr_segs;
}

// --- queries ---------------------------------------------------------------

size_t iov_iter_single_seg_count(const iov_iter *i)
{
    // Answers how much can be moved without leaving the current segment. With a single segment, or
    // a kind without segments, that is simply count.
    if (i->nr_segs > 1 &&
        (iter_is_iovec(i) || iov_iter_is_kvec(i) || iov_iter_is_bvec(i)))
        return min(i->count, seg_len(i, 0) - i->seg_offset);
    return i->count;
}

// Start address of segment k at byte skip (bio_vec: its offset in the page).
static inline unsigned long seg_start(const iov_iter *i, unsigned long k, size_t skip)
{
    if (i->kind == ITER_KIND_BVEC)
        return i->bvec[k].bv_offset + skip;
    return (unsigned long)i->iov[k].iov_base + skip;
}

// Calls fn(start, len) for each non-empty piece of the segments the
// iterator still covers: the first from seg_offset on, the last cut short at
// count. Stops when fn answers false.
template <typename Fn> static void for_each_seg_piece(const iov_iter *i, Fn fn)
{
    size_t size = i->count, skip = i->seg_offset;
    for (unsigned long k = 0; k < i->nr_segs && size; k++, skip = 0) {
        size_t len = seg_len(i, k) - skip;
        if (!len)
            continue;
        if (len > size)
            len = size;
        if (!fn(seg_start(i, k, skip), len))
            return;
        size -= len;
    }
}

// ORs all starts and lengths together, so a low bit set in any of them shows in the result. Pieces
// at 0x1000 and 0x2200 with lengths 0x200 and 0x400 give 0x3600, whose lowest set bit, 0x200, is
// the alignment they all share.
unsigned long iov_iter_alignment(const iov_iter *i)
{
    switch (i->kind) {
    case ITER_KIND_UBUF:
        return i->count ? ((unsigned long)i->ubuf + i->seg_offset) | i->count : 0;
    case ITER_KIND_IOVEC:
    case ITER_KIND_KVEC:
    case ITER_KIND_BVEC: {
        unsigned long res = 0;
        for_each_seg_piece(i, [&res](unsigned long start, size_t len) {
            res |= start | len;
            return true;
        });
        return res;
    }
    case ITER_KIND_PIPE:
        if (i->count && i->last_offset > 0)
            return i->count | (unsigned long)i->last_offset;
        return i->count;
    case ITER_KIND_XARRAY:
        return ((unsigned long)i->xarray_start + i->seg_offset) | i->count;
    default:
        return 0;
    }
}

// Looks only at the joins between segments: where one ends and where the next begins. The start of
// the first and the end of the last do not count, so a single segment gives 0.
unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
    if (iter_is_ubuf(i))
        return 0;
    if (WARN_ON(!iter_is_iovec(i)))
        return ~0U;
    unsigned long res = 0, v = 0;
    size_t size = i->count;
    for (unsigned long k = 0; k < i->nr_segs; k++) {
        size_t len = i->iov[k].iov_len;
        if (!len)
            continue;
        unsigned long base = (unsigned long)i->iov[k].iov_base;
        // v is the end of the previous non-empty segment, 0 before the first. A segment at 0x1800
        // of length 0x800 ends at 0x2000; if the next starts at 0x5000, the result is 0x7000, with
        // no bits below the page size.
        if (v)
            res |= base | v;
        v = base + len;
        if (size <= len)
            break;
        size -= len;
    }
    return res;
}

// Like iov_iter_alignment, but with separate masks for addresses and lengths, and it stops at the
// first piece that fails. A mask is the alignment minus one, such as 511 for 512 bytes.
bool iov_iter_is_aligned(const iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
    switch (i->kind) {
    case ITER_KIND_UBUF:
    case ITER_KIND_XARRAY: {
        unsigned long start = iter_is_ubuf(i) ? (unsigned long)i->ubuf
                                              : (unsigned long)i->xarray_start;
        if (i->count & len_mask)
            return false;
        return !((start + i->seg_offset) & addr_mask);
    }
    case ITER_KIND_IOVEC:
    case ITER_KIND_KVEC:
    case ITER_KIND_BVEC: {
        bool aligned = true;
        for_each_seg_piece(i, [&](unsigned long start, size_t len) {
            aligned = !(len & len_mask) && !(start & addr_mask);
            return aligned;
        });
        return aligned;
    }
    case ITER_KIND_PIPE:
        if (i->count & len_mask)
            return false;
        if (i->last_offset > 0 && ((unsigned)i->last_offset & addr_mask))
            return false;
        return true;
    default:
        return true;
    }
}

// Checks that the iterator and the pipe agree before anything is added. With last_offset set, the
// iterator must be in the newest slot and exactly at its end; otherwise it must be just past the
// newest slot. On a mismatch it logs the whole ring and answers false, and the callers then add
// nothing.
bool iov_pipe_sane(const iov_iter *i)
{
    const pipe_info *pipe = i->pipe;
    u32 p_head = pipe->head;
    if (i->last_offset) {
        if (unlikely(pipe_empty(p_head, pipe->tail)))
            goto bad;
        if (unlikely(i->head != p_head - 1))
            goto bad;
        const pipe_buf *buf = iov_pipe_slot(pipe, p_head - 1);
        int end = i->last_offset < 0 ? -i->last_offset : i->last_offset;
        if (unlikely(buf->offset + buf->len != (u32)end))
            goto bad;
    } else if (i->head != p_head) {
        goto bad;
    }
    return true;
bad:
    printk(KERN_ERR "idx = %d, offset = %d\n", (int)i->head, i->last_offset);
    printk(KERN_ERR "head = %d, tail = %d, buffers = %d\n", (int)p_head, (int)pipe->tail,
           (int)pipe->ring_size);
    for (u32 idx = 0; idx < pipe->ring_size; idx++)
        printk(KERN_ERR "[%p %p %d %d]\n", (const void *)pipe->bufs[idx].ops,
               (void *)pipe->bufs[idx].page, (int)pipe->bufs[idx].offset, (int)pipe->bufs[idx].len);
    WARN_ON(1);
    return false;
}

// Makes room for up to size bytes and answers the page, with the place to write in *offp. The room
// is already counted in the slot, last_offset and count, so the caller must fill it. It may be
// less than asked, as it ends with the page, so callers loop. Null means a full pipe or a failed
// allocation, with nothing changed.
page *iov_pipe_append(iov_iter *i, size_t size, size_t *offp)
{
    pipe_info *pipe = i->pipe;
    int offset = i->last_offset;
    // Only a positive last_offset stands for a page allocated below. A negative one marks a page
    // handed in by someone else, which must not be written to, and PAGE_SIZE means the page is
    // full.
    if (offset > 0 && offset < (int)PAGE_SIZE) {
        // the iterator's own last page still has room
        pipe_buf *buf = iov_pipe_slot(pipe, pipe->head - 1);
        size = min(size, PAGE_SIZE - offset);
        buf->len += (u32)size;
        i->last_offset += (int)size;
        i->count -= size;
        *offp = (size_t)offset;
        return buf->page;
    }
    if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
        return nullptr;
    page *pg = alloc_pages(GFP_USER, 0);
    if (!pg)
        return nullptr;
    size = min(size, PAGE_SIZE);
    pipe_buf *buf = iov_pipe_slot(pipe, pipe->head);
    buf->page = pg;
    buf->offset = 0;
    buf->len = (u32)size;
    buf->ops = &anon_pipe_buf_ops;
    buf->flags = 0;
    buf->private_data = 0;
    i->head = pipe->head;
    pipe->head++;
    i->last_offset = (int)size;
    i->count -= size;
    *offp = 0;
    return pg;
}

// Counts the pages touched by a range, including partly used ones. With 4096-byte pages, 200 bytes
// starting at offset 4000 reach to 4200 and so touch two.
static unsigned long span_pages(unsigned long start, size_t len)
{
    return DIV_ROUND_UP(start % PAGE_SIZE + len, PAGE_SIZE);
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
    if (unlikely(!i->count))
        return 0;
    switch (i->kind) {
    case ITER_KIND_UBUF:
        return (int)min<unsigned long>(span_pages((unsigned long)i->ubuf + i->seg_offset, i->count),
                                       maxpages);
    case ITER_KIND_XARRAY:
        return (int)min<unsigned long>(
            span_pages((unsigned long)i->xarray_start + i->seg_offset, i->count), maxpages);
    case ITER_KIND_IOVEC:
    case ITER_KIND_KVEC:
    case ITER_KIND_BVEC: {
        unsigned long npages = 0;
        for_each_seg_piece(i, [&](unsigned long start, size_t len) {
            npages += span_pages(start, len);
            return npages < (unsigned long)maxpages;
        });
        return npages >= (unsigned long)maxpages ? maxpages : (int)npages;
    }
    case ITER_KIND_PIPE: {
        if (!iov_pipe_sane(i))
            return 0;
        const pipe_info *pipe = i->pipe;
        // Counts the slots still free under usage_limit, or 0 if more than that are in use. A
        // partly filled page of the iterator's own adds one, since iov_pipe_append can go on
        // writing to it.
        int npages = (int)pipe->usage_limit - (int)pipe_occupancy(pipe->head, pipe->tail);
        if (npages < 0)
            npages = 0;
        if (i->last_offset > 0 && i->last_offset < (int)PAGE_SIZE)
            npages++;
        return min(npages, maxpages);
    }
    default:
        return 0;
    }
}

// Copies the iterator and its segment array, so that the copy no longer depends on the old array;
// the caller must free the returned pointer. Null means a failed allocation for the segment kinds,
// but is also the normal answer for kinds without an array.
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp)
{
    *new_iter = *old;
    if (WARN_ON(iov_iter_is_pipe(new_iter)))
        return nullptr;
    if (iov_iter_is_bvec(new_iter) || iter_is_iovec(new_iter) || iov_iter_is_kvec(new_iter)) {
        // all three segment records are 16 bytes
        new_iter->segs = kmemdup(new_iter->segs, new_iter->nr_segs * sizeof(iovec), gfp);
        return new_iter->segs;
    }
    return nullptr;
}

// Brings user pages in ahead of a copy and answers how many of the size bytes were not reached, 0
// being full success. Bytes beyond count are reported as not reached. Kinds other than user memory
// have nothing to fault in and answer 0.
static size_t fault_in_iter(const iov_iter *i, size_t size, bool write)
{
    auto fault_in = [write](const char __user *p, size_t n) {
        return write ? fault_in_safe_writeable(p, n) : fault_in_readable(p, n);
    };
    if (iter_is_ubuf(i)) {
        size_t n = min(size, i->count);
        // The helpers answer the bytes they could not reach. With size 100, count 80 and 30
        // unreachable, n becomes 50 and the answer is 50.
        n -= fault_in((const char __user *)i->ubuf + i->seg_offset, n);
        return size - n;
    }
    if (!iter_is_iovec(i))
        return 0;
    size_t count = min(size, i->count);
    size -= count;
    size_t skip = i->seg_offset;
    for (const iovec *p = i->iov; count; p++, skip = 0) {
        size_t len = min(count, p->iov_len - skip);
        if (unlikely(!len))
            continue;
        size_t ret = fault_in((const char __user *)p->iov_base + skip, len);
        count -= len - ret;
        if (ret)
            break;
    }
    return count + size;
}

size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size)
{
    return fault_in_iter(i, size, false);
}

size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size)
{
    return fault_in_iter(i, size, true);
}
