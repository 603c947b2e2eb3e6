// Byte and record FIFOs: the out-of-line core.
#include <ovrel/kfifo.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/mm.h>
#include <ovrel/scatterlist.h>

// Implements a ring buffer whose in and out counters run freely and are masked only when the
// buffer is addressed. Their unsigned difference is the fill level even after they overflow, so
// full and empty need no extra flag. Adding moves data first and then advances in; removing copies
// first and then advances out. Nothing here takes a lock, so concurrent writers, or concurrent
// readers, need one of their own. Record variants put a length header of recsize bytes before the
// payload and count in bytes. DMA variants only describe the memory; a separate finish step moves
// the counter.
static inline unsigned int kfifo_unused(__kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// Rounds the element count up, so 100 becomes 128 slots. On failure data is null and mask is 0.
int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    // slots are a power of two so that counters can be masked
    size = size < 2 ? size : (unsigned int)roundup_pow_of_two(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    if (size < 2) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->data = kmalloc_array(esize, size, gfp_mask);
    if (!fifo->data) {
        fifo->mask = 0;
        return -ENOMEM;
    }
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(__kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

// Wraps a caller's buffer, whose size is in bytes. Rounding goes down here, since the buffer
// cannot grow: 100 bytes of 4-byte elements give 25, hence 16 slots.
int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    size /= esize;
    if (size)
        size = (unsigned int)rounddown_pow_of_two(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = buffer;
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = size - 1;
    return 0;
}

// Where len elements starting at counter off lie in the buffer, in bytes:
// `first` bytes from byte offset `off` up to the end of the buffer, then the
// rest of `len` from its start.
struct kfifo_span {
    unsigned int off, first, len;
};

// With 8 slots of 4 bytes, 3 elements at counter 14 land on slot 6: off is 24, first is 8 and len
// is 12, so the last 4 bytes wrap to the start of the buffer.
static kfifo_span kfifo_span_at(const __kfifo *fifo, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1, esize = fifo->esize;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return {off, min(len, size - off), len};
}

static void kfifo_copy_in(__kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    memcpy((char *)fifo->data + s.off, src, s.first);
    // Copies zero bytes when the range does not wrap.
    memcpy(fifo->data, (const char *)src + s.first, s.len - s.first);
    // the data must be visible before the caller publishes `in`
    smp_wmb();
}

// Stores what fits and answers the number of elements taken, which is 0 when the buffer is full.
unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    kfifo_copy_in(fifo, buf, len, fifo->in);
    // Advanced only after the copy and its barrier, so a reader that sees the new counter does not
    // find unwritten slots.
    fifo->in += len;
    return len;
}

static void kfifo_copy_out(__kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    memcpy(dst, (const char *)fifo->data + s.off, s.first);
    memcpy((char *)dst + s.first, fifo->data, s.len - s.first);
    // Orders the writes to dst before the caller's update of out, which hands the slots back to
    // the writer.
    smp_wmb();
}

// Leaves out untouched, so repeating the call yields the same elements.
unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

// Copies len elements between user memory and the buffer at counter off;
// copy(kbuf, user_off, n) moves n bytes between kbuf and the user buffer at
// byte user_off and answers the bytes it could not move. *copied receives
// the bytes copied; answers the elements that could not be copied.
template <typename Copy>
static unsigned long kfifo_copy_user(__kfifo *fifo, unsigned int len, unsigned int off,
                                     unsigned int *copied, Copy copy)
{
    unsigned int esize = fifo->esize;
    kfifo_span s = kfifo_span_at(fifo, len, off);
    unsigned long ret = copy((char *)fifo->data + s.off, 0, s.first);
    if (unlikely(ret)) {
        // A fault in the first part leaves the whole wrapped part uncopied as well. Rounding up
        // discards a half-copied element: with 4-byte elements, 3 bytes left of the first part
        // plus 4 wrapped bytes make 7, which counts as 2 elements.
        ret = DIV_ROUND_UP(ret + s.len - s.first, esize);
    } else {
        ret = copy(fifo->data, s.first, s.len - s.first);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, esize);
    }
    smp_wmb();
    *copied = s.len - ret * esize;
    return ret;
}

static unsigned long kfifo_copy_from_user(__kfifo *fifo, const void __user *from, unsigned int len,
                                          unsigned int off, unsigned int *copied)
{
    return kfifo_copy_user(fifo, len, off, copied, [from](void *kbuf, unsigned int uoff, unsigned int n) {
        return copy_from_user(kbuf, (const char __user *)from + uoff, n);
    });
}

// Here len is in bytes and is turned into whole elements; a trailing fraction is ignored. After a
// fault the complete elements copied so far still enter the buffer, so -EFAULT can come with a
// nonzero *copied.
int __kfifo_from_user(__kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
    unsigned int l;
    unsigned long ret;
    unsigned int esize = fifo->esize;
    int err;

    if (esize != 1)
        len /= esize;
    l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in, copied);
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    } else {
        err = 0;
    }
    fifo->in += len;
    return err;
}

static unsigned long kfifo_copy_to_user(__kfifo *fifo, void __user *to, unsigned int len,
                                        unsigned int off, unsigned int *copied)
{
    return kfifo_copy_user(fifo, len, off, copied, [to](void *kbuf, unsigned int uoff, unsigned int n) {
        return copy_to_user((char __user *)to + uoff, kbuf, n);
    });
}

// Mirrors __kfifo_from_user: elements that reached the user are consumed even when a later one
// faults, and the rest stay queued.
int __kfifo_to_user(__kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
    unsigned int l;
    unsigned long ret;
    unsigned int esize = fifo->esize;
    int err;

    if (esize != 1)
        len /= esize;
    l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out, copied);
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    } else {
        err = 0;
    }
    fifo->out += len;
    return err;
}

// --- records --------------------------------------------------------------------

#define __KFIFO_PEEK(data, out, mask) ((data)[(out) & (mask)])

// The length header of the record at counter `out`, low byte first, each
// byte at its own counter's slot (a header may wrap).
static unsigned int __kfifo_peek_n(__kfifo *fifo, size_t recsize)
{
    unsigned int l, mask = fifo->mask;
    unsigned char *data = (unsigned char *)fifo->data;
    l = __KFIFO_PEEK(data, fifo->out, mask);
    // A 1-byte header stops here; a 2-byte one adds its high byte, so bytes 0x2c and 0x01 read as
    // 300.
    if (--recsize)
        l |= __KFIFO_PEEK(data, fifo->out + 1, mask) << 8;
    return l;
}

// Writes at in without advancing it, so the header stays unseen until the caller publishes the
// whole record.
static void __kfifo_poke_n(__kfifo *fifo, unsigned int n, size_t recsize)
{
    unsigned int mask = fifo->mask;
    unsigned char *data = (unsigned char *)fifo->data;
    data[fifo->in & mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & mask] = (unsigned char)(n >> 8);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    // The largest length a header can hold: 255 for 1 byte, 65535 for 2.
    unsigned int max = (1 << (recsize << 3)) - 1;
    if (len > max)
        return max;
    return len;
}

// Reads the header without an emptiness check, so a record must be present.
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize)
{
    return __kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // a record longer than its header can express is cut to what it can
    // express, as the user-copy and DMA record paths do
    len = __kfifo_max_r(len, recsize);
    // Records go in whole or not at all; the header needs room too. A 10-byte record with a 2-byte
    // header takes 12 bytes.
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    __kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
    fifo->in += len + (unsigned int)recsize;
    return len;
}

// Copies at most one record's payload and reports its full length in *n, which the caller needs to
// step over the record even when the buffer given was shorter.
static unsigned int kfifo_out_copy_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize,
                                     unsigned int *n)
{
    *n = __kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
    return len;
}

unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;
    if (fifo->in == fifo->out)
        return 0;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;
    if (fifo->in == fifo->out)
        return 0;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    // Moves by the stored length, not the copied one: the tail of a record that did not fit in buf
    // is dropped, and out lands on the next header.
    fifo->out += n + (unsigned int)recsize;
    return len;
}

// Discards the oldest record by its header alone. One must be present, or the length would come
// from stale bytes.
void __kfifo_skip_r(__kfifo *fifo, size_t recsize)
{
    unsigned int n = __kfifo_peek_n(fifo, recsize);
    fifo->out += n + (unsigned int)recsize;
}

int __kfifo_from_user_r(__kfifo *fifo, const void __user *from, unsigned long len,
                        unsigned int *copied, size_t recsize)
{
    unsigned long ret;
    // Clamped before the cast, as a length above 32 bits would otherwise lose its high part and
    // pass as a small one.
    len = __kfifo_max_r((unsigned int)min<unsigned long>(len, UINT_MAX), recsize);
    if (len + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        // Lack of room is not an error: the answer is 0 with *copied at 0, so callers must look at
        // *copied.
        return 0;
    }
    __kfifo_poke_n(fifo, (unsigned int)len, recsize);
    ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in + (unsigned int)recsize, copied);
    if (unlikely(ret)) {
        *copied = 0;
        // The header and part of the payload may already be written, but in has not moved, so the
        // record does not exist for readers and the space is reused.
        return -EFAULT;
    }
    fifo->in += (unsigned int)len + (unsigned int)recsize;
    return 0;
}

int __kfifo_to_user_r(__kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize)
{
    unsigned long ret;
    unsigned int n;

    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    n = __kfifo_peek_n(fifo, recsize);
    if (len > n)
        len = n;
    ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out + (unsigned int)recsize, copied);
    if (unlikely(ret)) {
        *copied = 0;
        // Unlike the plain variant, a fault consumes nothing; the record can be read again in
        // full.
        return -EFAULT;
    }
    fifo->out += n + (unsigned int)recsize;
    return 0;
}

// Completes __kfifo_dma_in_prepare_r once the payload is in place. The header is written only now,
// since the transferred length may be shorter than the prepared one.
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    __kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + (unsigned int)recsize;
}

void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize)
{
    __kfifo_skip_r(fifo, recsize);
}

// --- scatter-gather descriptions ------------------------------------------------

// Describes len bytes at buf page by page, merging physically contiguous
// pages into one entry; answers the entries filled.
static unsigned int setup_sgl_buf(scatterlist *sgl, void *buf, int nents, unsigned int len)
{
    int n;
    unsigned int l, off;
    page *pg;

    if (!nents || !len || !sgl)
        return 0;
    n = 0;
    pg = virt_to_page(buf);
    off = (unsigned int)((unsigned long)buf & ~PAGE_MASK);
    l = 0;
    // Here l counts from the start of the current run's first page, so l - off is the run's length
    // so far. For 5000 bytes at page offset 100, adjacent pages give one entry of 5000; separate
    // pages give 3996 and 1004.
    while (len >= l + PAGE_SIZE - off) {
        page *npage;
        l += PAGE_SIZE;
        buf = (char *)buf + PAGE_SIZE;
        npage = virt_to_page(buf);
        // The next page follows physically, so the run just grows and no entry is spent.
        if (page_to_phys(pg) == page_to_phys(npage) - l)
            continue;
        sg_set_page(sgl, pg, l - off, off);
        sgl = sg_next(sgl);
        // Out of entries: the description then covers only the front of the range.
        if (++n == nents || sgl == nullptr)
            return n;
        pg = npage;
        len -= l - off;
        l = off = 0;
    }
    sg_set_page(sgl, pg, len, off);
    return n + 1;
}

// Describes the part up to the buffer's end and then the wrapped part. If the first uses up the
// entries, the second call gets none and adds 0.
static unsigned int setup_sgl(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                              unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    unsigned int n = setup_sgl_buf(sgl, (char *)fifo->data + s.off, nents, s.first);
    // the wrapped part continues in the entry after the last one filled
    scatterlist *rest = sgl;
    // Walks with sg_next rather than by index, because a chained list is not one flat array.
    for (unsigned int i = 0; i < n && rest; i++)
        rest = sg_next(rest);
    n += setup_sgl_buf(rest, fifo->data, nents - (int)n, s.len - s.first);
    return n;
}

// Describes free room for a device to fill. Neither counter moves, so the caller must advance in
// after the transfer.
unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

// Describes queued elements for a device to read; they stay queued until out is advanced.
unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    // Room for the header is reserved along with the payload, although the entries describe the
    // payload only.
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

// The length is the caller's and is not compared with the record's header; only the bytes queued
// limit it. The entries start past the header, and __kfifo_dma_out_finish_r later drops the
// record.
unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}
