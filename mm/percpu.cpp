// Dynamic per-CPU allocation.
//
// One allocation reserves the same offset in every CPU's unit of a chunk;
// the per-CPU pointer handed out is that offset expressed relative to the
// static per-CPU section, so that adding a CPU's __per_cpu_offset gives the
// CPU's copy, exactly as for static per-CPU variables. The first chunk holds
// the static section, the reserved region for modules and the first dynamic
// region; later chunks live in the vmalloc space and are populated page by
// page on demand. A balance work item keeps a few empty populated pages for
// atomic allocations, frees surplus empty chunks and gives back the pages
// of chunks that became sparse.
//
// Locking: see percpu-internal.h.
#include "percpu-internal.h"
#include "internal.h"
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>
#include <ovrel/sched.h>
#include <ovrel/init.h>
#include <ovrel/log2.h>
#include <asm/memory.h>

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const unsigned int *pcpu_unit_map;              // cpu -> unit
const unsigned long *pcpu_unit_offsets; // cpu -> unit offset
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
size_t pcpu_chunk_struct_size;
void *pcpu_base_addr;

pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
work_struct pcpu_balance_work = {ATOMIC_INIT(0), LIST_HEAD_INIT(pcpu_balance_work.entry),
                                 pcpu_balance_workfn};

// Per-CPU pointer <-> address in the unit layout at pcpu_base_addr (the
// first chunk's base).
static inline void *__addr_to_pcpu_ptr(void *addr)
{
    return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
                    (unsigned long)PCPU_STATIC_START);
}
static inline void *__pcpu_ptr_to_addr(void *ptr)
{
    return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr -
                    (unsigned long)PCPU_STATIC_START);
}

// The allocation scope of the running task narrows what may be done to get
// memory.
static gfp_t pcpu_gfp_context(gfp_t gfp)
{
    task_struct *tsk = current;
    if (!tsk)
        return gfp;
    unsigned int pflags = READ_ONCE(tsk->flags);
    if (pflags & PF_MEMALLOC_NOIO)
        gfp &= ~(__GFP_IO | __GFP_FS);
    else if (pflags & PF_MEMALLOC_NOFS)
        gfp &= ~__GFP_FS;
    if (pflags & PF_MEMALLOC_PIN)
        gfp &= ~__GFP_MOVABLE;
    return gfp;
}

static unsigned int pcpu_memalloc_noio_save(void)
{
    task_struct *tsk = current;
    if (!tsk)
        return 0;
    unsigned int old = tsk->flags & PF_MEMALLOC_NOIO;
    tsk->flags |= PF_MEMALLOC_NOIO;
    return old;
}

static void pcpu_memalloc_noio_restore(unsigned int old)
{
    task_struct *tsk = current;
    if (tsk)
        tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOIO) | old;
}

void pcpu_schedule_balance_work(void)
{
    if (pcpu_async_enabled)
        queue_work(system_unbound_wq, &pcpu_balance_work);
}

// The chunk that serves addr (an address in the unit layout at
// pcpu_base_addr, not yet moved to any CPU's unit).
static pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    unsigned long a = (unsigned long)addr;
    pcpu_chunk *fc = pcpu_first_chunk;
    if (a >= (unsigned long)fc->base_addr + fc->start_offset &&
        a < (unsigned long)fc->base_addr + fc->nr_pages * PAGE_SIZE - fc->end_offset)
        return fc;
    pcpu_chunk *rc = pcpu_reserved_chunk;
    if (rc && a >= (unsigned long)rc->base_addr + rc->start_offset &&
        a < (unsigned long)rc->base_addr + rc->nr_pages * PAGE_SIZE - rc->end_offset)
        return rc;
    // a later chunk: its pages point back at it
    a += pcpu_unit_offsets[raw_smp_processor_id()];
    return pcpu_get_page_chunk(pcpu_addr_to_page((void *)a));
}

// Failure reports left before they are no longer printed.
static int pcpu_warn_limit = 10;

static void pcpu_warn_failure(size_t size, size_t align, bool is_atomic, const char *err)
{
    if (pcpu_warn_limit <= 0)
        return;
    pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
    dump_stack();
    if (!--pcpu_warn_limit)
        pr_info("limit reached, disable warning\n");
}

// pcpu_alloc_mutex is held only for requests that may sleep, a condition the
// lock analysis cannot follow through the function.
static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) __no_thread_safety_analysis
{
    gfp = pcpu_gfp_context(gfp);
    // what the back end may be asked for
    gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    bool do_warn = !(gfp & __GFP_NOWARN);
    const char *err;
    pcpu_chunk *chunk, *next;
    unsigned long flags;
    int slot, off, cpu;

    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
    int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
    size_t bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

    if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align)) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }

    // FIXME: charging memory cgroups comes with them; no task can be
    // killed while it waits, so the mutex is taken plainly.
    if (!is_atomic)
        mutex_lock(&pcpu_alloc_mutex);

    spin_lock_irqsave(&pcpu_lock, flags);

    // the reserved chunk serves reserved requests only, and only them
    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
        if (off < 0) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        off = pcpu_alloc_area(chunk, bits, bit_align, off);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }

restart:
    // search through the normal chunks, from the slot of this size up
    for (slot = pcpu_size_to_slot((int)size); slot <= pcpu_free_slot; slot++) {
        list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
            off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
            if (off < 0) {
                // chunks that keep failing small requests sink to slot 0
                if (slot < PCPU_SLOT_FAIL_THRESHOLD)
                    list_move(&chunk->list, &pcpu_chunk_lists[0]);
                continue;
            }
            off = pcpu_alloc_area(chunk, bits, bit_align, off);
            if (off >= 0) {
                pcpu_reintegrate_chunk(chunk);
                goto area_found;
            }
        }
    }

    spin_unlock_irqrestore(&pcpu_lock, flags);

    if (is_atomic) {
        err = "atomic alloc failed, no space left";
        goto fail;
    }

    // no space left: a new chunk, unless an entirely free one is waiting
    if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
        chunk = pcpu_create_chunk(pcpu_gfp);
        if (!chunk) {
            err = "failed to allocate new chunk";
            goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_chunk_relocate(chunk, -1);
    } else {
        spin_lock_irqsave(&pcpu_lock, flags);
    }
    goto restart;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);

    // populate the pages under the area if not yet done
    if (!is_atomic) {
        int page_end = (int)(PFN_UP(off + size));
        int rs = off / (int)PAGE_SIZE;
        while (true) {
            rs = (int)find_next_zero_bit(chunk->populated, page_end, rs);
            if (rs >= page_end)
                break;
            int re = (int)find_next_bit(chunk->populated, page_end, rs);
            WARN_ON(chunk->immutable);
            int ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
            spin_lock_irqsave(&pcpu_lock, flags);
            if (ret) {
                pcpu_free_area(chunk, off);
                err = "failed to populate";
                goto fail_unlock;
            }
            pcpu_chunk_populated(chunk, rs, re);
            spin_unlock_irqrestore(&pcpu_lock, flags);
            rs = re;
        }
        mutex_unlock(&pcpu_alloc_mutex);
    }

    if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
        pcpu_schedule_balance_work();

    // clear the area in every unit
    for_each_possible_cpu(cpu)
        memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + off), 0, size);

    return __addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
    if (!is_atomic && do_warn)
        pcpu_warn_failure(size, align, is_atomic, err);
    if (is_atomic) {
        // make sure the balance work refills the populated pages
        pcpu_atomic_alloc_failed = true;
        pcpu_schedule_balance_work();
    } else {
        mutex_unlock(&pcpu_alloc_mutex);
    }
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    void *addr = __pcpu_ptr_to_addr(ptr);
    unsigned long flags;
    bool need_balance = false;

    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    int off = (int)((char *)addr - (char *)chunk->base_addr);
    pcpu_free_area(chunk, off);

    if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
        // entirely free: one spare is enough, the balance work frees the rest
        pcpu_chunk *pos;
        list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list)
            if (pos != chunk) {
                need_balance = true;
                break;
            }
    } else if (chunk != pcpu_first_chunk && chunk != pcpu_reserved_chunk &&
               ((chunk->isolated && chunk->nr_empty_pop_pages) ||
                (pcpu_nr_empty_pop_pages > (PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages) &&
                 chunk->nr_empty_pop_pages >= chunk->nr_pages / 4))) {
        // many empty pages here while the system has spare ones: reclaim
        pcpu_isolate_chunk(chunk);
        need_balance = true;
    }

    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (need_balance)
        pcpu_schedule_balance_work();
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
    // each unit starts with its CPU's copy of the static section
    unsigned long static_size = PCPU_STATIC_END - PCPU_STATIC_START;
    unsigned long base = (unsigned long)pcpu_base_addr;
    int cpu;
    for_each_possible_cpu(cpu) {
        unsigned long start = base + pcpu_unit_offsets[cpu];
        if (addr >= start && addr < start + static_size) {
            if (can_addr)
                *can_addr = base + pcpu_unit_offsets[0] + (addr - start);
            return true;
        }
    }
    return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    void *base = pcpu_base_addr;
    void *first_low = (char *)base + pcpu_unit_offsets[pcpu_low_unit_cpu];
    void *first_high = (char *)base + pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
    bool in_first_chunk = false;

    if (addr >= first_low && addr < first_high) {
        int cpu;
        for_each_possible_cpu(cpu) {
            void *start = (char *)base + pcpu_unit_offsets[cpu];
            if (addr >= start && addr < (char *)start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }
    if (in_first_chunk) {
        // the embedded first chunk is linear memory; the page variant maps it
#ifndef VMOVREL_HOST
        if (__is_lm_address(addr))
#endif
            return virt_to_phys(addr);
    }
    return page_to_phys(pcpu_addr_to_page(addr)) + ((unsigned long)addr & ~PAGE_MASK);
}

// A figure for reports, read without the lock: a stale value is harmless.
unsigned long pcpu_nr_pages(void) __no_thread_safety_analysis
{
    return pcpu_nr_populated * pcpu_nr_units;
}

// --- balancing ---------------------------------------------------------------------

// Frees the entirely free chunks but the first of the free slot; with
// empty_only, chunks that still hold empty populated pages stay. Called and
// returns with pcpu_lock held (interrupts off); drops it while freeing.
void pcpu_balance_free(bool empty_only)
{
    LIST_HEAD(to_free);
    list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
    pcpu_chunk *chunk, *next;

    list_for_each_entry_safe(chunk, next, free_head, list) {
        WARN_ON(chunk->immutable);
        // spare the first one
        if (chunk == list_first_entry(free_head, pcpu_chunk, list))
            continue;
        if (!empty_only || chunk->nr_empty_pop_pages == 0)
            list_move(&chunk->list, &to_free);
    }
    if (list_empty(&to_free))
        return;

    spin_unlock_irq(&pcpu_lock);
    list_for_each_entry_safe(chunk, next, &to_free, list) {
        int rs = 0;
        while (true) {
            rs = (int)find_next_bit(chunk->populated, chunk->nr_pages, rs);
            if (rs >= chunk->nr_pages)
                break;
            int re = (int)find_next_zero_bit(chunk->populated, chunk->nr_pages, rs);
            pcpu_depopulate_chunk(chunk, rs, re);
            spin_lock_irq(&pcpu_lock);
            pcpu_chunk_depopulated(chunk, rs, re);
            spin_unlock_irq(&pcpu_lock);
            rs = re;
        }
        pcpu_destroy_chunk(chunk);
        __cond_resched();
    }
    spin_lock_irq(&pcpu_lock);
}

// Gives back the empty populated pages of isolated chunks, from each chunk's
// end towards its start, while the system keeps enough spare ones; then the
// chunk goes back to the slots or, still holding allocations without spare
// pages, to the sidelined slot. Called with pcpu_lock held.
static void pcpu_reclaim_populated(void) __requires(pcpu_lock)
{
    pcpu_chunk *chunk;
    pcpu_block_md *block;
    int freed_page_start, freed_page_end;
    int i, end;
    bool reintegrate;

    while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot], pcpu_chunk,
                                             list))) {
        WARN_ON(chunk->immutable);
        freed_page_start = chunk->nr_pages;
        freed_page_end = 0;
        reintegrate = false;
        // a run of empty populated pages is [i, end]; end -1 means none open
        for (i = chunk->nr_pages - 1, end = -1; i >= 0; i--) {
            if (chunk->nr_empty_pop_pages == 0)
                break;
            // keep enough spare pages for atomic allocations
            if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
                reintegrate = true;
                break;
            }
            block = chunk->md_blocks + i;
            if (block->contig_hint == PCPU_BITMAP_BLOCK_BITS && test_bit(i, chunk->populated)) {
                if (end == -1)
                    end = i;
                if (i > 0)
                    continue;
                i--;
            }
            if (end == -1)
                continue;
            // depopulate the run (i, end]
            spin_unlock_irq(&pcpu_lock);
            pcpu_depopulate_chunk(chunk, i + 1, end + 1);
            __cond_resched();
            spin_lock_irq(&pcpu_lock);
            pcpu_chunk_depopulated(chunk, i + 1, end + 1);
            freed_page_start = min(freed_page_start, i + 1);
            freed_page_end = max(freed_page_end, end + 1);
            end = -1;
        }

        // one TLB flush for everything freed in this chunk
        if (freed_page_start < freed_page_end) {
            spin_unlock_irq(&pcpu_lock);
            pcpu_post_unmap_tlb_flush(chunk, freed_page_start, freed_page_end);
            __cond_resched();
            spin_lock_irq(&pcpu_lock);
        }

        if (reintegrate || chunk->free_bytes == pcpu_unit_size)
            pcpu_reintegrate_chunk(chunk);
        else
            list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
    }
}

// Populates pages until PCPU_EMPTY_POP_PAGES_HIGH empty ones exist (or 4
// more after an atomic failure), from the fullest chunks first; creates a
// chunk when none has unpopulated pages left. Called with pcpu_lock held.
static void pcpu_balance_populated(void) __requires(pcpu_lock)
{
    const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
    pcpu_chunk *chunk;
    int slot, nr_to_pop, ret;

retry_pop:
    if (pcpu_atomic_alloc_failed) {
        nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
        pcpu_atomic_alloc_failed = false;
    } else {
        nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
                          PCPU_EMPTY_POP_PAGES_HIGH);
    }

    for (slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot; slot++) {
        int nr_unpop = 0, rs, re;
        if (!nr_to_pop)
            break;
        list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
            nr_unpop = chunk->nr_pages - chunk->nr_populated;
            if (nr_unpop)
                break;
        }
        if (!nr_unpop)
            continue;

        // the chunk's unpopulated runs, up to nr_to_pop pages
        rs = 0;
        while (true) {
            rs = (int)find_next_zero_bit(chunk->populated, chunk->nr_pages, rs);
            if (rs >= chunk->nr_pages)
                break;
            re = (int)find_next_bit(chunk->populated, chunk->nr_pages, rs);
            int nr = min(re - rs, nr_to_pop);
            spin_unlock_irq(&pcpu_lock);
            ret = pcpu_populate_chunk(chunk, rs, rs + nr, gfp);
            __cond_resched();
            spin_lock_irq(&pcpu_lock);
            if (!ret) {
                nr_to_pop -= nr;
                pcpu_chunk_populated(chunk, rs, rs + nr);
            } else {
                nr_to_pop = 0;
            }
            if (!nr_to_pop)
                break;
            rs = re;
        }
    }

    if (nr_to_pop) {
        // ran out of room: a new chunk and try again
        spin_unlock_irq(&pcpu_lock);
        chunk = pcpu_create_chunk(gfp);
        __cond_resched();
        spin_lock_irq(&pcpu_lock);
        if (chunk) {
            pcpu_chunk_relocate(chunk, -1);
            goto retry_pop;
        }
    }
}

void pcpu_balance_workfn(work_struct *work)
{
    // pages allocated here must not wait for I/O that may itself need
    // per-CPU memory
    unsigned int noio = pcpu_memalloc_noio_save();
    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irq(&pcpu_lock);

    pcpu_balance_free(false);
    pcpu_reclaim_populated();
    pcpu_balance_populated();
    pcpu_balance_free(true);

    spin_unlock_irq(&pcpu_lock);
    mutex_unlock(&pcpu_alloc_mutex);
    pcpu_memalloc_noio_restore(noio);
}

// Before the workqueues run, balance requests are dropped.
int percpu_enable_async(void)
{
    pcpu_async_enabled = true;
    return 0;
}
#ifndef VMOVREL_HOST
subsys_initcall(percpu_enable_async);
#endif
