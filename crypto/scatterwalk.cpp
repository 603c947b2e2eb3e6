// Copies between flat buffers and scatterlists, one page at a time through
// the linear map; pages written are flushed from the data cache.
#include <ovrel/crypto/scatterwalk.h>
#include <ovrel/highmem.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

// Moves data between scatterlists and flat buffers, or from one list to another. A scatter_walk
// keeps the current entry and offset: scatterwalk_copychunks copies up to a page or entry border,
// advances, and calls scatterwalk_done to flush and step to the next entry. The lists must hold at
// least the bytes asked for.
void scatterwalk_done(scatter_walk *walk, int out, int more)
{
    unsigned int end = walk->sg->offset + walk->sg->length;
    if (!more || walk->offset >= end || !(walk->offset & (PAGE_SIZE - 1))) {
        // The offset is already past the data, so the last byte written is at offset - 1. With
        // 4096-byte pages, offset 8192 means page 1, not page 2.
        if (out)
            flush_dcache_page(nth_page(sg_page(walk->sg), (walk->offset - 1) >> PAGE_SHIFT));
        if (more && walk->offset >= end)
            scatterwalk_start(walk, sg_next(walk->sg));
    }
}

void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out)
{
    u8 *b = (u8 *)buf;
    for (;;) {
        unsigned int len = scatterwalk_pagelen(walk);
        if (len > nbytes)
            len = (unsigned int)nbytes;
        // When skipping, the walk moves on but neither memory nor buf is touched.
        if (out != SCATTERWALK_SKIP) {
            u8 *vaddr = (u8 *)kmap_local_page(scatterwalk_page(walk));
            u8 *at = vaddr + (walk->offset & (PAGE_SIZE - 1));
            pagefault_disable();
            if (out)
                memcpy(at, b, len);
            else
                memcpy(b, at, len);
            pagefault_enable();
            kunmap_local(vaddr);
        }
        scatterwalk_advance(walk, len);
        if (nbytes == len)
            break;
        if (out != SCATTERWALK_SKIP)
            b += len;
        nbytes -= len;
        scatterwalk_done(walk, out & 1, 1);
    }
}

void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
    if (!nbytes)
        return;
    scatterlist tmp[2];
    scatter_walk walk;
    sg = scatterwalk_ffwd(tmp, sg, start);
    scatterwalk_start(&walk, sg);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    // The copy loop leaves before finishing its last chunk, so the final page is flushed here.
    scatterwalk_done(&walk, out, 0);
}

// Gives a list that starts len bytes into src. For entries of 16 and 32 bytes and len 20, dst[0]
// covers the last 28 bytes of the second entry and chains to what follows. If len ends on an entry
// border, the entry itself is returned and dst stays unused.
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len)
{
    for (;;) {
        if (!len)
            return src;
        if (src->length > len)
            break;
        len -= src->length;
        src = sg_next(src);
    }
    sg_init_table(dst, 2);
    sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
    scatterlist *next = sg_next(src);
    if (next)
        sg_chain(dst, 2, next);
    else
        sg_mark_end(dst);
    return dst;
}

void memcpy_sglist(scatterlist *dst, scatterlist *src, unsigned int nbytes)
{
    if (!nbytes)
        return;
    unsigned int doff = 0, soff = 0;
    for (;;) {
        // Each round copies the least of what is left in the source entry, the destination entry
        // and the request.
        unsigned int k = src->length - soff;
        if (dst->length - doff < k)
            k = dst->length - doff;
        if (nbytes < k)
            k = nbytes;
        // both entries are reached through the linear map
        u8 *d = (u8 *)page_address(sg_page(dst)) + dst->offset + doff;
        const u8 *s = (const u8 *)page_address(sg_page(src)) + src->offset + soff;
        if (d != s) {
            memcpy(d, s, k);
            unsigned long first = (dst->offset + doff) >> PAGE_SHIFT;
            // A chunk can cross pages: 200 bytes at offset 4000 touch pages 0 and 1 if pages have
            // 4096 bytes.
            unsigned long last = (dst->offset + doff + k - 1) >> PAGE_SHIFT;
            for (unsigned long i = first; i <= last; i++)
                flush_dcache_page(nth_page(sg_page(dst), i));
        }
        nbytes -= k;
        if (!nbytes)
            break;
        soff += k;
        doff += k;
        if (soff == src->length) {
            src = sg_next(src);
            soff = 0;
        }
        if (doff == dst->length) {
            dst = sg_next(dst);
            doff = 0;
        }
    }
}
