// Stack depot: distinct call stacks stored once in 16 KB slabs that are
// never freed, found again by a 32-bit handle.
//
// Locking: pool_lock (taken with interrupts disabled) guards the slab
// table, cur_slab, cur_offset and insertions into buckets. Lookups take no
// lock: a record is complete before its bucket head is published with a
// release store, and records never change afterwards. The page for the
// next slab is allocated before pool_lock is taken.
#include <ovrel/stackdepot.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jhash.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/stacktrace.h>
#include <ovrel/string.h>

#define DEPOT_HANDLE_BITS 32
#define DEPOT_VALID_BITS 1
#define DEPOT_OFFSET_BITS 10
#define DEPOT_POOL_INDEX_BITS 16
#define DEPOT_STACK_ALIGN 4 // records start at multiples of 16 bytes
#define DEPOT_POOL_ORDER 2
#define DEPOT_POOL_SIZE (1UL << (PAGE_SHIFT + DEPOT_POOL_ORDER))
#define DEPOT_MAX_POOLS 8192

#define DEPOT_VALID_BIT (1U << (DEPOT_POOL_INDEX_BITS + DEPOT_OFFSET_BITS))
#define DEPOT_EXTRA_SHIFT (DEPOT_POOL_INDEX_BITS + DEPOT_OFFSET_BITS + DEPOT_VALID_BITS)
#define DEPOT_STACK_PART_MASK (DEPOT_VALID_BIT | (DEPOT_VALID_BIT - 1))

static_assert(DEPOT_EXTRA_SHIFT + STACK_DEPOT_EXTRA_BITS == DEPOT_HANDLE_BITS, "handle layout");
static_assert(DEPOT_POOL_SIZE >> DEPOT_STACK_ALIGN == 1U << DEPOT_OFFSET_BITS, "offset field");

#define STACK_HASH_TABLE_SCALE 14
#define STACK_HASH_ORDER_MIN 12
#define STACK_HASH_ORDER_MAX 20
#define STACK_HASH_SEED 0x9747b28cU

// The caller's allocation flags that may be passed on to the page
// allocator: its atomic/sleeping behaviour, not its zone.
#define DEPOT_GFP_KEEP 0xee0U

struct stack_record {
    stack_record *next; // next record in the same bucket
    u32 hash;
    u32 size;
    u32 handle; // extra bits 0
    unsigned long entries[];
};
static_assert(sizeof(stack_record) == 24, "record header");

static bool stack_depot_disabled;
static bool stack_depot_early_init_requested;
static bool stack_depot_early_init_passed;

static stack_record **stack_table;
static unsigned int stack_hash_mask;

static void *stack_slabs[DEPOT_MAX_POOLS]; // protected by pool_lock
static int cur_slab;                       // protected by pool_lock
static size_t cur_offset;                  // protected by pool_lock
static int next_slab_ready;                // acquire/release
static DEFINE_SPINLOCK(pool_lock);
static DEFINE_MUTEX(stack_depot_init_mutex);

int is_stack_depot_disabled(char *str)
{
    int ret = kstrtobool(str, &stack_depot_disabled);
    if (!ret && stack_depot_disabled) {
        pr_info("Stack Depot is disabled\n");
        stack_table = nullptr;
    }
    return 0;
}
early_param("stack_depot_disable", is_stack_depot_disabled);

void __init stack_depot_want_early_init(void)
{
    WARN_ON_ONCE(stack_depot_early_init_passed);
    stack_depot_early_init_requested = true;
}

int __init stack_depot_early_init(void)
{
    static bool called;

    if (WARN_ON_ONCE(called))
        return 0;
    called = true;
    stack_depot_early_init_passed = true;

    if (!stack_depot_early_init_requested || stack_depot_disabled)
        return 0;

    stack_table = (stack_record **)alloc_large_system_hash(
        "stackdepot", sizeof(stack_record *), 0, STACK_HASH_TABLE_SCALE, HASH_EARLY | HASH_ZERO, nullptr,
        &stack_hash_mask, 1UL << STACK_HASH_ORDER_MIN, 1UL << STACK_HASH_ORDER_MAX);
    if (!stack_table) {
        pr_err("Stack Depot hash table allocation failed, disabling\n");
        stack_depot_disabled = true;
        return -ENOMEM;
    }
    return 0;
}

int stack_depot_init(void)
{
    int ret = 0;

    mutex_lock(&stack_depot_init_mutex);
    if (!stack_depot_disabled && !stack_table) {
        unsigned long entries = roundup_pow_of_two(nr_free_buffer_pages());
        entries >>= STACK_HASH_TABLE_SCALE - PAGE_SHIFT;
        if (entries < 1UL << STACK_HASH_ORDER_MIN)
            entries = 1UL << STACK_HASH_ORDER_MIN;
        if (entries > 1UL << STACK_HASH_ORDER_MAX)
            entries = 1UL << STACK_HASH_ORDER_MAX;

        pr_info("Stack Depot allocating hash table of %lu entries with kvcalloc\n", entries);
        stack_table = (stack_record **)kvzalloc(entries * sizeof(stack_record *), GFP_KERNEL);
        if (!stack_table) {
            pr_err("Stack Depot hash table allocation failed, disabling\n");
            stack_depot_disabled = true;
            ret = -ENOMEM;
        } else {
            stack_hash_mask = (unsigned int)(entries - 1);
        }
    }
    mutex_unlock(&stack_depot_init_mutex);
    return ret;
}

// Offers the spare slab (pool_lock held): it becomes the current slab if
// that is missing, else the next one (which is then marked ready). Consumes
// the spare if it was installed.
static void init_stack_slab(void **prealloc)
{
    if (!*prealloc)
        return;
    if (smp_load_acquire(&next_slab_ready))
        return;
    if (!stack_slabs[cur_slab]) {
        stack_slabs[cur_slab] = *prealloc;
        *prealloc = nullptr;
        return;
    }
    // The last slab has no successor; the flag still stops further spares.
    if (cur_slab + 1 < DEPOT_MAX_POOLS) {
        stack_slabs[cur_slab + 1] = *prealloc;
        *prealloc = nullptr;
    }
    smp_store_release(&next_slab_ready, 1);
}

// Places a new record (pool_lock held); NULL when no slab is available.
static stack_record *depot_alloc_stack(unsigned long *entries, unsigned int size, u32 hash, void **prealloc)
{
    size_t required = ALIGN(sizeof(stack_record) + size * sizeof(unsigned long), 1UL << DEPOT_STACK_ALIGN);

    if (unlikely(cur_offset + required > DEPOT_POOL_SIZE)) {
        if (unlikely(cur_slab + 1 >= DEPOT_MAX_POOLS)) {
            WARN_ONCE(1, "Stack depot reached limit capacity");
            return nullptr;
        }
        cur_slab++;
        cur_offset = 0;
        if (cur_slab + 1 < DEPOT_MAX_POOLS)
            smp_store_release(&next_slab_ready, 0);
    }
    init_stack_slab(prealloc);
    if (!stack_slabs[cur_slab])
        return nullptr;

    stack_record *stack = (stack_record *)((char *)stack_slabs[cur_slab] + cur_offset);
    stack->hash = hash;
    stack->size = size;
    stack->handle = (u32)cur_slab | (u32)(cur_offset >> DEPOT_STACK_ALIGN) << DEPOT_POOL_INDEX_BITS |
                    DEPOT_VALID_BIT;
    stack->next = nullptr;
    memcpy(stack->entries, entries, size * sizeof(unsigned long));
    cur_offset += required;
    return stack;
}

static u32 hash_stack(const unsigned long *entries, unsigned int size)
{
    return jhash2((const u32 *)entries, size * sizeof(unsigned long) / sizeof(u32), STACK_HASH_SEED);
}

static stack_record *find_stack(stack_record *bucket, const unsigned long *entries, unsigned int size, u32 hash)
{
    for (stack_record *found = bucket; found; found = found->next) {
        if (found->hash == hash && found->size == size &&
            !memcmp(entries, found->entries, size * sizeof(unsigned long)))
            return found;
    }
    return nullptr;
}

static inline depot_stack_handle_t with_extra_bits(u32 handle, unsigned int extra_bits)
{
    return handle | (u32)extra_bits << DEPOT_EXTRA_SHIFT;
}

depot_stack_handle_t __stack_depot_save(unsigned long *entries, unsigned int nr_entries,
                                        unsigned int extra_bits, gfp_t alloc_flags, bool can_alloc)
{
    stack_record *found = nullptr, **bucket;
    void *prealloc = nullptr;
    unsigned long flags;
    u32 hash;

    // Below an interrupt entry lies whatever the interrupt happened to
    // stop; keeping it would make every such stack distinct.
    nr_entries = filter_irq_stacks(entries, nr_entries);

    if (unlikely(nr_entries == 0) || stack_depot_disabled || !READ_ONCE(stack_table))
        goto exit;

    hash = hash_stack(entries, nr_entries);
    bucket = &stack_table[hash & stack_hash_mask];

    found = find_stack(smp_load_acquire(bucket), entries, nr_entries, hash);
    if (found)
        goto exit;

    if (unlikely(can_alloc && !smp_load_acquire(&next_slab_ready))) {
        gfp_t gfp = (gfp_t)((alloc_flags & DEPOT_GFP_KEEP) | __GFP_NOWARN);
        prealloc = (void *)__get_free_pages(gfp, DEPOT_POOL_ORDER);
    }

    spin_lock_irqsave(&pool_lock, flags);
    found = find_stack(*bucket, entries, nr_entries, hash);
    if (!found) {
        stack_record *new_stack = depot_alloc_stack(entries, nr_entries, hash, &prealloc);
        if (new_stack) {
            new_stack->next = *bucket;
            smp_store_release(bucket, new_stack);
            found = new_stack;
        }
    } else if (prealloc) {
        // Someone stored the stack meanwhile; keep the page as the next slab.
        init_stack_slab(&prealloc);
        WARN_ON(prealloc && !smp_load_acquire(&next_slab_ready));
    }
    spin_unlock_irqrestore(&pool_lock, flags);

    if (prealloc)
        free_pages((unsigned long)prealloc, DEPOT_POOL_ORDER);
exit:
    return with_extra_bits(found ? found->handle : 0, extra_bits);
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags)
{
    return __stack_depot_save(entries, nr_entries, 0, alloc_flags, true);
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
    *entries = nullptr;
    // Only extra bits: the save that produced it stored nothing.
    if (!(handle & DEPOT_STACK_PART_MASK))
        return 0;

    unsigned int slab_index = handle & ((1U << DEPOT_POOL_INDEX_BITS) - 1);
    size_t offset = (size_t)((handle >> DEPOT_POOL_INDEX_BITS) & ((1U << DEPOT_OFFSET_BITS) - 1))
                    << DEPOT_STACK_ALIGN;
    int max_slab = READ_ONCE(cur_slab);

    if (slab_index > (unsigned int)max_slab) {
        WARN(1, "slab index %d out of bounds (%d) for stack id %08x\n", slab_index, max_slab, handle);
        return 0;
    }
    void *slab = READ_ONCE(stack_slabs[slab_index]);
    if (!slab)
        return 0;
    stack_record *stack = (stack_record *)((char *)slab + offset);
    *entries = stack->entries;
    return stack->size;
}

void stack_depot_print(depot_stack_handle_t handle)
{
    unsigned long *entries;
    unsigned int nr_entries = stack_depot_fetch(handle, &entries);
    if (nr_entries > 0)
        stack_trace_print(entries, nr_entries, 0);
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
    unsigned long *entries;
    unsigned int nr_entries = stack_depot_fetch(handle, &entries);
    return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
    return handle >> DEPOT_EXTRA_SHIFT;
}
