/*
 * Hands out address ranges from a pool whose memory is supplied separately: gen_pool_create takes
 * no range, so a chunk has to be added before an allocation can succeed. The short add, allocate
 * and free calls are inline wrappers that fill in defaults and end in the _owner functions. Where
 * a request lands is decided by a placement callback, either the pool's own or one named for a
 * single call, which receives an untyped argument along with the chunk's bitmap.
 */
#pragma once
// Special-memory pools: allocators for address ranges ("chunks") that the
// page allocator does not own, in units of 2^min_alloc_order bytes tracked
// by a bitmap per chunk. Allocation and freeing are lock-free (atomic bit
// updates, chunk list read under RCU); adding chunks takes the pool's lock.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/types.h>

// Declared ahead because the callback type takes a pool pointer while the pool itself stores such
// a callback.
struct gen_pool;
// The callback gets data as a bare pointer, so nothing checks that it fits: algorithm and data
// must be chosen as a pair. Sharing one signature lets the gen_pool_*_fit functions and
// gen_pool_fixed_alloc stand in for each other.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
                                        unsigned int nr, void *data, gen_pool *pool,
                                        unsigned long start_addr);

struct gen_pool {
    spinlock lock;       // serialises adding chunks
    list_head chunks;    // newest first, read under RCU
    // An exponent, not a size: 8 means units of 256 bytes. Each chunk's bitmap is laid out in
    // these units, so the value must not change once a chunk exists.
    int min_alloc_order;
    genpool_algo_t algo;
    // Handed to algo on each gen_pool_alloc, so whatever it points to must live as long as the
    // pool allocates that way.
    void *data;
    const char *name;
};

struct gen_pool_chunk {
    list_head next_chunk;
    // Atomic because allocating and freeing do not take the pool's lock.
    atomic_long_t avail; // free bytes
    phys_addr_t phys_addr;
    void *owner;
    unsigned long start_addr;
    // A chunk at 0x1000 of 0x1000 bytes ends at 0x1fff, so its size is end_addr - start_addr + 1.
    unsigned long end_addr; // inclusive
    // Must stay the last member, and sizeof leaves it out, so its room is added when the chunk is
    // allocated. With min_alloc_order 8, a 4096-byte chunk needs 16 bits.
    unsigned long bits[];   // 1 = allocated unit
};

struct genpool_data_align {
    int align; // bytes
};
struct genpool_data_fixed {
    unsigned long offset; // bytes
};
typedef genpool_data_align pool_align_data;
typedef genpool_data_fixed pool_fixed_data;

[[nodiscard]] gen_pool *gen_pool_create(int min_alloc_order, int nid);
void gen_pool_destroy(gen_pool *pool);
[[nodiscard]] int gen_pool_add_owner(gen_pool *pool, unsigned long addr, phys_addr_t phys,
                                     size_t size, int nid, void *owner);
[[nodiscard]] static inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr,
                                                  phys_addr_t phys, size_t size, int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
[[nodiscard]] static inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size,
                                             int nid)
{
    // The cast gives an all-ones address, marking a chunk added without a physical one; use
    // gen_pool_add_virt when gen_pool_virt_to_phys has to give a meaningful result.
    return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}
[[nodiscard]] unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size,
                                                      genpool_algo_t algo, void *data,
                                                      void **owner);
// Overrides the placement for this request only; the pool's own algo and data are left alone.
[[nodiscard]] static inline unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size,
                                                              genpool_algo_t algo, void *data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
[[nodiscard]] static inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);
// The bitmap records units but not where an allocation ends, so the caller must pass the size it
// allocated with.
static inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data);
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
                                 unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool,
                                       unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
                                   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, gen_pool *pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
                                unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);

[[nodiscard]] void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
[[nodiscard]] void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma,
                                            genpool_algo_t algo, void *data);
[[nodiscard]] void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma,
                                             int align);
[[nodiscard]] void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma);
[[nodiscard]] void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma,
                                             genpool_algo_t algo, void *data);
[[nodiscard]] void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma,
                                              int align);

// Pools tied to a device's managed resources, found again by name (a null
// name is the device's unnamed pool).
struct device;
struct device_node;
[[nodiscard]] gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid,
                                             const char *name);
gen_pool *gen_pool_get(device *dev, const char *name);
// The pool that the phandle at `index` of the node's property points to.
gen_pool *of_gen_pool_get(device_node *np, const char *propname, int index);
