// Cache creation, sizing, merging and destruction; the kmalloc size classes
// and large allocations; start-up of the slab allocator.
#include "slab.h"
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/bitops.h>
#include <ovrel/log2.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/irqflags.h>
#include <ovrel/random.h>
#include <ovrel/prandom.h>
#include <ovrel/vmstat.h>
#include <ovrel/topology.h>
#include <ovrel/rcupdate.h>
#include <ovrel/cpu.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/cmdline.h>
#include <ovrel/init.h>
#include <asm/cache.h>

// Turns a request for a cache into a laid-out, registered record, and maps byte counts to such
// caches or to whole pages. kmem_cache_create_usercopy first looks for a cache to share; failing
// that, __kmem_cache_create works out the layout and attaches node and per-CPU records. Allocation
// by size goes through kmalloc_slab, while kfree finds its way back from the address alone. After
// start-up, the cache list and the user counts change under slab_caches_lock. slab_state orders
// start-up: node records must work first, then cache records, then the kmalloc caches.
bool slab_nomerge;
// Indexed by type, then by size class as numbered in kmalloc_class_names. create_kmalloc_caches
// starts at KMALLOC_MIN_INDEX, so it leaves entries 0 to 6 null, and the small-size table must
// steer requests past them.
kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_MAX_INDEX + 1];

// ---- boot options ------------------------------------------------------------------
// Each handler gets what follows the option name.

int setup_slab_nomerge(char *str)
{
    slab_nomerge = true;
    // A handler returns 1 to tell the option parser that the option was dealt with.
    return 1;
}
int setup_slab_merge(char *str)
{
    slab_nomerge = false;
    return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);
// The older spelling shares the handler; the middle argument gives this table entry an identifier
// of its own.
__setup_param("slub_nomerge", setup_slub_nomerge, setup_slab_nomerge, 0);
__setup("slab_merge", setup_slab_merge);
__setup_param("slub_merge", setup_slub_merge, setup_slab_merge, 0);

int setup_slub_min_order(char *str)
{
    int v;
    // get_option answers 0 when no number follows, and the previous setting then stays in force.
    if (get_option(&str, &v))
        slub_min_order = (unsigned int)v;
    return 1;
}
int setup_slub_max_order(char *str)
{
    int v;
    // The cast comes before the cap, so a negative number becomes a huge unsigned one and ends at
    // the cap: -1 gives 10.
    if (get_option(&str, &v))
        slub_max_order = min((unsigned int)v, (unsigned int)SLAB_MAX_ORDER);
    return 1;
}
int setup_slub_min_objects(char *str)
{
    int v;
    if (get_option(&str, &v))
        slub_min_objects = (unsigned int)v;
    return 1;
}
__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);

// ---- alignment, sizes and order ----------------------------------------------------

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
    if (flags & SLAB_HWCACHE_ALIGN) {
        // answers from the CPU's own CTR_EL0 until the cache information is
        // recorded, so it is right for the first caches too
        unsigned int ralign = (unsigned int)cache_line_size();
        // Small objects may share a cache line as long as none straddles two. With 64-byte lines
        // and size 20, ralign drops to 32 and stops there, since 20 is more than 16.
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    // A free pointer is an 8-byte word inside the slot, so 8 is the floor even when the caller
    // passes 0. A request for 12 becomes 16.
    align = max(align, 8U);
    return ALIGN(align, 8U);
}

// Smallest page order whose block holds size bytes; rounding size up to
// whole pages first would wrap for sizes near the top of the range.
static inline unsigned int order_of(unsigned long size)
{
    // With 4 KiB pages, 4096 bytes give order 0, 4097 give fls(1) = 1, and 12288 give fls(2) = 2,
    // a block of four pages.
    return size <= PAGE_SIZE ? 0 : (unsigned int)fls_long((size - 1) >> PAGE_SHIFT);
}

// Finds the lowest order, up to max_order, that holds min_objects and wastes no more than
// 1/fract_leftover of the block. A result above max_order means that no order qualified, so
// callers must compare it with the limit they passed.
unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                             unsigned int fract_leftover)
{
    unsigned int min_order = slub_min_order;
    // The slab descriptor counts slots in 15 bits, hence the limit of 32767. With 4 KiB pages, a
    // minimum order of 6 and size 8, the block would hold 32768 objects; order_of(262136) is 6, so
    // order 5 with 16384 objects is returned.
    if ((PAGE_SIZE << min_order) / size > MAX_OBJS_PER_PAGE)
        return order_of((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
    for (unsigned int order = max(min_order, order_of((unsigned long)min_objects * size)); order <= max_order;
         order++) {
        unsigned long slab_size = PAGE_SIZE << order;
        // For size 700 and 8 objects the search starts at order 1: 8192 % 700 leaves 492 bytes,
        // within 8192 / 16 = 512, so order 1 passes at the strictest fraction.
        if (slab_size % size <= slab_size / fract_leftover)
            return order;
    }
    return max_order + 1;
}

// Weighs objects per slab against wasted space, easing the demands step by step until some order
// fits. Returns a negative error when even one object per slab needs more than SLAB_MAX_ORDER.
static int calculate_order(unsigned int size)
{
    unsigned int min_objects = slub_min_objects;
    if (!min_objects) {
        unsigned int nr_cpus = cpumask_weight(cpu_present_mask);
        // Early in start-up the present mask may hold just the boot CPU, so a count of one falls
        // back to the number of possible CPU ids.
        if (nr_cpus <= 1)
            nr_cpus = nr_cpu_ids;
        // More CPUs ask for larger slabs, but only logarithmically: 8 CPUs give 4 * (4 + 1) = 20
        // objects.
        min_objects = 4 * (fls(nr_cpus) + 1);
    }
    unsigned int max_objects = (unsigned int)((PAGE_SIZE << slub_max_order) / size);
    // Without this cap, a large size would ask for more objects than the biggest permitted block
    // can hold.
    min_objects = min(min_objects, max_objects);
    while (min_objects > 1) {
        // The tolerated waste grows from 1/16 over 1/8 to 1/4 before the object count is lowered,
        // so a fuller slab is preferred to a tighter one.
        for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
            unsigned int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return (int)order;
        }
        min_objects--;
    }
    // A fraction of 1 accepts any leftover, so this asks merely for an order that holds one
    // object.
    unsigned int order = calc_slab_order(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return (int)order;
    // Last resort for big objects: slub_max_order is ignored. The search limit lies one above
    // SLAB_MAX_ORDER, so the strict comparison below still refuses order 11.
    order = calc_slab_order(size, 1, SLAB_MAX_ORDER + 1, 1);
    if (order < SLAB_MAX_ORDER + 1)
        return (int)order;
    return -ENOSYS;
}

// Adds up one slot from the object and its debugging extras, then picks the page order. It starts
// from object_size and s->flags each time, so __kmem_cache_create can run it again after dropping
// flags. Example: a 20-byte object with red zones and owner tracking, alignment 8, goes 24, 88
// with the tracks, 96 with padding and 104 with the left red zone. Returns false when no order
// fits.
bool calculate_sizes(kmem_cache *s)
{
    slab_flags_t flags = s->flags;
    unsigned int size = ALIGN(s->object_size, 8U);
    // Contents can be overwritten on free only if nobody relies on them afterwards. RCU readers
    // may still look at a freed object, and a constructed object has to keep its constructed
    // state.
    if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
        s->flags |= SLAB_POISON_OBJECT;
    else
        s->flags &= ~SLAB_POISON_OBJECT;
    // The red zone behind the object needs at least one byte. A 20-byte object has 4 bytes of
    // rounding to use, while a 24-byte one has none and gets an extra word.
    if ((flags & SLAB_RED_ZONE) && size == s->object_size)
        size += sizeof(void *);
    s->meta_offset = size;
    // In these cases the free pointer must not overlay the object: contents have to survive or
    // carry a pattern, or a red-zoned object is too small to hold the pointer.
    if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || ((flags & SLAB_RED_ZONE) && s->object_size < 8) ||
        s->ctor) {
        s->freeptr_offset = size;
        size += sizeof(void *);
    } else {
        // The middle of the object is harder to reach for a small overrun from a neighbouring
        // slot. A 100-byte object gives 50, rounded down to 48.
        s->freeptr_offset = ALIGN_DOWN(s->object_size / 2, 8U);
    }
    if (flags & SLAB_STORE_USER) {
        // Room for two slab_track records of 32 bytes, one for the allocation and one for the
        // free.
        size += 64;
        // kmalloc caches also store the size that was really asked for, as an unsigned int after
        // the tracks.
        if (flags & SLAB_KMALLOC_CACHE)
            size += 4;
    }
    s->left_redzone = 0;
    if (flags & SLAB_RED_ZONE) {
        size += sizeof(void *);
        // Rounded up to the cache's alignment so that the object behind the red zone is still
        // aligned.
        s->left_redzone = ALIGN(8U, s->align);
        size += s->left_redzone;
    }
    size = ALIGN(size, s->align);
    s->slot_size = size;
    // obj_to_index divides by this value, so it has to be computed again whenever slot_size
    // changes.
    s->size_reciprocal = reciprocal_value(size);
    int order = calculate_order(size);
    if (order < 0)
        return false;
    s->slab_gfp = 0;
    // A block of several pages must be compound, so that an address in a tail page leads back to
    // the head page holding the slab descriptor.
    if (order)
        s->slab_gfp |= __GFP_COMP;
    if (s->flags & SLAB_CACHE_DMA)
        s->slab_gfp |= GFP_DMA;
    if (s->flags & SLAB_CACHE_DMA32)
        s->slab_gfp |= GFP_DMA32;
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        s->slab_gfp |= __GFP_RECLAIMABLE;
    // Order and object count share one word: order 1 with size 700 gives 1 << 16 plus 11.
    s->slab_layout = oo_make((unsigned int)order, size);
    // The smallest block that still holds one object, kept beside the preferred layout.
    s->min_layout = oo_make(order_of(size), size);
    return oo_objects(s->slab_layout) > 0;
}

// ---- random object order ------------------------------------------------------------

int cache_random_seq_create(kmem_cache *s, unsigned int count, gfp_t gfp)
{
    // A single object has no order to shuffle. An existing list is left alone, which makes
    // repeated calls harmless.
    if (count < 2 || s->shuffle_offsets)
        return 0;
    unsigned int *list = (unsigned int *)kmalloc(count * sizeof(unsigned int), gfp | __GFP_ZERO);
    if (!list)
        return -ENOMEM;
    u64 seed = get_random_u64();
    u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
    // __seed lifts words that are too small, because each state word of this generator has a
    // minimum value below which it degenerates.
    prandom_state st = {__seed(i, 2U), __seed(i, 8U), __seed(i, 16U), __seed(i, 128U)};
    for (unsigned int k = 0; k < count; k++)
        list[k] = k;
    // Fisher-Yates shuffle from the top: entry k trades places with one of 0 to k, itself
    // included, so the list stays a permutation of 0 to count - 1.
    for (unsigned int k = count - 1; k > 0; k--) {
        unsigned int r = prandom_u32_state(&st) % (k + 1);
        swap(list[k], list[r]);
    }
    s->shuffle_offsets = list;
    return 0;
}

// Builds the shuffled list and turns its indices into byte offsets. It needs kmalloc, so caches
// created before slab_state reaches UP skip it and kmem_cache_init catches up for them.
int init_cache_random_seq(kmem_cache *s)
{
    unsigned int count = oo_objects(s->slab_layout);
    // Leaving here also keeps an existing list from being multiplied by the slot size a second
    // time.
    if (s->shuffle_offsets)
        return 0;
    int err = cache_random_seq_create(s, count, GFP_KERNEL);
    if (err) {
        printk(KERN_ERR "SLUB: Unable to initialize free list for %s\n", s->name);
        return err;
    }
    // With slot size 256, the order 2, 0, 1 becomes 512, 0, 256. For a count below 2 the list is
    // null and there is nothing to scale.
    if (s->shuffle_offsets)
        for (unsigned int i = 0; i < count; i++)
            s->shuffle_offsets[i] *= s->slot_size;
    return 0;
}

// ---- opening and releasing a cache -----------------------------------------------------

// Node records before "kmem_cache_node" exists: the first object of a fresh
// slab of that cache itself.
static void early_kmem_cache_node_alloc(int node)
{
    slab *sl = nullptr;
    // The slab must come straight from the page level: allocating from the cache needs the very
    // node record being made here.
    sl = new_slab(kmem_cache_node_cache, GFP_NOWAIT, node);
    BUG_ON(!sl);
    if (slab_nid(sl) != node) {
        printk(KERN_ERR "SLUB: Unable to allocate memory from node %d\n", node);
        printk(KERN_ERR "SLUB: Allocating a useless per node structure in order to be able to continue\n");
    }
    kmem_cache_node *n = (kmem_cache_node *)sl->free_head;
    BUG_ON(!n);
    // Take the object off the free list before init_object runs, since that may write over the
    // slot from which the next pointer is read.
    sl->free_head = get_freepointer(kmem_cache_node_cache, n);
    sl->in_use = 1;
    if (kmem_cache_node_cache->flags & SLAB_DEBUG_FLAGS) {
        init_object(kmem_cache_node_cache, n, SLUB_RED_ACTIVE);
        init_tracking(kmem_cache_node_cache, n);
    }
    kmem_cache_node_cache->nodes[node] = n;
    init_kmem_cache_node(n);
    // new_slab ran before this node had a record, so the slab is counted by hand here. The list
    // lock is not taken, as this runs in single-threaded start-up.
    atomic_long_inc(&n->slab_count);
    atomic_long_add(sl->slot_count, &n->total_objects);
    n->nr_partial_slabs++;
    list_add(&sl->node_link, &n->partial_list);
}

// Per-CPU records come from the per-CPU allocator, even for the caches made
// during start-up: its first chunk is set up, populated and described from
// boot memory before the slab allocator starts, so it needs no kmalloc.
static kmem_cache_percpu *alloc_cpu_records(void)
{
    return (kmem_cache_percpu *)__alloc_percpu(sizeof(kmem_cache_percpu), 16);
}

static void free_cpu_records(kmem_cache_percpu *c) { free_percpu(c); }

static void free_kmem_cache_nodes(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        // Cleared before the free so that the cache holds no pointer to a released node record.
        s->nodes[node] = nullptr;
        kmem_cache_free(kmem_cache_node_cache, n);
    }
}

// Undoes whatever __kmem_cache_create attached to the record, but leaves the record and its name
// to the caller. Fields not yet filled are null, so it also serves a half-built cache.
void __kmem_cache_release(kmem_cache *s)
{
    kfree(s->shuffle_offsets);
    s->shuffle_offsets = nullptr;
    free_cpu_records(s->cpu_state);
    s->cpu_state = nullptr;
    free_kmem_cache_nodes(s);
}

// Gives the cache a record for each node in slab_node_mask. Returns 1 on success and 0 when memory
// runs out; records already attached stay for the caller's cleanup.
static int init_kmem_cache_nodes(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        if (!node_isset(node, slab_node_mask))
            continue;
        // DOWN holds just while "kmem_cache_node" itself is being created, when its records cannot
        // yet come from a working cache.
        if (slab_state == DOWN) {
            early_kmem_cache_node_alloc(node);
            continue;
        }
        kmem_cache_node *n =
            (kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node_cache, GFP_KERNEL, node);
        if (!n)
            return 0;
        init_kmem_cache_node(n);
        s->nodes[node] = n;
    }
    return 1;
}

// Fills in a record whose name, sizes, alignment and constructor are already set. On failure it
// releases what it attached and returns a negative error; the record itself still belongs to the
// caller.
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags)
{
    s->flags = kmem_cache_flags(s->object_size, flags, s->name);
    s->freeptr_random = get_random_u64();
    if (!calculate_sizes(s))
        return -EINVAL;
    // Example with 4 KiB pages: a 4096-byte object grows past one page with its extras, so the
    // space-taking debug flags go and the layout is computed afresh.
    if (disable_higher_order_debug) {
        // debugging metadata must not raise the page order
        if (order_of(s->slot_size) > order_of(s->object_size)) {
            s->flags &= ~(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
            s->freeptr_offset = 0;
            if (!calculate_sizes(s))
                return -EINVAL;
        }
    }
    if (s->flags & SLAB_DEBUG_FLAGS)
        slub_debug_enabled = true;
    if (!(s->flags & (SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
        s->flags |= SLAB_LOCKLESS_PAIR;
    // Half the binary logarithm of the slot size, held between 5 and 10: 256 bytes give 4, raised
    // to 5, and 4096 bytes give 6.
    s->min_partial = clamp((unsigned long)(ilog2(s->slot_size) / 2), 5UL, 10UL);
    unsigned int nr;
    // Debug caches keep no per-CPU partial slabs. Otherwise the object target shrinks as slots
    // grow, which bounds the memory parked on each CPU.
    if (s->flags & SLAB_DEBUG_FLAGS)
        nr = 0;
    else if (s->slot_size >= 4096)
        nr = 6;
    else if (s->slot_size >= 1024)
        nr = 24;
    else if (s->slot_size >= 256)
        nr = 52;
    else
        nr = 120;
    s->cpu_partial = nr;
    unsigned int per_slab = oo_objects(s->slab_layout);
    // The object target becomes a slab count on the assumption that slabs are half full. With nr =
    // 52 and 16 objects per slab, 104 / 16 rounds up to 7.
    s->cpu_partial_slab_limit = DIV_ROUND_UP(2 * nr, per_slab);
    s->remote_node_defrag_ratio = 1000;
    // Before UP there is no kmalloc to hold the list.
    if (slab_state >= UP && init_cache_random_seq(s))
        goto error;
    if (!init_kmem_cache_nodes(s))
        goto error;
    s->cpu_state = alloc_cpu_records();
    if (!s->cpu_state)
        goto error;
    {
        int cpu;
        // Each CPU starts from a different number, so the (free_objects, transaction_id) pairs of
        // two CPUs differ from the outset.
        for_each_possible_cpu(cpu) per_cpu_ptr(s->cpu_state, cpu)->transaction_id = (u64)cpu;
    }
    if (slab_state >= FULL) {
        int err = sysfs_slab_add(s);
        if (err) {
            __kmem_cache_release(s);
            return err;
        }
    }
    return 0;
error:
    __kmem_cache_release(s);
    return -EINVAL;
}

bool __kmem_cache_empty(kmem_cache *s)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (n && (n->nr_partial_slabs || atomic_long_read(&n->slab_count)))
            return false;
    }
    return true;
}

// Frees the empty slabs and returns 1 if a node still has others, which means objects are in use.
// Slabs held by CPUs must first return to their nodes; the caller holds the CPU-hotplug read lock
// that flush_all_cpus_locked expects.
int __kmem_cache_shutdown(kmem_cache *s)
{
    flush_all_cpus_locked(s);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        // Empty slabs are gathered under the lock and discarded after it is dropped, which keeps
        // the time with interrupts off short.
        LIST_HEAD(discard);
        slab *sl, *h;
        spin_lock_irq(&n->lists_lock);
        list_for_each_entry_safe(sl, h, &n->partial_list, node_link) {
            if (!sl->in_use) {
                remove_partial(n, sl);
                list_add(&sl->node_link, &discard);
            } else {
                list_slab_objects(s, sl, "Objects remaining in %s on __kmem_cache_shutdown()");
            }
        }
        spin_unlock_irq(&n->lists_lock);
        list_for_each_entry_safe(sl, h, &discard, node_link) discard_slab(s, sl);
        if (n->nr_partial_slabs || atomic_long_read(&n->slab_count))
            return 1;
    }
    return 0;
}

#define SHRINK_PROMOTE_MAX 32

// Discards empty partial slabs and sorts the rest so that nearly full ones are used first, giving
// sparse ones a chance to drain. Returns 1 if any node still has slabs.
int __kmem_cache_shrink(kmem_cache *s)
{
    int ret = 0;
    flush_all_cpus(s);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        LIST_HEAD(discard);
        list_head promote[SHRINK_PROMOTE_MAX];
        for (auto &l : promote)
            INIT_LIST_HEAD(&l);
        slab *sl, *t;
        unsigned long flags;
        spin_lock_irqsave(&n->lists_lock, flags);
        list_for_each_entry_safe(sl, t, &n->partial_list, node_link) {
            int free = (int)sl->slot_count - (int)sl->in_use;
            // A slab without free objects has no business on the partial list, and a count of 0
            // would index promote at -1.
            BUG_ON(free <= 0);
            if (free == (int)sl->slot_count) {
                list_move(&sl->node_link, &discard);
                n->nr_partial_slabs--;
            } else if (free <= SHRINK_PROMOTE_MAX) {
                // Bucket by free objects: 64 slots with 60 in use leave 4 free and go to
                // promote[3]. Slabs with more than 32 free stay where they are.
                list_move(&sl->node_link, promote + free - 1);
            }
        }
        // Each splice goes to the list head, so counting down puts the bucket with one free object
        // in front and leaves the unsorted slabs at the tail.
        for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
            list_splice_init(promote + i, &n->partial_list);
        spin_unlock_irqrestore(&n->lists_lock, flags);
        list_for_each_entry_safe(sl, t, &discard, node_link) discard_slab(s, sl);
        if (atomic_long_read(&n->slab_count))
            ret = 1;
    }
    return ret;
}
int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

// ---- creation, merging and destruction --------------------------------------------

bool slab_unmergeable(kmem_cache *s)
{
    // A constructor, a usercopy window or a negative user count ties a cache to its creator's own
    // terms; boot records have users set to -1.
    if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
        return true;
    if (s->ctor || s->usersize)
        return true;
    return s->users < 0;
}

kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, const char *name,
                           void (*ctor)(void *))
{
    if (slab_nomerge || ctor)
        return nullptr;
    // Shape the request the way a new cache would be, so that it can be compared with finished
    // slot sizes. A size of 100 with alignment 8 becomes 104.
    size = ALIGN(size, 8U);
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    flags = kmem_cache_flags(size, flags, name);
    if (flags & SLAB_NEVER_MERGE)
        return nullptr;
    kmem_cache *s;
    // New caches are added at the head, so walking backwards offers the oldest candidates first.
    for (list_head *pos = slab_caches.prev; pos != &slab_caches; pos = pos->prev) {
        s = list_entry(pos, kmem_cache, cache_link);
        if (slab_unmergeable(s))
            continue;
        if (size > s->slot_size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        if (s->slot_size & (align - 1))
            continue;
        // Slot sizes and the rounded request are multiples of 8, so a gap below 8 bytes amounts to
        // an exact match: 104 joins 104 but not 112.
        if (s->slot_size - size >= sizeof(void *))
            continue;
        return s;
    }
    return nullptr;
}

kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                               void (*ctor)(void *))
{
    kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
    if (s) {
        // If the alias cannot be recorded, null sends the caller on to create a separate cache.
        // The user count has not been touched by then.
        if (sysfs_slab_alias(s, name))
            return nullptr;
        s->users++;
        // The shared record has to cover the largest of its users. The request was found to fit
        // the slot, so growing these fields does not change the slot size.
        s->object_size = max(s->object_size, size);
        s->meta_offset = max(s->meta_offset, ALIGN(size, 8U));
    }
    return s;
}

// Returns a shared or new cache, or null after a warning; with SLAB_PANIC_ON_FAILURE a failure
// panics instead. The usercopy window is the part of each object that may be copied to or from
// user space.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                       void (*ctor)(void *))
{
    kmem_cache *s = nullptr;
    const char *cache_name;
    int err = 0;
    if (flags & SLAB_DEBUG_FLAGS)
        slub_debug_enabled = true;
    if (flags & SLAB_STORE_USER)
        stack_depot_init();
    mutex_lock(&slab_caches_lock);
    if (flags & SLAB_INVALID_MASK) {
        err = -EINVAL;
        goto out_unlock;
    }
    flags &= SLAB_CREATE_MASK;
    // The window must lie inside the object. Checking by subtraction avoids overflow in offset
    // plus length: with size 100 and usersize 40, offsets up to 60 pass. A bad window is dropped,
    // not treated as an error.
    if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
        usersize = useroffset = 0;
    // A cache with a window is not shared, because its window would then apply to other users'
    // objects.
    if (!usersize) {
        s = __kmem_cache_alias(name, size, align, flags, ctor);
        if (s)
            goto out_unlock;
    }
    // A string constant in the kernel image is used as it is, others are copied. kfree_const makes
    // the same distinction when releasing.
    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }
    s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL);
    if (!s) {
        kfree_const(cache_name);
        err = -ENOMEM;
        goto out_unlock;
    }
    s->name = cache_name;
    s->object_size = s->slot_size = size;
    s->align = calculate_alignment(flags, align, size);
    s->ctor = ctor;
    s->usercopy_offset = useroffset;
    s->usersize = usersize;
    // The cache joins slab_caches only after this succeeds, so walkers of the list do not meet a
    // half-built record.
    err = __kmem_cache_create(s, flags);
    if (err) {
        kmem_cache_free(kmem_cache_cache, s);
        kfree_const(cache_name);
        s = nullptr;
        goto out_unlock;
    }
    s->users = 1;
    list_add(&s->cache_link, &slab_caches);
out_unlock:
    mutex_unlock(&slab_caches_lock);
    if (err) {
        if (flags & SLAB_PANIC_ON_FAILURE)
            panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
        printk(KERN_WARNING "%s(%s) failed with error %d\n", __func__, name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                              void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// Drops one user and tears the cache down with the last. Callers must have freed their objects
// first: if any remain, a warning is printed and the record stays, since live slabs still point to
// it.
void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    {
        // the CPU-hotplug lock comes before slab_caches_lock
        cpus_read_lock();
        guard<mutex> g(&slab_caches_lock);
        if (--s->users > 0) {
            g.unlock();
            cpus_read_unlock();
            return;
        }
        if (__kmem_cache_shutdown(s)) {
            g.unlock();
            cpus_read_unlock();
            WARN(1, "%s %s: Slab cache still has objects when called from %pS", __func__, s->name,
                 (void *)_RET_IP_);
            return;
        }
        list_del(&s->cache_link);
        g.unlock();
        cpus_read_unlock();
    }
    // Slabs of such a cache are freed from RCU callbacks that still refer to the record, so wait
    // for the pending ones before releasing it.
    if (s->flags & SLAB_DESTROY_BY_RCU)
        rcu_barrier();
    if (slab_state >= FULL) {
        // the directory's last reference frees the record
        sysfs_slab_unlink(s);
        sysfs_slab_release(s);
        return;
    }
    kmem_cache_release(s);
}

// The name is picked up first and released separately, as __kmem_cache_release does not free it.
void kmem_cache_release(kmem_cache *s)
{
    const char *name = s->name;
    __kmem_cache_release(s);
    kfree_const(name);
    kmem_cache_free(kmem_cache_cache, s);
}

// ---- kmalloc size classes ------------------------------------------------------------

#define KNAMES(sz, tag) {{"kmalloc-" tag, "kmalloc-cg-" tag, "kmalloc-rcl-" tag, "dma-kmalloc-" tag}, sz}
// Classes 1 and 2 are the odd sizes 96 and 192; from class 3 on, class n holds 2^n bytes, which
// lets kmalloc_slab compute the index.
const kmalloc_class_name kmalloc_class_names[22] = {
    KNAMES(0, "0"),          KNAMES(96, "96"),         KNAMES(192, "192"),       KNAMES(8, "8"),
    KNAMES(16, "16"),        KNAMES(32, "32"),         KNAMES(64, "64"),         KNAMES(128, "128"),
    KNAMES(256, "256"),      KNAMES(512, "512"),       KNAMES(1024, "1k"),       KNAMES(2048, "2k"),
    KNAMES(4096, "4k"),      KNAMES(8192, "8k"),       KNAMES(16384, "16k"),     KNAMES(32768, "32k"),
    KNAMES(65536, "64k"),    KNAMES(131072, "128k"),   KNAMES(262144, "256k"),   KNAMES(524288, "512k"),
    KNAMES(1048576, "1M"),   KNAMES(2097152, "2M"),
};

// Maps (size - 1) / 8 to a class for sizes up to 192. These initial values assume classes from 8
// bytes up; setup_kmalloc_cache_index_table replaces them all.
static u8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

void setup_kmalloc_cache_index_table(void)
{
    // Sizes up to 128 go to class 7 and 136 to 192 go to class 8, because the smaller classes are
    // not created. A slot of 256 thus serves a request for 192.
    for (unsigned int i = 8; i <= 192; i += 8) {
        unsigned int idx = (i - 1) / 8;
        kmalloc_size_index[idx] = i <= 128 ? KMALLOC_MIN_INDEX : KMALLOC_MIN_INDEX + 1;
    }
}

static inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
    // The first match wins, so a request that is both DMA and reclaimable is served from the DMA
    // caches.
    if (flags & __GFP_DMA)
        return KMALLOC_DMA;
    if (flags & __GFP_RECLAIMABLE)
        return KMALLOC_RECLAIM;
    if (flags & __GFP_ACCOUNT)
        return KMALLOC_CGROUP;
    return KMALLOC_NORMAL;
}

// Size 100 reads table entry 12 and gets the 128-byte class; size 300 gives fls(299) = 9, the
// 512-byte class. Size 0 yields ZERO_SIZE_PTR, which callers must not use as a cache.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    unsigned int index;
    if (size <= 192) {
        if (!size)
            return (kmem_cache *)ZERO_SIZE_PTR;
        index = kmalloc_size_index[(size - 1) / 8];
    } else {
        if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
            return nullptr;
        index = (unsigned int)fls_long(size - 1);
    }
    return kmalloc_caches[kmalloc_type(flags)][index];
}

static kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags)
{
    kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT);
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    // The whole object is the usercopy window, since kmalloc memory may be copied in full.
    create_boot_cache(s, name, size, flags | SLAB_KMALLOC_CACHE, 0, size);
    list_add(&s->cache_link, &slab_caches);
    s->users = 1;
    return s;
}

void create_kmalloc_caches(slab_flags_t flags)
{
    static const slab_flags_t kind_flags[NR_KMALLOC_TYPES] = {0, SLAB_MEMCG_ACCOUNT, SLAB_RECLAIM_ACCOUNT,
                                                              SLAB_CACHE_DMA};
    for (int type = 0; type < NR_KMALLOC_TYPES; type++) {
        for (int i = KMALLOC_MIN_INDEX; i <= KMALLOC_MAX_INDEX; i++) {
            if (kmalloc_caches[type][i])
                continue;
            kmem_cache *s = create_kmalloc_cache(kmalloc_class_names[i].name[type], kmalloc_class_names[i].size,
                                                 flags | kind_flags[type]);
            if (type == KMALLOC_NORMAL)
                s->users = -1;
            kmalloc_caches[type][i] = s;
        }
    }
    // From here on kmalloc works, and caches created later build their random order at once.
    slab_state = UP;
}

// Serves requests beyond the largest class directly from the page allocator. Such blocks have no
// slab descriptor, and kfree recognises them by the missing slab mark.
static void *__kmalloc_large_node(size_t size, gfp_t flags, int node)
{
    if (unlikely(flags & SLAB_KMALLOC_GFP_BAD))
        flags = kmalloc_fix_flags(flags);
    unsigned int order = order_of(size);
    // The compound head records the order, which is how free_large_kmalloc learns the size without
    // being told.
    flags |= __GFP_COMP;
    page *pg = node == NUMA_NO_NODE ? alloc_pages(flags, order) : __alloc_pages(flags, order, node, nullptr);
    if (!pg)
        return nullptr;
    // Counted in bytes of the whole block; free_large_kmalloc subtracts the same amount.
    mod_node_page_state(page_pgdat(pg), NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
    return page_address(pg);
}
void *kmalloc_large(size_t size, gfp_t flags) { return __kmalloc_large_node(size, flags, NUMA_NO_NODE); }
void *kmalloc_large_node(size_t size, gfp_t flags, int node) { return __kmalloc_large_node(size, flags, node); }

void free_large_kmalloc(page *pg, void *object)
{
    unsigned int order = compound_order(pg);
    // WARN_ON_ONCE answers true every time: the pointer goes out once too
    if (WARN_ON_ONCE(order == 0))
        pr_warn_once("object pointer: 0x%p\n", object);
    mod_node_page_state(page_pgdat(pg), NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
    __free_pages(pg, order);
}

static void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
        return __kmalloc_large_node(size, flags, node);
    kmem_cache *s = kmalloc_slab(size, flags);
    // Both results go straight to the caller: null for failure and ZERO_SIZE_PTR for a request of
    // 0 bytes.
    if (unlikely(ZERO_OR_NULL_PTR(s)))
        return s;
    return __kmem_cache_alloc_node(s, flags, node, size, caller);
}
void *__kmalloc(size_t size, gfp_t flags) { return __do_kmalloc_node(size, flags, NUMA_NO_NODE, _RET_IP_); }
void *__kmalloc_node(size_t size, gfp_t flags, int node) { return __do_kmalloc_node(size, flags, node, _RET_IP_); }
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
    return __do_kmalloc_node(size, flags, node, caller);
}
void *kmalloc_trace(kmem_cache *s, gfp_t flags, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, NUMA_NO_NODE, size, _RET_IP_);
}
void *kmalloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, node, size, _RET_IP_);
}

void kfree(const void *object)
{
    if (unlikely(ZERO_OR_NULL_PTR(object)))
        return;
    // The object may start in a tail page of its block, while the slab mark and the owner live in
    // the head page.
    page *pg = compound_head(virt_to_page(object));
    if (unlikely(!slab_test(pg))) {
        free_large_kmalloc(pg, (void *)object);
        return;
    }
    __kmem_cache_free(page_slab(pg)->owner_cache, (void *)object, _RET_IP_);
}

// Tells how many bytes from the object's start may be used, which can exceed the request: 100
// bytes from a plain 128-byte class report 128. Returns 0 for ZERO_SIZE_PTR and for large blocks
// that look inconsistent.
size_t __ksize(const void *object)
{
    if (unlikely(object == ZERO_SIZE_PTR))
        return 0;
    page *pg = compound_head(virt_to_page(object));
    if (unlikely(!slab_test(pg))) {
        size_t size = PAGE_SIZE << compound_order(pg);
        if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE))
            return 0;
        if (WARN_ON(object != page_address(pg)))
            return 0;
        return size;
    }
    kmem_cache *s = page_slab(pg)->owner_cache;
    // Bytes past object_size carry patterns here, and using them would be reported as corruption.
    if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
        return s->object_size;
    // Owner records or an outside free pointer begin at meta_offset, so usable space ends there.
    if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
        return s->meta_offset;
    return s->slot_size;
}
size_t ksize(const void *p) { return ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p); }

size_t kmalloc_size_roundup(size_t size)
{
    if (!size)
        return 0;
    // Keep the overflow marker as it is, so that a failed size computation still fails when it is
    // allocated.
    if (size == SIZE_MAX)
        return SIZE_MAX;
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return PAGE_SIZE << order_of(size);
    kmem_cache *c = kmalloc_slab(size, GFP_KERNEL);
    return ZERO_OR_NULL_PTR(c) ? 0 : c->object_size;
}

void kfree_sensitive(const void *p)
{
    if (!ZERO_OR_NULL_PTR(p)) {
        // The requested length is not known here, so the full usable size is cleared.
        size_t ks = __ksize(p);
        if (ks)
            memset((void *)p, 0, ks);
    }
    kfree(p);
}

// Resizes in place when the block is big enough, otherwise moves the contents. If the new
// allocation fails, null is returned and the old block remains valid and owned by the caller.
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (ks >= new_size) {
        if (init_on_alloc || (flags & __GFP_ZERO))
            memset((char *)p + new_size, 0, ks - new_size);
        return (void *)p;
    }
    void *ret = __kmalloc_node_track_caller(new_size, flags, NUMA_NO_NODE, _RET_IP_);
    if (ret && p) {
        // ks is smaller than new_size on this path, so copying all usable old bytes fits. For
        // ZERO_SIZE_PTR it is 0 and nothing is read.
        memcpy(ret, p, ks);
        if (ret != p)
            kfree(p);
    }
    return ret;
}

void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }

// ---- start-up ------------------------------------------------------------------------

void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
                       unsigned int useroffset, unsigned int usersize)
{
    s->name = name;
    s->slot_size = s->object_size = size;
    unsigned int align = 128;
    // Power-of-two sizes are aligned to themselves, so a 4096-byte object starts on a 4096-byte
    // boundary; other sizes get at least 128.
    if (is_power_of_2(size))
        align = max(align, size);
    s->align = calculate_alignment(flags, align, size);
    s->usercopy_offset = useroffset;
    s->usersize = usersize;
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->users = -1;
}

// Moves a boot record into an object of "kmem_cache" and points its slabs at
// the copy.
static kmem_cache *bootstrap(kmem_cache *static_cache)
{
    kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT);
    BUG_ON(!s);
    // The copy takes over the pointers to the per-CPU and node records, so both records briefly
    // describe the same slabs. The boot record must not be used afterwards.
    memcpy(s, static_cache, kmem_cache_cache->object_size);
    int cpu;
    for_each_possible_cpu(cpu) {
        kmem_cache_percpu *c = per_cpu_ptr(s->cpu_state, cpu);
        // Slabs held by a CPU are on no node list, and the loop below would miss them. Flushing
        // first moves them where their owner can be changed.
        if (c->current_slab || c->partial_slabs)
            flush_cpu_state(s, cpu);
    }
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        slab *sl;
        list_for_each_entry(sl, &n->partial_list, node_link) sl->owner_cache = s;
        list_for_each_entry(sl, &n->full_list, node_link) sl->owner_cache = s;
    }
    list_add(&s->cache_link, &slab_caches);
    return s;
}

void kmem_cache_init(void)
{
    // The first two records are static because no cache exists yet to allocate them from;
    // bootstrap replaces them later.
    static kmem_cache boot_kmem_cache, boot_kmem_cache_node;
    // corruption reports are useless with hashed addresses
    if (slub_debug_enabled)
        no_hash_pointers_enable(nullptr);
    kmem_cache_node_cache = &boot_kmem_cache_node;
    kmem_cache_cache = &boot_kmem_cache;
    memset(&boot_kmem_cache, 0, sizeof(boot_kmem_cache));
    memset(&boot_kmem_cache_node, 0, sizeof(boot_kmem_cache_node));
    int nid;
    // Must be filled before the first cache is created, as init_kmem_cache_nodes makes records
    // just for the nodes in this mask.
    for_each_node_with_memory(nid) slab_node_mask.bits |= 1UL << nid;
    // owner records of the boot caches need the stack store from the start
    if (slub_debug & SLAB_STORE_USER)
        stack_depot_init();
    create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node), SLAB_HWCACHE_ALIGN, 0,
                      0);
    BUG_ON(kmem_cache_node_cache->object_size < sizeof(kmem_cache_node));
    // FIXME: the memory-hotplug notifier is registered once memory hotplug exists
    slab_state = PARTIAL;
    // The record is sized to end with its nodes array. Its node records already come from
    // "kmem_cache_node", which PARTIAL has opened for use.
    create_boot_cache(kmem_cache_cache, "kmem_cache",
                      (unsigned int)(__builtin_offsetof(kmem_cache, nodes) + MAX_NUMNODES * sizeof(void *)),
                      SLAB_HWCACHE_ALIGN, 0, 0);
    // kmem_cache moves first, so the second call allocates its copy through the permanent record.
    kmem_cache_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);
    setup_kmalloc_cache_index_table();
    create_kmalloc_caches(0);
    mutex_lock(&slab_caches_lock);
    kmem_cache *s;
    // The caches made so far skipped their random order for want of kmalloc; they get it now.
    list_for_each_entry(s, &slab_caches, cache_link) init_cache_random_seq(s);
    mutex_unlock(&slab_caches_lock);
    // a CPU that goes away leaves its slabs to the others
    if (cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead) < 0)
        pr_warn("SLUB: cannot register the CPU hot-plug callback\n");
    printk(KERN_INFO "SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", cache_line_size(),
           slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids, (unsigned int)nr_node_ids);
}

// Once workqueues run, other CPUs' slab state is flushed on those CPUs.
void kmem_cache_init_late(void)
{
    // WQ_MEM_RECLAIM guarantees a rescuer thread, so flushes can proceed even when memory is too
    // short to start new workers.
    slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
    WARN_ON(!slub_flushwq);
}
