// Special-memory pool allocator.
//
// Locking: pool->lock serialises adding chunks; the chunk list is read under
// RCU; bitmap words change only by compare-and-swap.
#include <ovrel/genalloc.h>
#include <ovrel/bitmap.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <asm/barrier.h>

static inline size_t chunk_size(const gen_pool_chunk *chunk)
{
    // end_addr is the last byte inside the chunk, not one past it, hence the +1.
    return chunk->end_addr - chunk->start_addr + 1;
}

// Claims every bit of the mask or none: if any is already set nothing is written and -EBUSY comes
// back. That is what lets two CPUs race for the same word without a lock.
static int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
    unsigned long val = READ_ONCE(*addr);
    do {
        // Tested again on each pass, because a failed exchange reloads val with the word's current
        // contents.
        if (val & mask_to_set)
            return -EBUSY;
        cpu_relax();
    } while (!__atomic_compare_exchange_n(addr, &val, val | mask_to_set, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return 0;
}

// The mirror of set_bits_ll: all bits of the mask must be set, otherwise the word is left alone.
// Clearing a bit that is already clear therefore shows up as -EBUSY, which the callers turn into a
// BUG.
static int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
    unsigned long val = READ_ONCE(*addr);
    do {
        if ((val & mask_to_clear) != mask_to_clear)
            return -EBUSY;
        cpu_relax();
    } while (!__atomic_compare_exchange_n(addr, &val, val & ~mask_to_clear, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return 0;
}

// Sets (or clears) nr bits from start word by word; answers the number of
// bits not done (0: all), stopping at the first word that fails.
static unsigned long bitmap_op_ll(unsigned long *map, unsigned long start, unsigned long nr, bool set)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned long size = start + nr;
    // Room from start to the end of its word. With 64-bit words, start 60 and nr 10 give bits 4:
    // the loop handles the top 4 bits of the first word, and the tail the low 6 bits of the next.
    int bits = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

    while (nr >= (unsigned long)bits) {
        if (set ? set_bits_ll(p, mask) : clear_bits_ll(p, mask))
            return nr;
        nr -= bits;
        bits = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    if (nr) {
        // The mask is narrowed rather than replaced, since a short run may begin and end in one
        // word: start 3 and nr 5 skip the loop and leave bits 3 to 7.
        mask &= BITMAP_LAST_WORD_MASK(size);
        if (set ? set_bits_ll(p, mask) : clear_bits_ll(p, mask))
            return nr;
    }
    return 0;
}
static unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll(map, start, nr, true);
}
static unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll(map, start, nr, false);
}

// The new pool has no chunks, so allocations fail until gen_pool_add_owner supplies memory. One
// bitmap bit stands for 1 << min_alloc_order bytes, for example 32 bytes at order 5. Answers null
// when out of memory.
gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
    gen_pool *pool = (gen_pool *)kmalloc(sizeof(gen_pool), GFP_KERNEL);
    if (pool) {
        spin_lock_init(&pool->lock);
        INIT_LIST_HEAD(&pool->chunks);
        pool->min_alloc_order = min_alloc_order;
        pool->algo = gen_pool_first_fit;
        pool->data = nullptr;
        pool->name = nullptr;
    }
    return pool;
}

int gen_pool_add_owner(gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
                       void *owner)
{
    unsigned long nbits = size >> pool->min_alloc_order;
    // The bitmap lies directly behind the chunk header in one allocation; the zeroed memory marks
    // every granule as free.
    size_t nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    gen_pool_chunk *chunk = (gen_pool_chunk *)kvzalloc(nbytes, GFP_KERNEL);
    if (unlikely(chunk == nullptr))
        return -ENOMEM;

    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    // Counted in bytes, not granules; allocation and freeing adjust it by rounded sizes.
    atomic_long_set(&chunk->avail, (long)size);

    spin_lock(&pool->lock);
    // publish the complete chunk at the head for RCU readers
    chunk->next_chunk.next = pool->chunks.next;
    chunk->next_chunk.prev = &pool->chunks;
    pool->chunks.next->prev = &chunk->next_chunk;
    // Readers starting at the head see the old first chunk until this store. The release makes the
    // chunk's fields and its next pointer visible before the chunk itself can be reached.
    smp_store_release(&pool->chunks.next, &chunk->next_chunk);
    spin_unlock(&pool->lock);
    return 0;
}

// Use it only between rcu_read_lock and rcu_read_unlock. The head is compared before list_entry
// runs, so chunk is never derived from the list head; after a full walk it holds the last chunk,
// not null.
#define for_each_chunk_rcu(chunk, pool)                                                   \
    for (list_head *__pos = rcu_dereference((pool)->chunks.next);                         \
         __pos != &(pool)->chunks && ((chunk) = list_entry(__pos, gen_pool_chunk, next_chunk), true); \
         __pos = rcu_dereference(__pos->next))

// Answers all ones when no chunk holds addr. Within a chunk the mapping is linear, so the offset
// from start_addr is simply added to phys_addr.
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
    gen_pool_chunk *chunk;
    phys_addr_t paddr = (phys_addr_t)-1;

    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + (addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}

// Everything must have been freed first: one bit still set in a chunk is a BUG. Chunks are freed
// without waiting for RCU readers, so the caller must ensure that nobody else uses the pool any
// more.
void gen_pool_destroy(gen_pool *pool)
{
    list_head *pos, *n;
    int order = pool->min_alloc_order;

    list_for_each_safe(pos, n, &pool->chunks) {
        gen_pool_chunk *chunk = list_entry(pos, gen_pool_chunk, next_chunk);
        list_del(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long bit = find_first_bit(chunk->bits, end_bit);
        BUG_ON(bit < end_bit); // still allocated
        kvfree(chunk);
    }
    kfree_const(pool->name);
    kfree(pool);
}

// Goes through the chunks in list order and lets algo propose a start bit, which bitmap_set_ll
// then tries to claim. Answers 0 for a zero size or when no chunk fits; owner, if given, is null
// in those cases.
unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner)
{
    gen_pool_chunk *chunk;
    unsigned long addr = 0;
    int order = pool->min_alloc_order;
    unsigned long nbits, start_bit, end_bit, remain;

    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;

    // Rounds up to whole granules: 100 bytes at order 5 become 4 bits, and 128 bytes are taken off
    // avail below.
    nbits = (size + (1UL << order) - 1) >> order;
    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool) {
        // Only a quick filter. avail changes after the bits do, so it may lag behind the bitmap;
        // the claim on the bits is what decides.
        if (size > (size_t)atomic_long_read(&chunk->avail))
            continue;

        start_bit = 0;
        end_bit = chunk_size(chunk) >> order;
    retry:
        start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool, chunk->start_addr);
        if (start_bit >= end_bit)
            continue;
        remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
        if (remain) {
            // another CPU took some of the bits: undo ours and search on
            remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
            // The bits being undone were set by this call, so nobody else may have cleared them.
            // With nbits 10 and remain 6, exactly the first 4 are given back.
            BUG_ON(remain);
            // The search resumes at the start_bit that was lost, not at 0, and stays in this
            // chunk.
            goto retry;
        }

        addr = chunk->start_addr + ((unsigned long)start_bit << order);
        size = nbits << order;
        atomic_long_sub((long)size, &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        break;
    }
    rcu_read_unlock();
    return addr;
}

// size must round to the same number of granules as at allocation, as no length is stored. An
// address outside all chunks, a range running past its chunk, or a granule that is already free is
// a BUG.
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
    gen_pool_chunk *chunk;
    int order = pool->min_alloc_order;
    unsigned long start_bit, nbits, remain;

    if (owner)
        *owner = nullptr;
    nbits = (size + (1UL << order) - 1) >> order;
    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            BUG_ON(addr + size - 1 > chunk->end_addr);
            start_bit = (addr - chunk->start_addr) >> order;
            remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
            BUG_ON(remain);
            size = nbits << order;
            atomic_long_add((long)size, &chunk->avail);
            if (owner)
                *owner = chunk->owner;
            rcu_read_unlock();
            return;
        }
    }
    rcu_read_unlock();
    BUG();
}

// func runs inside the RCU read section, so it must not sleep.
void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data)
{
    gen_pool_chunk *chunk;
    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool)
        func(pool, chunk, data);
    rcu_read_unlock();
}

// The whole range must lie in one chunk; a range spanning two adjacent chunks answers false.
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size)
{
    bool found = false;
    unsigned long end = start + size - 1;
    gen_pool_chunk *chunk;

    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool) {
        if (start >= chunk->start_addr && start <= chunk->end_addr) {
            if (end <= chunk->end_addr) {
                found = true;
                break;
            }
        }
    }
    rcu_read_unlock();
    return found;
}

// The counters are read one after another while other CPUs may allocate, so the sum is a snapshot
// and no promise that a request will fit.
size_t gen_pool_avail(gen_pool *pool)
{
    gen_pool_chunk *chunk;
    size_t avail = 0;
    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool)
        avail += atomic_long_read(&chunk->avail);
    rcu_read_unlock();
    return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
    gen_pool_chunk *chunk;
    size_t size = 0;
    rcu_read_lock();
    for_each_chunk_rcu(chunk, pool)
        size += chunk_size(chunk);
    rcu_read_unlock();
    return size;
}

// A null algo restores first fit. Only the data pointer is kept, so what it points to must live as
// long as the pool may use it.
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data)
{
    rcu_read_lock();
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
    rcu_read_unlock();
}

// Like the other algorithms, it only looks for a free run and claims nothing; a result of size or
// more means that there is none.
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
                                 unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool,
                                       unsigned long start_addr)
{
    genpool_data_align *alignment = (genpool_data_align *)data;
    int order = pool->min_alloc_order;
    unsigned long align_mask, align_off;

    // align must be a power of two. With align 256 and order 5 the mask is 7; if start_addr lies
    // 64 bytes past a boundary, align_off is 2, so the first candidate is bit 6, where 64 + 192
    // reaches the next boundary.
    align_mask = (((unsigned long)alignment->align + (1UL << order) - 1) >> order) - 1;
    align_off = (start_addr & (alignment->align - 1)) >> order;
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

// The offset counts from the start of each chunk and must be a multiple of the granule. The search
// begins at the wanted bit, and a run found anywhere later counts as failure.
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
                                   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    genpool_data_fixed *fixed_data = (genpool_data_fixed *)data;
    int order = pool->min_alloc_order;
    unsigned long offset_bit, start_bit;

    offset_bit = fixed_data->offset >> order;
    if (WARN_ON(fixed_data->offset & ((1UL << order) - 1)))
        return size;
    start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
    if (start_bit != offset_bit)
        start_bit = size;
    return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, gen_pool *pool,
                                             unsigned long start_addr)
{
    // Aligns the bit index within the chunk, not the address: nr 5 rounds up to 8, so runs start
    // at bits 0, 8, 16 and so on.
    unsigned long align_mask = roundup_pow_of_two(nr) - 1;
    return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
                                unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    unsigned long start_bit = size;
    // Larger than any possible hole, so the first one found is always taken.
    unsigned long len = size + 1;
    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

    while (index < size) {
        // End of the free run, or size if it reaches the end of the map. For nr 3, with holes of 6
        // bits at 0 and 4 bits at 10, the second wins; equal holes keep the earlier one.
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if ((next_bit - index) < len) {
            len = next_bit - index;
            start_bit = index;
            if (len == nr)
                return start_bit;
        }
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return start_bit;
}

// The address stored in dma is the chunk's physical address plus the offset. dma may be null, and
// is left untouched on failure.
void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    unsigned long vaddr;
    if (!pool)
        return nullptr;
    vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return (void *)vaddr;
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    return pool ? gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data) : nullptr;
}

void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    // May live on the stack, because the algorithm runs before this call returns and the pool does
    // not keep the pointer.
    genpool_data_align data = {align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    // Clears the requested size only, not the rest of the last granule.
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    return pool ? gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data) : nullptr;
}

void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    genpool_data_align data = {align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

// --- device-managed pools -----------------------------------------------------------

static void devm_gen_pool_release(device *dev, void *res) { gen_pool_destroy(*(gen_pool **)res); }

// Pools of one device are told apart by name; the unnamed pool matches a
// null name.
static int devm_gen_pool_match(device *dev, void *res, void *data)
{
    gen_pool **p = (gen_pool **)res;
    const char *name = (const char *)data;

    if (!name && !(*p)->name)
        return 1;
    if (!name || !(*p)->name)
        return 0;
    return !strcmp((*p)->name, name);
}

// Answers null when the device has no pool of that name. No reference is taken: the pool goes away
// with the device's resources.
gen_pool *gen_pool_get(device *dev, const char *name)
{
    gen_pool **p = (gen_pool **)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match,
                                            (void *)name);
    return p ? *p : nullptr;
}

// Failures come back as ERR_PTR values, never null: -EINVAL if the device already has a pool of
// this name, -ENOMEM otherwise.
gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid, const char *name)
{
    const char *pool_name = nullptr;

    if (gen_pool_get(dev, name))
        return (gen_pool *)ERR_PTR(-EINVAL);

    gen_pool **ptr = (gen_pool **)devres_alloc(devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (gen_pool *)ERR_PTR(-ENOMEM);
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name)
            goto free_devres;
    }
    {
        gen_pool *pool = gen_pool_create(min_alloc_order, nid);
        if (!pool)
            goto free_name;
        *ptr = pool;
        // From here gen_pool_destroy frees the name copy along with the pool.
        pool->name = pool_name;
        // Done last, so the release callback can only ever see a complete pool; the error paths
        // above it free the unregistered record themselves.
        devres_add(dev, ptr);
        return pool;
    }

free_name:
    kfree_const(pool_name);
free_devres:
    devres_free(ptr);
    return (gen_pool *)ERR_PTR(-ENOMEM);
}
