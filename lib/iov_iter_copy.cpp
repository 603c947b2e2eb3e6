// I/O vector iterators: moving bytes between kernel memory and whatever an
// iterator describes. One walk serves every operation; the operations
// differ only in the step they take on each chunk, which answers how many
// bytes of the chunk it could not move. A short step ends the walk, leaving
// the iterator just after the last byte moved.
#include <ovrel/uio.h>
#include <ovrel/uaccess.h>
#include <ovrel/io.h>
#include <ovrel/highmem.h>
#include <asm/checksum.h>
#include "iov_iter_internal.h"

#if __has_include(<ovrel/xarray.h>)
// Copies, zeroes and checksums data between kernel buffers or pages and an iov_iter.
// iterate_and_advance cuts a request into chunks that are contiguous in memory and calls a user or
// a kernel step on each, and the public functions mostly just choose the steps. Filling a pipe
// takes another path: append_to_pipe writes into newly added pages, while copy_page_to_iter_pipe
// adds the given page itself. Results are byte counts, which fall short on a fault, a full pipe or
// the end of the iterator.
struct list_lru;
#include <ovrel/xarray.h>
#include <ovrel/rcupdate.h>
#define IOV_HAVE_XARRAY 1
#endif

// --- the walk --------------------------------------------------------------

// ustep(void __user *p, size_t len, size_t progress) and
// kstep(void *p, size_t len, size_t progress) -> bytes not moved; progress
// is what the walk moved before this chunk.
template <typename UStep, typename KStep>
static size_t iterate_and_advance(iov_iter *i, size_t bytes, UStep ustep, KStep kstep);

#ifdef IOV_HAVE_XARRAY
// Walks the folios in index order, mapping one page at a time. The RCU read lock is held
// throughout, so kstep must not sleep. Only seg_offset is moved here; the caller takes the result
// off count.
template <typename KStep> static size_t iterate_xarray(iov_iter *i, size_t n, KStep kstep)
{
    loff_t start = i->xarray_start + (loff_t)i->seg_offset;
    size_t moved = 0;
    XA_STATE(xas, i->xa, (unsigned long)(start >> PAGE_SHIFT));
    void *entry;
    rcu_read_lock();
    xas_for_each(&xas, entry, ULONG_MAX) {
        // A retry entry means that the tree changed during the walk; xas_retry resets the state so
        // that the lookup starts again.
        if (xas_retry(&xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            break;
        folio *f = (folio *)entry;
        if (WARN_ON(PageHeadHuge((page *)f)))
            break;
        // a hole before this folio ends the data
        loff_t pos = start + (loff_t)moved;
        if (folio_pos(f) > pos)
            break;
        // The position may lie inside a large folio. With 4096-byte pages, position 0x5100 in a
        // folio at 0x4000 gives offset 0x1100, which is byte 0x100 of its second page.
        size_t offset = (size_t)(pos - folio_pos(f));
        size_t fsize = folio_size(f);
        bool stop = false;
        while (offset < fsize) {
            page *pg = folio_page(f, offset / PAGE_SIZE);
            size_t poff = offset % PAGE_SIZE;
            size_t len = min(n - moved, PAGE_SIZE - poff);
            char *base = (char *)kmap_local_page(pg);
            size_t left = kstep(base + poff, len, moved);
            kunmap_local(base);
            moved += len - left;
            offset += len - left;
            if (left || moved == n) {
                stop = true;
                break;
            }
        }
        if (stop)
            break;
    }
    rcu_read_unlock();
    i->seg_offset += moved;
    return moved;
}
#endif

template <typename UStep, typename KStep>
static size_t iterate_and_advance(iov_iter *i, size_t bytes, UStep ustep, KStep kstep)
{
    // Cutting bytes to count keeps the loops below within the segments. The early return for zero
    // matters too, as those loops read a segment before they test anything.
    if (unlikely(i->count < bytes))
        bytes = i->count;
    if (unlikely(!bytes))
        return 0;
    size_t moved = 0;
    switch (i->kind) {
    case ITER_KIND_UBUF: {
        size_t left = ustep((char __user *)i->ubuf + i->seg_offset, bytes, 0);
        moved = bytes - left;
        i->seg_offset += moved;
        break;
    }
    case ITER_KIND_IOVEC:
    case ITER_KIND_KVEC: {
        const iovec *p = i->iov;
        size_t skip = i->seg_offset;
        do {
            size_t len = min(bytes - moved, p->iov_len - skip);
            size_t left = 0;
            // An empty segment takes no step; the test below then moves on to the next one.
            if (likely(len)) {
                if (i->kind == ITER_KIND_IOVEC)
                    left = ustep((char __user *)p->iov_base + skip, len, moved);
                else
                    left = kstep((char *)((const kvec *)p)->iov_base + skip, len, moved);
                skip += len - left;
                moved += len - left;
            }
            // Comes before the test of left, so that a segment which is used up is left behind
            // however the loop ends.
            if (skip == p->iov_len) {
                p++;
                skip = 0;
            }
            if (left)
                break;
        } while (moved < bytes);
        // The number of segments passed has to be taken before i->iov is overwritten.
        i->nr_segs -= p - i->iov;
        i->iov = p;
        i->seg_offset = skip;
        break;
    }
    case ITER_KIND_BVEC: {
        const bio_vec *p = i->bvec;
        size_t skip = i->seg_offset;
        do {
            size_t offset = p->bv_offset + skip;
            // A bio_vec may span several pages but only one is mapped at a time, so a chunk also
            // ends at a page boundary. With 4096-byte pages, bv_offset 3000 and bv_len 3000 give
            // chunks of 1096 and 1904 bytes.
            size_t len = min(min(bytes - moved, p->bv_len - skip), PAGE_SIZE - offset % PAGE_SIZE);
            size_t left = 0;
            if (likely(len)) {
                char *base = (char *)kmap_local_page(nth_page(p->bv_page, offset / PAGE_SIZE));
                left = kstep(base + offset % PAGE_SIZE, len, moved);
                kunmap_local(base);
                skip += len - left;
                moved += len - left;
            }
            if (skip == p->bv_len) {
                p++;
                skip = 0;
            }
            if (left)
                break;
        } while (moved < bytes);
        i->nr_segs -= p - i->bvec;
        i->bvec = p;
        i->seg_offset = skip;
        break;
    }
    case ITER_KIND_XARRAY:
#ifdef IOV_HAVE_XARRAY
        moved = iterate_xarray(i, bytes, kstep);
#else
        WARN_ON_ONCE(1);
#endif
        break;
    case ITER_KIND_DISCARD:
        // Nothing is copied, yet the bytes count as moved, so callers see a full success.
        moved = bytes;
        break;
    default:
        WARN_ON_ONCE(1);
        return 0;
    }
    i->count -= moved;
    return moved;
}

// User steps: a failed range check moves nothing.
static size_t copyout(void __user *to, const void *from, size_t n)
{
    if (access_ok(to, n))
        n = raw_copy_to_user(to, from, n);
    return n;
}

static size_t copyin(void *to, const void __user *from, size_t n)
{
    if (access_ok(from, n))
        n = raw_copy_from_user(to, from, n);
    return n;
}

// --- checksums ---------------------------------------------------------------

static inline u32 csum_add32(u32 a, u32 b)
{
    // Ones' complement addition: a carry out of the top bit is added back at the bottom.
    // 0xffffffff + 2 wraps to 1, which is less than 2, so the result is 2.
    u32 r = a + b;
    return r + (r < b);
}
static inline u32 csum_ror8(u32 sum) { return (sum >> 8) | (sum << 24); }
// A block's partial sum placed at stream offset `off`: odd offsets swap the
// byte lanes.
static inline u32 csum_block_add(u32 sum, u32 block, size_t off)
{
    // A block summed to 0x1234 turns into 0x34000012, which folds to 0x3412, the same sum with its
    // bytes swapped.
    if (off & 1)
        block = csum_ror8(block);
    return csum_add32(sum, block);
}
static inline u32 iov_csum_partial(const void *buf, size_t len, u32 sum)
{
    // do_csum takes an int length; chunks here are at most a segment long,
    // so sum in pieces that keep even stream offsets.
    const unsigned char *p = (const unsigned char *)buf;
    while (len) {
        size_t n = min<size_t>(len, 0x40000000);
        sum = csum_add32(sum, do_csum(p, (int)n));
        p += n;
        len -= n;
    }
    return sum;
}

// Copies and adds the checksum of the copied bytes to sum. They are summed at the destination, so
// the result matches what was delivered. off is the place of the block in the stream, and only its
// parity matters.
u32 csum_and_memcpy(void *to, const void *from, size_t len, u32 sum, size_t off)
{
    memcpy(to, from, len);
    return csum_block_add(sum, iov_csum_partial(to, len, 0), off);
}

// --- pipe appends ------------------------------------------------------------

// Appends n bytes to the pipe, calling fill(kaddr, len, progress) for each
// piece of room; answers the bytes appended.
template <typename Fill> static size_t append_to_pipe(iov_iter *i, size_t bytes, Fill fill)
{
    size_t n = min(bytes, i->count);
    if (unlikely(!n))
        return 0;
    // Adding to a pipe that no longer matches the iterator would extend the wrong slot, so the
    // check comes before the first append.
    if (!iov_pipe_sane(i))
        return 0;
    size_t done = 0;
    while (done < n) {
        size_t off;
        page *pg = iov_pipe_append(i, n - done, &off);
        if (!pg)
            break;
        // Works out the same length that iov_pipe_append has just granted. That length is already
        // counted in the slot, so fill must write all of it.
        size_t chunk = min(n - done, PAGE_SIZE - off);
        char *kaddr = (char *)kmap_local_page(pg);
        fill(kaddr + off, chunk, done);
        kunmap_local(kaddr);
        done += chunk;
    }
    return done;
}

// --- operations --------------------------------------------------------------

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    const char *from = (const char *)addr;
    if (unlikely(iov_iter_is_pipe(i)))
        return append_to_pipe(i, bytes, [from](char *to, size_t len, size_t off) {
            memcpy(to, from + off, len);
        });
    // off, the progress of the walk, doubles as the index into the linear source buffer. The
    // kernel step is a plain memcpy and cannot fall short, so it answers 0.
    return iterate_and_advance(
        i, bytes,
        [from](void __user *p, size_t len, size_t off) { return copyout(p, from + off, len); },
        [from](void *p, size_t len, size_t off) {
            memcpy(p, from + off, len);
            return (size_t)0;
        });
}

// Copies from the iterator into the kernel buffer `to`: user segments with
// ucopy (answers the bytes it could not copy), kernel ones with kcopy.
template <auto ucopy, auto kcopy> static size_t copy_iter_into(char *to, size_t bytes, iov_iter *i)
{
    return iterate_and_advance(
        i, bytes, [to](void __user *p, size_t len, size_t off) { return (size_t)ucopy(to + off, p, len); },
        [to](void *p, size_t len, size_t off) {
            kcopy(to + off, p, len);
            return (size_t)0;
        });
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
    // A pipe iterator can only be filled, so reading from one is refused.
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_iter_into<copyin, memcpy>((char *)addr, bytes, i);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    // the range was checked when the iterator was made
    return copy_iter_into<raw_copy_from_user, memcpy>((char *)addr, bytes, i);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    // Differs from _copy_from_iter only in its copy routines, which aim to have the data written
    // back from the CPU cache, as persistent memory needs.
    return copy_iter_into<__copy_user_flushcache, memcpy_flushcache>((char *)addr, bytes, i);
}

// The range [offset, offset + n) must lie in the page, or in the compound
// page that `page` belongs to, counted from `page`'s place in it.
static bool page_copy_sane(page *pg, size_t offset, size_t n)
{
    // The test n <= v catches a sum that wrapped around. For the third page of a four-page
    // compound with 4096-byte pages, offset 5000 and n 3000 make 8000, too much for one page;
    // counted from the head it is 8192 + 8000 = 16192, which fits in 16384.
    size_t v = n + offset;
    if (likely(n <= v && v <= PAGE_SIZE))
        return true;
    page *head = compound_head(pg);
    v += (page_to_pfn(pg) - page_to_pfn(head)) * PAGE_SIZE;
    if (likely(n <= v && v <= compound_nr(head) * PAGE_SIZE))
        return true;
    WARN_ON(1);
    return false;
}

// Hands the page itself to the pipe, merging with the last slot when it
// holds the same page and ends exactly where this range starts.
static size_t copy_page_to_iter_pipe(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    pipe_info *pipe = i->pipe;
    if (unlikely(bytes > i->count))
        bytes = i->count;
    if (unlikely(!bytes))
        return 0;
    if (!iov_pipe_sane(i))
        return 0;
    // A negative last_offset is the end of a range in a page that was handed in. If the last range
    // ended at 1000 it is -1000, and a range of the same page starting at 1000 just lengthens the
    // slot, without taking another reference. Offset 0 is left out because a last_offset of 0
    // means that there is no slot.
    if (offset && i->last_offset == -(int)offset) {
        pipe_buf *buf = iov_pipe_slot(pipe, pipe->head - 1);
        if (buf->page == pg) {
            buf->len += (u32)bytes;
            i->last_offset -= (int)bytes;
            i->count -= bytes;
            return bytes;
        }
    }
    if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
        return 0;
    pipe_buf *buf = iov_pipe_slot(pipe, pipe->head);
    buf->page = pg;
    buf->offset = (u32)offset;
    buf->len = (u32)bytes;
    buf->ops = &page_cache_pipe_buf_ops;
    buf->flags = 0;
    buf->private_data = 0;
    // The slot outlives this call, so it needs a reference of its own.
    get_page(pg);
    // head must name the slot just filled, so it is read before the pipe's head moves on.
    // iov_pipe_sane relies on this at the next append.
    i->head = pipe->head;
    pipe->head++;
    i->last_offset = -(int)(offset + bytes);
    i->count -= bytes;
    return bytes;
}

template <bool To> static size_t copy_page_iter(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    size_t res = 0;
    // offset may be larger than a page within a compound page, so it is first turned into a page
    // and an offset inside it. The loop then maps one page at a time.
    pg = nth_page(pg, offset / PAGE_SIZE);
    offset %= PAGE_SIZE;
    while (bytes) {
        char *kaddr = (char *)kmap_local_page(pg);
        size_t n = min(bytes, PAGE_SIZE - offset);
        if constexpr (To)
            n = _copy_to_iter(kaddr + offset, n, i);
        else
            n = _copy_from_iter(kaddr + offset, n, i);
        kunmap_local(kaddr);
        res += n;
        bytes -= n;
        // A piece that moved only in part is tried again from where it stopped; only a piece that
        // moves nothing ends the copy.
        if (!n)
            break;
        offset += n;
        if (offset == PAGE_SIZE) {
            pg = nth_page(pg, 1);
            offset = 0;
        }
    }
    return res;
}

size_t copy_page_to_iter(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    // The pipe takes the page by reference, without copying, so a later change to the page can
    // still be seen by whoever reads the pipe.
    if (unlikely(iov_iter_is_pipe(i)))
        return copy_page_to_iter_pipe(pg, offset, bytes, i);
    return copy_page_iter<true>(pg, offset, bytes, i);
}

size_t copy_page_from_iter(page *pg, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    return copy_page_iter<false>(pg, offset, bytes, i);
}

// Copies while the page is mapped by kmap_atomic, under which page faults are not serviced. User
// memory that is not resident therefore gives a short count instead of sleeping, and the caller
// can fault it in with fault_in_iov_iter_readable and try again.
size_t copy_page_from_iter_atomic(page *pg, unsigned offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(pg, offset, bytes))
        return 0;
    if (WARN_ON_ONCE(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    char *kaddr = (char *)kmap_atomic(pg);
    size_t n = copy_iter_into<copyin, memcpy>(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return n;
}

// Works like _copy_to_iter with zeroes as the source: pipes get new zeroed bytes, and the other
// kinds are cleared in place.
size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
    if (unlikely(iov_iter_is_pipe(i)))
        return append_to_pipe(i, bytes, [](char *to, size_t len, size_t) { memset(to, 0, len); });
    return iterate_and_advance(
        i, bytes, [](void __user *p, size_t len, size_t) { return (size_t)clear_user(p, len); },
        [](void *p, size_t len, size_t) {
            memset(p, 0, len);
            return (size_t)0;
        });
}

// Copies from the iterator and adds the checksum of the copied bytes to *csum. The answer covers
// exactly the bytes that were summed.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i)
{
    char *to = (char *)addr;
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    u32 sum = *csum;
    size_t n = iterate_and_advance(
        i, bytes,
        [to, &sum](void __user *p, size_t len, size_t off) {
            // A chunk that faults partway counts as not moved at all, because its sum is not added
            // either.
            if (copyin(to + off, p, len))
                return len;
            // The seed ~0U is another form of zero in ones' complement arithmetic, so it does not
            // alter the checksum.
            sum = csum_block_add(sum, iov_csum_partial(to + off, len, ~0U), off);
            return (size_t)0;
        },
        [to, &sum](void *p, size_t len, size_t off) {
            sum = csum_and_memcpy(to + off, p, len, sum, off);
            return (size_t)0;
        });
    *csum = sum;
    return n;
}

// Carries a checksum over several calls: csstate holds the running sum and the number of bytes it
// covers. Calls must follow the order of the stream, since the parity of off decides how the next
// bytes line up.
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *_csstate, iov_iter *i)
{
    csum_state *csstate = (csum_state *)_csstate;
    const char *from = (const char *)addr;
    if (WARN_ON_ONCE(iov_iter_is_discard(i)))
        return 0;
    u32 sum = csstate->csum;
    // The walk counts its offsets from 0: shift the running sum to match.
    if (csstate->off & 1)
        sum = csum_ror8(sum);
    size_t n;
    if (unlikely(iov_iter_is_pipe(i))) {
        n = append_to_pipe(i, bytes, [from, &sum](char *to, size_t len, size_t off) {
            sum = csum_and_memcpy(to, from + off, len, sum, off);
        });
    } else {
        n = iterate_and_advance(
            i, bytes,
            [from, &sum](void __user *p, size_t len, size_t off) {
                // Sums the kernel source, as the user copy can change at any moment. The result is
                // merged only after the whole chunk has been copied.
                u32 next = iov_csum_partial(from + off, len, ~0U);
                if (copyout(p, from + off, len))
                    return len;
                sum = csum_block_add(sum, next, off);
                return (size_t)0;
            },
            [from, &sum](void *p, size_t len, size_t off) {
                sum = csum_and_memcpy(p, from + off, len, sum, off);
                return (size_t)0;
            });
    }
    // Shifts back into the lanes of the whole stream. The two rotations together swap the 16-bit
    // halves, so 0x00001234 ends as 0x12340000, which folds to the same checksum.
    if (csstate->off & 1)
        sum = csum_ror8(sum);
    csstate->csum = sum;
    // Counts only what was moved, so that after a short copy the next call still starts with the
    // right parity.
    csstate->off += n;
    return n;
}
