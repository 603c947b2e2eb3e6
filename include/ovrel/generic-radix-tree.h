#pragma once
// Generic radix trees: sparse arrays of objects built from whole pages.
// Leaves are 4096-byte data pages, interior nodes pages of 512 child
// pointers; the root word holds the top page and the depth (low 3 bits).
// Lookups take no lock; allocations race safely by compare-and-exchange.
// Objects never straddle a page.
#include <ovrel/compiler.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>

struct genradix_root;

struct __genradix {
    genradix_root *root;
};

// Declares a tree of objects of type _type.
#define GENRADIX(_type)              \
    struct {                         \
        __genradix tree;             \
        _type type[0] __aligned(1);  \
    }
#define genradix_init(_radix) ((_radix)->tree.root = nullptr)

void *__genradix_ptr(__genradix *radix, size_t offset);
[[nodiscard]] void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp);
[[nodiscard]] int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp);
void __genradix_free(__genradix *radix);

struct genradix_iter {
    size_t offset; // all ones when exhausted
    size_t pos;
};
void *__genradix_iter_peek(genradix_iter *iter, __genradix *radix, size_t objs_per_page);

#define __genradix_objs_per_page(_radix) (PAGE_SIZE / sizeof((_radix)->type[0]))
#define __genradix_obj_size(_radix) sizeof((_radix)->type[0])
// Byte offset of object idx: objects never straddle a page.
static inline size_t __idx_to_offset(size_t idx, size_t obj_size)
{
    size_t per_page = PAGE_SIZE / obj_size;
    return (idx / per_page) * PAGE_SIZE + (idx % per_page) * obj_size;
}
#define __genradix_idx_to_offset(_radix, _idx) __idx_to_offset(_idx, __genradix_obj_size(_radix))

#define genradix_ptr(_radix, _n) \
    ((__typeof__((_radix)->type[0]) *)__genradix_ptr(&(_radix)->tree, __genradix_idx_to_offset(_radix, _n)))
#define genradix_ptr_alloc(_radix, _n, _gfp)                                        \
    ((__typeof__((_radix)->type[0]) *)__genradix_ptr_alloc(&(_radix)->tree,         \
                                                           __genradix_idx_to_offset(_radix, _n), _gfp))
#define genradix_free(_radix) __genradix_free(&(_radix)->tree)
#define genradix_prealloc(_radix, _nr, _gfp) \
    __genradix_prealloc(&(_radix)->tree, __genradix_idx_to_offset(_radix, _nr + 1), _gfp)
#define genradix_iter_init(_radix, _idx) \
    ((genradix_iter){.offset = __genradix_idx_to_offset((_radix), (_idx)), .pos = (_idx)})
#define genradix_iter_peek(_iter, _radix)                                                     \
    ((__typeof__((_radix)->type[0]) *)__genradix_iter_peek(_iter, &(_radix)->tree,            \
                                                           __genradix_objs_per_page(_radix)))

static inline void __genradix_iter_advance(genradix_iter *iter, size_t obj_size)
{
    if (iter->offset + obj_size < iter->offset) {
        iter->offset = SIZE_MAX;
        iter->pos = SIZE_MAX;
        return;
    }
    iter->offset += obj_size;
    if ((obj_size & (obj_size - 1)) && (iter->offset & (PAGE_SIZE - 1)) + obj_size > PAGE_SIZE)
        iter->offset = round_up(iter->offset, PAGE_SIZE);
    iter->pos++;
}
#define genradix_iter_advance(_iter, _radix) __genradix_iter_advance(_iter, __genradix_obj_size(_radix))
