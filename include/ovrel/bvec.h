#pragma once
// A piece of memory given by page: `bv_len` bytes from `bv_offset` in
// `bv_page`; the piece may run on over the following physically
// consecutive pages.
#include <ovrel/mm_types.h>

struct bio_vec {
    page *bv_page;
    u32 bv_len;
    u32 bv_offset;
};
static_assert(sizeof(bio_vec) == 16);
