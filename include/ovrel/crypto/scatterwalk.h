#pragma once
// Walking the scatterlists of cryptographic requests: gathering their bytes
// into flat buffers, scattering results back, skipping a prefix and copying
// between two lists.
#include <ovrel/scatterlist.h>
#include <ovrel/types.h>

// A position: the current entry and the byte offset from its page's start
// (the entry's own offset plus what was consumed).
struct scatter_walk {
    scatterlist *sg;
    u32 offset;
};

// Directions of scatterwalk_copychunks.
enum : int {
    SCATTERWALK_FROM_SG = 0,
    SCATTERWALK_TO_SG = 1,
    SCATTERWALK_SKIP = 2,
};

static inline void scatterwalk_start(scatter_walk *walk, scatterlist *sg)
{
    walk->sg = sg;
    walk->offset = sg->offset;
}

// Bytes reachable from the position without leaving the page or the entry.
static inline unsigned int scatterwalk_pagelen(const scatter_walk *walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int in_page = (unsigned int)(PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1)));
    return len < in_page ? len : in_page;
}

static inline unsigned int scatterwalk_clamp(const scatter_walk *walk, unsigned int nbytes)
{
    unsigned int len = scatterwalk_pagelen(walk);
    return nbytes < len ? nbytes : len;
}

static inline void scatterwalk_advance(scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }

static inline page *scatterwalk_page(const scatter_walk *walk)
{
    return nth_page(sg_page(walk->sg), walk->offset >> PAGE_SHIFT);
}

void scatterwalk_done(scatter_walk *walk, int out, int more);
void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len);
void memcpy_sglist(scatterlist *dst, scatterlist *src, unsigned int nbytes);
