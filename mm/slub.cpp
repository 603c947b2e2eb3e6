// The slab allocator: object caches carved from page blocks, with a private
// slab per CPU, per-CPU and per-node partial lists, and kmalloc on top.
#include "slab.h"
#include <ovrel/workqueue.h>
#include <ovrel/cpu.h>
#include <ovrel/guard.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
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
#include <asm/cache.h>

// Allocation is open to callers once this reaches UP; slab_is_available below tests for that state
// or a later one.
enum slab_state slab_state;
DEFINE_MUTEX(slab_caches_lock);
LIST_HEAD(slab_caches);
kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
unsigned int slub_min_order;
// Orders are powers of two in pages, so an order of 3 stands for 8 contiguous pages.
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;
// Nodes a caller may name in an allocation. ___slab_alloc turns a request for a node outside this
// mask into a request for any node.
nodemask_t slab_node_mask;

bool slab_is_available(void) { return slab_state >= UP; }

// ---- free pointers --------------------------------------------------------------

void *get_freepointer(const kmem_cache *s, void *object)
{
    unsigned long where = (unsigned long)object + s->freeptr_offset;
    return freeptr_code(s, *(void **)where, where);
}

// Caches with a debug flag bypass the per-CPU paths: the slow allocation path and __slab_free both
// branch on this and work on the node lists instead.
static inline bool slab_debug(const kmem_cache *s) { return s->flags & SLAB_DEBUG_FLAGS; }
static inline kmem_cache_node *get_node(kmem_cache *s, int node) { return s->nodes[node]; }
static inline int this_node(void) { return cpu_to_node(smp_processor_id()); }

// ---- the (free_head, counters) pair ---------------------------------------------
// Caches with SLAB_LOCKLESS_PAIR replace both words with one paired
// compare-and-exchange; the others (their checks must see a slab that does
// not change under them) compare and store both under the slab's bit lock
// with interrupts off.

static inline void slab_lock(slab *sl)
{
    while (test_and_set_bit_lock(PG_locked, &sl->flags))
        slab_relax();
}
static inline void slab_unlock(slab *sl) { clear_bit_unlock(PG_locked, &sl->flags); }

// Replaces the free list head and the counters as one step, if both still hold the values the
// caller read. False means another CPU or an interrupt changed the slab first; nothing was stored,
// and the caller has to read the pair again and recompute its new values before another try.
static bool slab_update_freelist(const kmem_cache *s, slab *sl, void *free_old, unsigned long counters_old,
                                 void *free_new, unsigned long counters_new)
{
    bool ok;
    if (s->flags & SLAB_LOCKLESS_PAIR) {
        ok = cmpxchg_pair(&sl->free_head, (unsigned long)free_old, counters_old, (unsigned long)free_new,
                          counters_new, __ATOMIC_ACQ_REL);
    } else {
        unsigned long flags;
        ok = false;
        local_irq_save(flags);
        slab_lock(sl);
        if (sl->free_head == free_old && sl->counters == counters_old) {
            sl->free_head = free_new;
            sl->counters = counters_new;
            ok = true;
        }
        slab_unlock(sl);
        local_irq_restore(flags);
    }
    if (!ok)
        slab_relax();
    return ok;
}

// Reads the pair for a following exchange. The two loads need not be one
// snapshot: a torn pair simply fails the exchange.
static inline void slab_read_pair(slab *sl, void **free_head, unsigned long *counters)
{
    *free_head = READ_ONCE(sl->free_head);
    *counters = READ_ONCE(sl->counters);
}

// ---- node lists -------------------------------------------------------------------

static void add_partial(kmem_cache_node *n, slab *sl, bool tail) __requires(n->lists_lock)
{
    n->nr_partial_slabs++;
    if (tail)
        list_add_tail(&sl->node_link, &n->partial_list);
    else
        list_add(&sl->node_link, &n->partial_list);
}
void remove_partial(kmem_cache_node *n, slab *sl) __requires(n->lists_lock)
{
    list_del(&sl->node_link);
    n->nr_partial_slabs--;
}
static void inc_slabs_node(kmem_cache *s, int node, int objects)
{
    kmem_cache_node *n = get_node(s, node);
    // A node without a record is skipped here, so its slabs go uncounted.
    if (n) {
        atomic_long_inc(&n->slab_count);
        atomic_long_add(objects, &n->total_objects);
    }
}
static void dec_slabs_node(kmem_cache *s, int node, int objects)
{
    kmem_cache_node *n = get_node(s, node);
    atomic_long_dec(&n->slab_count);
    atomic_long_sub(objects, &n->total_objects);
}

void init_kmem_cache_node(kmem_cache_node *n)
{
    spin_lock_init(&n->lists_lock);
    n->nr_partial_slabs = 0;
    INIT_LIST_HEAD(&n->partial_list);
    atomic_long_set(&n->slab_count, 0);
    atomic_long_set(&n->total_objects, 0);
    INIT_LIST_HEAD(&n->full_list);
}

// ---- new slabs and their release ----------------------------------------------------

gfp_t kmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid = flags & SLAB_KMALLOC_GFP_BAD;
    gfp_t fixed = flags & ~SLAB_KMALLOC_GFP_BAD;
    printk(KERN_WARNING "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
           (unsigned int)invalid, &invalid, (unsigned int)fixed, &fixed);
    dump_stack();
    return fixed;
}

static page *alloc_slab_page(gfp_t flags, int node, unsigned int oo)
{
    unsigned int order = oo_order(oo);
    if (node == NUMA_NO_NODE)
        return alloc_pages(flags, order);
    return __alloc_pages(flags, order, node, nullptr);
}

// Adds or removes the slab's whole size in bytes from the node's statistics. With 4096-byte pages
// an order 3 slab counts 32768 bytes; the size is made signed before the multiplication so that a
// sign of -1 subtracts it.
static void account_slab(kmem_cache *s, page *pg, unsigned int order, long sign)
{
    mod_node_page_state(page_pgdat(pg),
                        (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
                        sign * (long)(PAGE_SIZE << order));
}

static void setup_object(kmem_cache *s, void *object)
{
    if (unlikely(slub_debug_enabled))
        setup_object_debug(s, object);
    if (s->ctor)
        s->ctor(object);
}

// Builds a slab whose objects are all set up and linked into one free list, with no object in use
// and no owning CPU. The caller still has to count it with inc_slabs_node and either take it over
// or put it on a list. Returns null when even the smallest layout cannot be had.
slab *new_slab(kmem_cache *s, gfp_t flags, int node)
{
    if (unlikely(flags & SLAB_KMALLOC_GFP_BAD))
        flags = kmalloc_fix_flags(flags);
    // A constructor's initial state and a request for zeroed memory exclude each other: the
    // zeroing would wipe what the constructor wrote.
    WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
    flags &= SLAB_GFP_KEEP;
    flags &= gfp_allowed_mask;
    flags |= s->slab_gfp;

    unsigned int oo = s->slab_layout;
    // The preferred layout is just an opportunity: this try fails quietly and without hard
    // retries. When a smaller layout exists to fall back on, it does not reclaim memory either.
    // The second try, with min_layout, uses the caller's full flags.
    gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if ((first & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min_layout))
        first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
    page *pg = alloc_slab_page(first, node, oo);
    if (!pg) {
        oo = s->min_layout;
        pg = alloc_slab_page(flags, node, oo);
        if (!pg)
            return nullptr;
    }
    unsigned int order = oo_order(oo);
    slab *sl = page_slab(pg);
    __set_bit(PG_slab, &sl->flags);
    // The counters word overlays in_use, slot_count and cpu_owned, so it has to be cleared before
    // slot_count is stored; the other order would erase the count.
    sl->counters = 0;
    sl->slot_count = oo_objects(oo);
    sl->owner_cache = s;
    sl->obj_cgroups = 0;
    account_slab(s, pg, order, 1);

    char *start = (char *)page_address(pg);
    // The fill comes before any object is set up, because it covers the whole block, including the
    // padding between and after the slots.
    if (unlikely(slub_debug_enabled) && (s->flags & SLAB_POISON))
        memset(start, POISON_INUSE, PAGE_SIZE << order);
    start += s->left_redzone;

    unsigned int count = sl->slot_count;
    // Links the objects in a precomputed shuffled order, entered at a random position. The table
    // is made for the preferred layout, so a smaller slab skips offsets past its end: with 32
    // table entries, 8 slots and 128-byte slots, offsets from 1024 up are passed over until 8
    // objects are linked.
    if (count >= 2 && s->shuffle_offsets) {
        unsigned int per_slab = oo_objects(s->slab_layout);
        unsigned int pos = (u32)(get_random_u64() % (per_slab));
        unsigned long limit = (unsigned long)count * s->slot_size;
        void *prev = nullptr;
        for (unsigned int taken = 0; taken < count;) {
            unsigned int off = s->shuffle_offsets[pos];
            if (++pos == per_slab)
                pos = 0;
            if (off >= limit)
                continue;
            void *obj = start + off;
            setup_object(s, obj);
            if (prev)
                set_freepointer(s, prev, obj);
            else
                sl->free_head = obj;
            prev = obj;
            taken++;
        }
        set_freepointer(s, prev, nullptr);
    } else {
        sl->free_head = start;
        for (unsigned int i = 0; i < count; i++) {
            void *obj = start + (unsigned long)i * s->slot_size;
            // Setup precedes the link, since a constructor or debug fill may write over the place
            // where the link is stored.
            setup_object(s, obj);
            set_freepointer(s, obj, i + 1 < count ? (char *)obj + s->slot_size : nullptr);
        }
    }
    return sl;
}

static void __free_slab(kmem_cache *s, slab *sl)
{
    page *pg = slab_page(sl);
    // The order is read back from the page block and not from the cache, because the slab may have
    // been built with the smaller fallback layout.
    unsigned int order = compound_order(pg);
    if (s->flags & SLAB_SANITY_CHECKS) {
        // every slot of a slab on its way out must be a clean free object
        slab_pad_check(s, sl);
        char *p = (char *)slab_address(sl) + ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
        for (unsigned int i = 0; i < sl->slot_count; i++)
            check_object(s, sl, p + (unsigned long)i * s->slot_size, SLUB_RED_INACTIVE);
    }
    __clear_bit(PG_active, &sl->flags);
    __clear_bit(PG_slab, &sl->flags);
    sl->owner_cache = nullptr;
    sl->free_head = nullptr;
    sl->counters = 0;
    INIT_LIST_HEAD(&sl->node_link);
    sl->node_link.next = sl->node_link.prev = nullptr;
    sl->obj_cgroups = 0;
    account_slab(s, pg, order, -1);
    __free_pages(pg, order);
}

static void rcu_free_slab(rcu_head *h)
{
    slab *sl = container_of(h, slab, rcu);
    // The owner is still recorded at this point, since __free_slab is what clears it; the callback
    // has no other way to find the cache.
    __free_slab(sl->owner_cache, sl);
}

void discard_slab(kmem_cache *s, slab *sl)
{
    // The counts are lowered first, while the slab's node and slot count can still be read; after
    // the release the pages may belong to someone else.
    dec_slabs_node(s, slab_nid(sl), sl->slot_count);
    // RCU readers may still look at objects of the slab: its memory stays a
    // slab of this cache until they are done
    if (s->flags & SLAB_DESTROY_BY_RCU)
        call_rcu(&sl->rcu, rcu_free_slab);
    else
        __free_slab(s, sl);
}

// ---- unfreezing and deactivation ------------------------------------------------------

// The node lock held from one slab to the next changes with each slab's node,
// which the lock analysis cannot follow.
static void __unfreeze_partials(kmem_cache *s, slab *partial) __no_thread_safety_analysis
{
    kmem_cache_node *n = nullptr, *n2;
    slab *discard = nullptr;
    unsigned long flags = 0;
    while (partial) {
        slab *sl = partial;
        // The successor is read before the slab is released from CPU ownership, because
        // next_partial is reused for the discard chain.
        partial = sl->next_partial;
        n2 = get_node(s, slab_nid(sl));
        if (n != n2) {
            if (n)
                spin_unlock_irqrestore(&n->lists_lock, flags);
            n = n2;
            spin_lock_irqsave(&n->lists_lock, flags);
        }
        slab nw;
        void *old_free;
        unsigned long old;
        do {
            slab_read_pair(sl, &old_free, &old);
            // nw is a scratch record: loading the old counters word and then changing one field
            // edits a copy, and the exchange publishes the whole word at once.
            nw.counters = old;
            nw.cpu_owned = 0;
        } while (!slab_update_freelist(s, sl, old_free, old, old_free, nw.counters));
        if (unlikely(!nw.in_use && n->nr_partial_slabs >= s->min_partial)) {
            sl->next_partial = discard;
            discard = sl;
        } else {
            add_partial(n, sl, true);
        }
    }
    if (n)
        spin_unlock_irqrestore(&n->lists_lock, flags);
    while (discard) {
        slab *sl = discard;
        discard = discard->next_partial;
        discard_slab(s, sl);
    }
}

// Pushes a slab on this CPU's partial chain. The chain's length is kept in its first slab, which
// counts itself. With a limit of 6 and a chain of 6, a draining push sends all six to their nodes
// and starts a new chain of length 1. Callers holding a node's lists_lock must pass a drain of 0,
// because draining takes that same lock.
static void put_cpu_partial(kmem_cache *s, slab *sl, int drain)
{
    slab *to_drain = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    kmem_cache_percpu *c = this_cpu_ptr(s->cpu_state);
    slab *old = c->partial_slabs;
    int len = 1;
    if (old) {
        if (drain && old->chain_length >= (int)s->cpu_partial_slab_limit) {
            to_drain = old;
            old = nullptr;
        } else {
            len = old->chain_length + 1;
        }
    }
    sl->chain_length = len;
    sl->next_partial = old;
    c->partial_slabs = sl;
    local_irq_restore(flags);
    // The old chain is already detached here, so it can be handed to the nodes with interrupts
    // enabled again.
    if (to_drain)
        __unfreeze_partials(s, to_drain);
}

// Whether the node lock is held across the retry loop depends on the mode
// chosen at run time, which the lock analysis cannot follow.
void deactivate_slab(kmem_cache *s, slab *sl, void *freelist) __no_thread_safety_analysis
{
    // A slab that other CPUs have freed into goes to the tail, any other to the head, where it is
    // found sooner.
    enum { TAIL_PARTIAL, HEAD_PARTIAL } pos = sl->free_head ? TAIL_PARTIAL : HEAD_PARTIAL;
    kmem_cache_node *n = get_node(s, slab_nid(sl));
    int count = 0;
    void *last = nullptr;
    for (void *p = freelist; p; p = get_freepointer(s, p)) {
        last = p;
        count++;
    }
    enum { M_FREE, M_PARTIAL, M_FULL, M_FULL_NOLIST } mode;
    unsigned long flags = 0;
    slab nw;
    void *old_free, *new_free;
    unsigned long old;
    for (;;) {
        slab_read_pair(sl, &old_free, &old);
        nw.counters = old;
        // Objects on a CPU's private list count as in use, so they are subtracted now. With 32
        // slots, 5 objects left on the private list and 3 freed by other CPUs, in_use goes from 29
        // to 24.
        nw.in_use -= count;
        nw.cpu_owned = 0;
        if (last) {
            // The join is made again on each try, since a concurrent free may have changed the
            // head that the private list has to lead into.
            set_freepointer(s, last, old_free);
            new_free = freelist;
        } else {
            new_free = old_free;
        }
        if (!nw.in_use && n->nr_partial_slabs >= s->min_partial) {
            mode = M_FREE;
        } else if (new_free) {
            mode = M_PARTIAL;
            // The node lock is taken before the exchange. Once the slab is no longer CPU-owned, a
            // free that empties it may want to unlink it, and that free must then wait until the
            // slab is really on the list.
            spin_lock_irqsave(&n->lists_lock, flags);
        } else if (s->flags & SLAB_STORE_USER) {
            mode = M_FULL;
            spin_lock_irqsave(&n->lists_lock, flags);
        } else {
            mode = M_FULL_NOLIST;
        }
        if (slab_update_freelist(s, sl, old_free, old, new_free, nw.counters))
            break;
        if (mode == M_PARTIAL || mode == M_FULL)
            spin_unlock_irqrestore(&n->lists_lock, flags);
    }
    if (mode == M_PARTIAL) {
        add_partial(n, sl, pos == TAIL_PARTIAL);
        spin_unlock_irqrestore(&n->lists_lock, flags);
    } else if (mode == M_FULL) {
        list_add_tail(&sl->node_link, &n->full_list);
        spin_unlock_irqrestore(&n->lists_lock, flags);
    } else if (mode == M_FREE) {
        discard_slab(s, sl);
    }
}

// Empties one CPU's state of a cache; the CPU must not be running in it.
void flush_cpu_state(kmem_cache *s, int cpu)
{
    unsigned long flags;
    kmem_cache_percpu *c = per_cpu_ptr(s->cpu_state, cpu);
    local_irq_save(flags);
    slab *sl = c->current_slab;
    void *freelist = c->free_objects;
    c->current_slab = nullptr;
    c->free_objects = nullptr;
    c->transaction_id++;
    local_irq_restore(flags);
    if (sl)
        deactivate_slab(s, sl, freelist);
    local_irq_save(flags);
    slab *partial = c->partial_slabs;
    c->partial_slabs = nullptr;
    local_irq_restore(flags);
    if (partial)
        __unfreeze_partials(s, partial);
}

// A CPU's state of a cache is emptied on that CPU, by a work item bound to
// it: its lockless paths may be running there. One record per CPU, used
// only under slub_flush_lock.
struct slub_flush_work {
    work_struct work;
    kmem_cache *s;
    int cpu;
    bool skip;
};
static DEFINE_PER_CPU(slub_flush_work, slub_flush);
static DEFINE_MUTEX(slub_flush_lock);
// "slub_flushwq", created once workqueues run (kmem_cache_init_late).
workqueue_struct *slub_flushwq;

static void flush_cpu_slab(work_struct *w)
{
    slub_flush_work *sfw = container_of(w, slub_flush_work, work);
    WARN_ONCE(sfw->cpu != (int)smp_processor_id(), "slub flush for CPU%d runs on CPU%d\n", sfw->cpu,
              (int)smp_processor_id());
    flush_cpu_state(sfw->s, smp_processor_id());
}

// An unlocked look at another CPU's record, used to spare idle CPUs a work item. The answer may be
// out of date by the time it is used.
static bool has_cpu_state(kmem_cache *s, int cpu)
{
    kmem_cache_percpu *c = per_cpu_ptr(s->cpu_state, cpu);
    return READ_ONCE(c->current_slab) || READ_ONCE(c->partial_slabs);
}

// The caller holds the CPU-hotplug read lock, so the online set stays.
void flush_all_cpus_locked(kmem_cache *s)
{
    int cpu;
    if (!slub_flushwq) {
        // start-up before workqueues: the boot CPU is the only one running
        for_each_online_cpu(cpu) {
            if (has_cpu_state(s, cpu))
                flush_cpu_state(s, cpu);
        }
        return;
    }
    // Held across both passes, because the per-CPU records are shared by all flushes and must not
    // be set up anew while a work item still uses them. Queueing everything before waiting lets
    // the CPUs flush at the same time.
    guard<mutex> g(&slub_flush_lock);
    for_each_online_cpu(cpu) {
        slub_flush_work *sfw = &per_cpu(slub_flush, cpu);
        if (!has_cpu_state(s, cpu)) {
            sfw->skip = true;
            continue;
        }
        INIT_WORK(&sfw->work, flush_cpu_slab);
        sfw->skip = false;
        sfw->s = s;
        sfw->cpu = cpu;
        (void)queue_work_on(cpu, slub_flushwq, &sfw->work); // idle record: always queued
    }
    for_each_online_cpu(cpu) {
        slub_flush_work *sfw = &per_cpu(slub_flush, cpu);
        if (!sfw->skip)
            (void)flush_work(&sfw->work); // waits for it; the answer says whether it had to
    }
}

void flush_all_cpus(kmem_cache *s)
{
    cpus_read_lock();
    flush_all_cpus_locked(s);
    cpus_read_unlock();
}

// Empties the records of a CPU that has gone offline. Another CPU may do this directly because
// nothing runs on the dead one any more; the mutex keeps the list of caches stable during the
// walk.
int slub_cpu_dead(unsigned int cpu)
{
    kmem_cache *s;
    mutex_lock(&slab_caches_lock);
    list_for_each_entry(s, &slab_caches, cache_link)
        flush_cpu_state(s, (int)cpu);
    mutex_unlock(&slab_caches_lock);
    return 0;
}

// ---- allocation -------------------------------------------------------------------------

// One checked object of a debug cache from a partial slab (lists_lock held).
static void *alloc_single_from_partial(kmem_cache *s, kmem_cache_node *n, slab *sl, unsigned int orig_size)
    __requires(n->lists_lock)
{
    void *object = sl->free_head;
    if (!object)
        return nullptr;
    sl->free_head = get_freepointer(s, object);
    sl->in_use++;
    if (!alloc_debug_processing(s, sl, object, orig_size)) {
        // isolated, and now marked full: the free of an object it handed
        // out earlier takes it off "the full list", which must be harmless
        remove_partial(n, sl);
        INIT_LIST_HEAD(&sl->node_link);
        return nullptr;
    }
    // A slab with its last object handed out leaves the partial list. It is kept on the full list
    // just for caches that record their users; otherwise no list holds it until an object comes
    // back.
    if (sl->in_use == sl->slot_count) {
        remove_partial(n, sl);
        if (s->flags & SLAB_STORE_USER)
            list_add(&sl->node_link, &n->full_list);
    }
    return object;
}

// The first object of a debug cache's new slab, checked; the slab then goes
// on its node's lists.
static void *alloc_single_from_new_slab(kmem_cache *s, slab *sl, unsigned int orig_size)
{
    int nid = slab_nid(sl);
    kmem_cache_node *n = get_node(s, nid);
    unsigned long flags;
    void *object = sl->free_head;
    sl->free_head = get_freepointer(s, object);
    sl->in_use = 1;
    if (!alloc_debug_processing(s, sl, object, orig_size))
        return nullptr;
    spin_lock_irqsave(&n->lists_lock, flags);
    // A slab with a single slot is full after this first object and so never passes through the
    // partial list.
    if (sl->in_use == sl->slot_count) {
        if (s->flags & SLAB_STORE_USER)
            list_add(&sl->node_link, &n->full_list);
    } else {
        add_partial(n, sl, false);
    }
    inc_slabs_node(s, nid, sl->slot_count);
    spin_unlock_irqrestore(&n->lists_lock, flags);
    return object;
}

// Takes over the first usable partial slab of a node and returns its whole free list, with the
// slab in ret_slab. Further slabs go on the CPU's partial chain to save later trips to the lock.
// Debug caches get one checked object instead and leave ret_slab untouched, so they may pass null.
static void *get_partial_node(kmem_cache *s, kmem_cache_node *n, slab **ret_slab, unsigned int orig_size)
{
    if (!n || !READ_ONCE(n->nr_partial_slabs))
        return nullptr;
    void *object = nullptr;
    unsigned int pushed = 0;
    unsigned long flags;
    slab *sl, *tmp;
    spin_lock_irqsave(&n->lists_lock, flags);
    list_for_each_entry_safe(sl, tmp, &n->partial_list, node_link) {
        if (slab_debug(s)) {
            object = alloc_single_from_partial(s, n, sl, orig_size);
            if (object)
                break;
            continue;
        }
        void *free_old;
        unsigned long old;
        slab_read_pair(sl, &free_old, &old);
        slab nw;
        nw.counters = old;
        nw.cpu_owned = 1;
        void *free_new = free_old;
        // The slab being returned gives up its entire free list, so all its slots count as in use.
        // The extra slabs keep their list and counts and just change owner.
        if (!object) {
            nw.in_use = nw.slot_count;
            free_new = nullptr;
        }
        if (!slab_update_freelist(s, sl, free_old, old, free_new, nw.counters))
            break;
        remove_partial(n, sl);
        if (WARN_ON_ONCE(!free_old))
            break;
        if (!object) {
            object = free_old;
            *ret_slab = sl;
        } else {
            // No draining here: lists_lock is held, and draining would try to take it again.
            put_cpu_partial(s, sl, 0);
            pushed++;
        }
        // Stocks up to a little over half the chain limit. With a limit of 6 the loop stops after
        // the fourth extra slab, as 4 is the first count above 3.
        if (pushed > s->cpu_partial_slab_limit / 2)
            break;
    }
    spin_unlock_irqrestore(&n->lists_lock, flags);
    return object;
}

// Tries the wanted node, or the local one when none is named. A caller that named a node gets no
// object from elsewhere here; the search of other nodes is for callers without a preference.
static void *get_partial(kmem_cache *s, int node, slab **ret_slab, unsigned int orig_size)
{
    int searchnode = node == NUMA_NO_NODE ? this_node() : node;
    void *object = get_partial_node(s, get_node(s, searchnode), ret_slab, orig_size);
    if (object || node != NUMA_NO_NODE)
        return object;
    // Remote slabs are used for a share of the requests, and with a ratio of 0 for none. With a
    // ratio of 100 the draws 0 to 100 go on to other nodes, which is 101 of 1024.
    if (!s->remote_node_defrag_ratio || (u32)(get_random_u64() % (1024)) > s->remote_node_defrag_ratio)
        return nullptr;
    // other nodes, nearest first, that hold more than min_partial slabs
    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
        kmem_cache_node *n = get_node(s, nid);
        if (nid == searchnode || !n || n->nr_partial_slabs <= s->min_partial)
            continue;
        object = get_partial_node(s, n, ret_slab, orig_size);
        if (object)
            return object;
    }
    return nullptr;
}

// Debug caches have no CPU slabs: every object comes checked from a node's
// partial list or from a new slab.
static void *debug_slab_alloc(kmem_cache *s, gfp_t gfp, int node, unsigned long addr, size_t orig_size)
{
    // A null object from the new slab means that its check failed, not that memory ran out, so the
    // search starts over. The loop ends with a checked object or when no new slab can be had.
    for (;;) {
        void *object = get_partial(s, node, nullptr, (unsigned int)orig_size);
        if (!object) {
            slab *sl = new_slab(s, gfp, node);
            if (unlikely(!sl)) {
                slab_out_of_memory(s, gfp, node);
                return nullptr;
            }
            object = alloc_single_from_new_slab(s, sl, (unsigned int)orig_size);
            if (!object)
                continue;
        }
        if (s->flags & SLAB_STORE_USER)
            set_track(s, object, TRACK_ALLOC, addr, gfp);
        return object;
    }
}

// Kept out of line so that the fast path stays a leaf-like sequence.
static noinline void *___slab_alloc(kmem_cache *s, gfp_t gfp, int node, unsigned long addr, size_t orig_size)
{
    unsigned long flags;
    kmem_cache_percpu *c;
    slab *sl;
    void *freelist;
    if (node != NUMA_NO_NODE && (node < 0 || node >= MAX_NUMNODES || !node_isset(node, slab_node_mask)))
        node = NUMA_NO_NODE;
    if (slab_debug(s))
        return debug_slab_alloc(s, gfp, node, addr, orig_size);
reread:
    // The record is looked up again on each restart, together with the slab, because an interrupt
    // may have replaced the current slab since the last look.
    c = this_cpu_ptr(s->cpu_state);
    sl = READ_ONCE(c->current_slab);
    if (!sl)
        goto new_slab;
redo:
    if (node != NUMA_NO_NODE && slab_nid(sl) != node) {
        // deactivate the CPU slab of the wrong node
        local_irq_save(flags);
        if (sl != c->current_slab) {
            local_irq_restore(flags);
            goto reread;
        }
        freelist = c->free_objects;
        c->current_slab = nullptr;
        c->free_objects = nullptr;
        c->transaction_id++;
        local_irq_restore(flags);
        deactivate_slab(s, sl, freelist);
        goto new_slab;
    }
    local_irq_save(flags);
    if (sl != c->current_slab) {
        local_irq_restore(flags);
        goto reread;
    }
    freelist = c->free_objects;
    if (!freelist) {
        // take what other CPUs freed into the slab meanwhile
        void *free_old;
        unsigned long old;
        slab nw;
        do {
            slab_read_pair(sl, &free_old, &old);
            nw.counters = old;
            // The whole shared free list moves to the CPU, so every slot counts as in use. If
            // there was nothing to take, the same exchange gives up ownership: the slab is full
            // and on no list, and the next free into it finds it unowned and puts it on a partial
            // chain.
            nw.in_use = nw.slot_count;
            nw.cpu_owned = free_old != nullptr;
        } while (!slab_update_freelist(s, sl, free_old, old, nullptr, nw.counters));
        freelist = free_old;
        if (!freelist) {
            c->current_slab = nullptr;
            c->transaction_id++;
            local_irq_restore(flags);
            goto new_slab;
        }
    }
    goto load_freelist_locked;

new_slab:
    if (c->partial_slabs) {
        local_irq_save(flags);
        // An interrupt may have installed a slab since the check above. Overwriting it would lose
        // that slab, so the path starts again with it.
        if (c->current_slab) {
            local_irq_restore(flags);
            goto reread;
        }
        sl = c->partial_slabs;
        if (sl) {
            // The chained slab becomes current without a private list; the jump back then collects
            // its shared free list and also checks its node.
            c->current_slab = sl;
            c->partial_slabs = sl->next_partial;
            local_irq_restore(flags);
            goto redo;
        }
        local_irq_restore(flags);
    }
    sl = nullptr;
    freelist = get_partial(s, node, &sl, (unsigned int)orig_size);
    if (freelist)
        goto install;
    sl = new_slab(s, gfp, node);
    if (unlikely(!sl)) {
        slab_out_of_memory(s, gfp, node);
        return nullptr;
    }
    // Plain stores are enough here, as no other CPU can reach the new slab yet. Its free list is
    // taken whole, in the same state a slab from a node list would have.
    freelist = sl->free_head;
    sl->free_head = nullptr;
    sl->in_use = sl->slot_count;
    sl->cpu_owned = 1;
    inc_slabs_node(s, slab_nid(sl), sl->slot_count);
install:
    // Making the new slab may have slept and moved the task to another CPU, so the record is
    // looked up afresh. A slab found installed there is deactivated first, and the check is
    // repeated since an interrupt may install yet another.
    c = this_cpu_ptr(s->cpu_state);
    local_irq_save(flags);
    if (unlikely(c->current_slab)) {
        slab *other = c->current_slab;
        void *ofree = c->free_objects;
        c->current_slab = nullptr;
        c->free_objects = nullptr;
        c->transaction_id++;
        local_irq_restore(flags);
        deactivate_slab(s, other, ofree);
        goto install;
    }
    c->current_slab = sl;
load_freelist_locked:
    // The first object is handed out and the rest becomes the private list. Interrupts must be off
    // here, because the list and the transaction id are stored separately.
    c->free_objects = get_freepointer(s, freelist);
    c->transaction_id++;
    local_irq_restore(flags);
    return freelist;
}

// Constructed objects are not cleared by default, as that would destroy their prepared state.
// Caches with RCU-delayed slabs or poisoning are cleared just on an explicit __GFP_ZERO, because
// readers or the poison check may still depend on the old contents.
static inline bool slab_want_init_on_alloc(gfp_t flags, kmem_cache *s)
{
    if (init_on_alloc) {
        if (s->ctor)
            return false;
        if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON))
            return flags & __GFP_ZERO;
        return true;
    }
    return flags & __GFP_ZERO;
}

static void *slab_alloc_node(kmem_cache *s, gfp_t gfp, int node, unsigned long addr, size_t orig_size)
{
    // Rescheduling is offered just to callers whose flags allow sleeping.
    if ((gfp & gfp_allowed_mask) & __GFP_DIRECT_RECLAIM)
        __cond_resched();
    void *object;
    // Lockless: this task cannot leave the CPU between reading the record
    // and the exchange (no involuntary kernel preemption), and an interrupt
    // that uses the record meanwhile advances its transaction id, so the
    // exchange fails and the path starts again.
    for (;;) {
        kmem_cache_percpu *c = this_cpu_ptr(s->cpu_state);
        u64 tid = READ_ONCE(c->transaction_id);
        // The id has to be read before the list and the slab. Read the other way round, an
        // interrupt in between could pair an old list with a new id, and the exchange would accept
        // it.
        barrier();
        object = READ_ONCE(c->free_objects);
        slab *sl = READ_ONCE(c->current_slab);
        if (unlikely(!object || !sl || (node != NUMA_NO_NODE && slab_nid(sl) != node))) {
            object = ___slab_alloc(s, gfp, node, addr, orig_size);
            break;
        }
        // may read a link an interrupt has just rewritten: the exchange
        // then fails on the changed id
        void *next = get_freepointer(s, object);
        // Comparing the object alone would not do. Say the list is A, B with id 7, and an
        // interrupt allocates both and frees A: the head is A again, but its link no longer leads
        // to B. The id is now 10, so the exchange fails instead of putting B back on the list.
        // Relaxed order suffices because the record belongs to this CPU.
        if (likely(cmpxchg_pair(&c->free_objects, (unsigned long)object, tid, (unsigned long)next, tid + 1,
                                __ATOMIC_RELAXED))) {
            if (next)
                __builtin_prefetch((char *)next + s->freeptr_offset, 1);
            break;
        }
    }
    // no encoded link stays in handed-out memory (a link outside the
    // object is not handed out, and checks of debug caches still read it)
    if (object && slab_want_init_on_free(s) && !freeptr_outside_object(s))
        *(void **)((char *)object + s->freeptr_offset) = nullptr;
    if (object && slab_want_init_on_alloc(gfp, s))
        memset(object, 0, s->object_size);
    return object;
}

void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node, size_t orig_size, unsigned long caller)
{
    return slab_alloc_node(s, gfp, node, caller, orig_size);
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t gfp)
{
    return slab_alloc_node(s, gfp, NUMA_NO_NODE, _RET_IP_, s->object_size);
}
void *kmem_cache_alloc_lru(kmem_cache *s, list_lru *lru, gfp_t gfp)
{
    return slab_alloc_node(s, gfp, NUMA_NO_NODE, _RET_IP_, s->object_size);
}
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node)
{
    return slab_alloc_node(s, gfp, node, _RET_IP_, s->object_size);
}
unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

// All or nothing: a failure at any object frees those already obtained and answers 0, while
// success answers the full size.
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
    size_t i;
    for (i = 0; i < size; i++) {
        p[i] = slab_alloc_node(s, gfp, NUMA_NO_NODE, _RET_IP_, s->object_size);
        if (!p[i]) {
            kmem_cache_free_bulk(s, i, p);
            return 0;
        }
    }
    return (int)i;
}

// ---- freeing -----------------------------------------------------------------------------

// Whether the node lock is held across the retry loop depends on the slab's
// state seen at run time, which the lock analysis cannot follow.
static void __slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt, unsigned long addr)
    __no_thread_safety_analysis
{
    void *prior;
    unsigned long old, flags = 0;
    bool was_frozen;
    slab nw;
    kmem_cache_node *n = nullptr;
    if (slab_debug(s)) {
        free_to_partial_list(s, sl, head, tail, cnt, addr);
        return;
    }
    do {
        // A failed exchange may have left the node lock held. It is dropped before the slab is
        // judged again, as the new state may not need it.
        if (n) {
            spin_unlock_irqrestore(&n->lists_lock, flags);
            n = nullptr;
        }
        slab_read_pair(sl, &prior, &old);
        set_freepointer(s, tail, prior);
        nw.counters = old;
        was_frozen = nw.cpu_owned;
        nw.in_use -= cnt;
        if ((!nw.in_use || !prior) && !was_frozen) {
            if (!prior) {
                // An empty free list on an unowned slab means it was full and on no list that must
                // be updated. With 16 slots and one object freed, in_use drops from 16 to 15 and
                // this CPU becomes the owner.
                nw.cpu_owned = 1;
            } else {
                n = get_node(s, slab_nid(sl));
                spin_lock_irqsave(&n->lists_lock, flags);
            }
        }
    } while (!slab_update_freelist(s, sl, prior, old, head, nw.counters));

    if (!n) {
        // Just the free that changed the slab from unowned to owned may chain it; if it was owned
        // before, its owner already holds it.
        if (!was_frozen && nw.cpu_owned)
            put_cpu_partial(s, sl, 1);
        return;
    }
    // An empty slab stays on the list while the node is below its min_partial reserve, which saves
    // building a new one soon after.
    if (!nw.in_use && n->nr_partial_slabs >= s->min_partial) {
        remove_partial(n, sl);
        spin_unlock_irqrestore(&n->lists_lock, flags);
        discard_slab(s, sl);
        return;
    }
    spin_unlock_irqrestore(&n->lists_lock, flags);
}

// When the slab is current on this CPU, the objects go straight on the private list. The slab's
// counters stay unchanged, because objects on that list still count as in use.
static void do_slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt, unsigned long addr)
{
    void *tail_obj = tail ? tail : head;
    for (;;) {
        kmem_cache_percpu *c = this_cpu_ptr(s->cpu_state);
        u64 tid = READ_ONCE(c->transaction_id);
        barrier();
        if (unlikely(sl != READ_ONCE(c->current_slab)))
            break;
        void *freelist = READ_ONCE(c->free_objects);
        // The link is written before the exchange, and again on every retry, so the published head
        // leads into the list it replaces. Until the exchange succeeds the objects are reachable
        // just through this call.
        set_freepointer(s, tail_obj, freelist);
        if (likely(cmpxchg_pair(&c->free_objects, (unsigned long)freelist, tid, (unsigned long)head, tid + 1,
                                __ATOMIC_RELEASE)))
            return;
    }
    __slab_free(s, sl, head, tail_obj, cnt, addr);
}

// Free hooks: zero on free and re-link the list in reverse order.
static bool slab_free_freelist_hook(kmem_cache *s, void **head, void **tail, int *cnt)
{
    void *object, *next = *head, *old_tail = *tail ? *tail : *head;
    *head = nullptr;
    *tail = nullptr;
    do {
        object = next;
        // The next link is read before the object is wiped or linked anew, since both may
        // overwrite it.
        next = get_freepointer(s, object);
        if (slab_want_init_on_free(s)) {
            memset(object, 0, s->object_size);
            // A slot's address step includes the red zone in front of the next object, which must
            // survive the wipe. With 256-byte slots, a 64-byte left zone and metadata at 128, the
            // end is 192: bytes 128 to 191 are cleared and 192 to 255 are left alone.
            unsigned int end = s->slot_size - ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
            if (end > s->meta_offset)
                memset((char *)object + s->meta_offset, 0, end - s->meta_offset);
        }
        set_freepointer(s, object, *head);
        *head = object;
        if (!*tail)
            *tail = object;
    } while (object != old_tail);
    // A list of one object is reported with a null tail, the same form in which single frees
    // arrive.
    if (*head == *tail)
        *tail = nullptr;
    return *head != nullptr;
}

static void slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt, unsigned long addr)
{
    if (slab_debug(s) && !tail) {
        // A single object is checked before anything is written into it: a
        // double free must not cut the free list it is already on.
        __slab_free(s, sl, head, nullptr, 1, addr);
        return;
    }
    if (slab_free_freelist_hook(s, &head, &tail, &cnt))
        do_slab_free(s, sl, head, tail, cnt, addr);
}

void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller)
{
    // An object may lie in a later page of a larger block; the slab record belongs to the head
    // page, so that is looked up first.
    slab_free(s, page_slab(compound_head(virt_to_page(x))), x, nullptr, 1, caller);
}

// The page decides which cache an object belongs to. A mismatch with the caller's cache is
// reported, and the free then goes on with the real owner; an object outside any slab gives null
// and is not freed.
static kmem_cache *cache_from_obj(kmem_cache *s, void *x)
{
    page *pg = compound_head(virt_to_page(x));
    if (WARN_ONCE(!slab_test(pg), "%s: Object is not a Slab page!\n", __func__))
        return nullptr;
    kmem_cache *owner = page_slab(pg)->owner_cache;
    if (owner != s) {
        WARN(1, "%s: Wrong slab cache. %s but object is from %s\n", __func__, s->name, owner->name);
        print_tracking(owner, x);
    }
    return owner;
}

void kmem_cache_free(kmem_cache *s, void *x)
{
    s = cache_from_obj(s, x);
    if (!s)
        return;
    slab_free(s, page_slab(compound_head(virt_to_page(x))), x, nullptr, 1, _RET_IP_);
}

// A run of objects from one slab, linked so that a single free can return them all. A null sl
// tells the caller that there is nothing left to free for this round.
struct detached_freelist {
    slab *sl;
    void *tail, *freelist;
    int cnt;
    kmem_cache *s;
};

// Takes the last object of the array and gathers others of the same slab behind it. Returns how
// many entries remain at the front of the array, which is reordered and overwritten on the way.
static size_t build_detached_freelist(kmem_cache *s, size_t size, void **p, detached_freelist *df)
{
    int lookahead = 3;
    void *object = p[--size];
    page *pg = compound_head(virt_to_page(object));
    df->sl = nullptr;
    // Without a cache the owner is found per object, and a large kmalloc block, which has no slab,
    // is released right here.
    if (!s) {
        if (!slab_test(pg)) {
            free_large_kmalloc(pg, object);
            return size;
        }
        df->s = page_slab(pg)->owner_cache;
    } else {
        df->s = cache_from_obj(s, object);
        if (!df->s)
            return size;
    }
    df->sl = page_slab(pg);
    set_freepointer(df->s, object, nullptr);
    df->tail = object;
    df->freelist = object;
    df->cnt = 1;
    bool taken = false;
    for (size_t i = size; i-- > 0;) {
        object = p[i];
        if (df->sl == page_slab(compound_head(virt_to_page(object)))) {
            set_freepointer(df->s, object, df->freelist);
            df->freelist = object;
            df->cnt++;
            p[i] = nullptr;
            taken = true;
            continue;
        }
        // The scan gives up at the third object of another slab, which bounds the work on mixed
        // arrays. For A1, B1, A2, A3 it starts with A3, collects A2, passes B1 and collects A1; B1
        // moves to the front and 1 is returned.
        if (!--lookahead)
            break;
    }
    if (!taken)
        return size;
    // keep the objects not consumed contiguous at the low end
    size_t kept = 0;
    for (size_t i = 0; i < size; i++)
        if (p[i])
            p[kept++] = p[i];
    return kept;
}

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
    // Each round removes at least the last entry, so the loop ends even when an object is rejected
    // or was released directly.
    while (size) {
        detached_freelist df;
        size = build_detached_freelist(s, size, p, &df);
        if (!df.sl)
            continue;
        slab_free(df.s, df.sl, df.freelist, df.tail, df.cnt, _RET_IP_);
    }
}
