#pragma once
// Internals of the per-CPU allocator shared by its map code, its front end,
// its first-chunk set-up and its memory back end.
//
// Locking: pcpu_lock (a spinlock taken with interrupts disabled) protects
// every chunk's maps, hints and counters, the slot lists and the global page
// counts; it is never held across page allocation, mapping or a TLB flush.
// pcpu_alloc_mutex serialises sleeping allocations, chunk creation,
// population and the balance work, and is taken outside pcpu_lock.
#ifndef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt
#endif
#include <ovrel/percpu.h>
#include <ovrel/bitmap.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/spinlock.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/workqueue.h>

#include <ovrel/vmalloc.h>

// One map bit per 4 bytes of a unit; one hint block per 4 KB page.
#define PCPU_BITMAP_BLOCK_SIZE PAGE_SIZE
#define PCPU_BITMAP_BLOCK_BITS ((int)(PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT))
#define PCPU_BITS_PER_PAGE ((int)(PAGE_SIZE >> PCPU_MIN_ALLOC_SHIFT))
// Empty populated pages kept for atomic allocations.
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
// Chunks in slots below this that fail a request sink to slot 0.
#define PCPU_SLOT_FAIL_THRESHOLD 3

// Free-space hints of one block or of a whole chunk, all in map bits.
struct pcpu_block_md {
    int scan_hint;         // a free region before contig_hint_start (0: none)
    int scan_hint_start;
    int contig_hint;       // the largest free region
    int contig_hint_start;
    int left_free;         // free bits from the start
    int right_free;        // free bits up to the end
    int first_free;        // no free bit lies before this
    int nr_bits;
};

struct obj_cgroup;

// One chunk: the same layout in every CPU's unit.
struct pcpu_chunk {
    list_head list;  // in its slot list
    int free_bytes;  // per unit
    pcpu_block_md chunk_md;
    void *base_addr; // unit of cpu at base_addr + pcpu_unit_offsets[cpu]
    unsigned long *alloc_map;  // set: in use or hidden
    unsigned long *bound_map;  // start of each allocation and the bit after it
    pcpu_block_md *md_blocks;  // one per page
    void *data;                // the chunk's vm_struct array; none for the first chunk
    bool immutable;            // never populated or depopulated
    bool isolated;             // out of the slots while being reclaimed
    int start_offset;          // bytes hidden before and after the usable region
    int end_offset;
    obj_cgroup **obj_cgroups;  // owner of each allocation, by map bit
    int nr_pages;
    int nr_populated;
    int nr_empty_pop_pages;    // populated pages without any allocation
    unsigned long populated[]; // one bit per page
};

extern spinlock pcpu_lock;
extern mutex pcpu_alloc_mutex;
extern list_head *pcpu_chunk_lists __pt_guarded_by(pcpu_lock);
extern int pcpu_nr_slots;
extern int pcpu_sidelined_slot;
extern int pcpu_free_slot;
extern int pcpu_to_depopulate_slot;
extern int pcpu_nr_empty_pop_pages __guarded_by(pcpu_lock);
extern unsigned long pcpu_nr_populated __guarded_by(pcpu_lock);
extern size_t pcpu_chunk_struct_size;
extern pcpu_chunk *pcpu_first_chunk;
extern pcpu_chunk *pcpu_reserved_chunk;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
extern work_struct pcpu_balance_work;

extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const unsigned int *pcpu_unit_map;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;

static inline int pcpu_chunk_map_bits(const pcpu_chunk *chunk)
{
    return chunk->nr_pages * PCPU_BITS_PER_PAGE;
}
static inline int pcpu_nr_pages_to_map_bits(int pages) { return pages * PCPU_BITS_PER_PAGE; }
// Address of page page_idx of cpu's unit in the chunk.
static inline unsigned long pcpu_chunk_addr(pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
           ((unsigned long)page_idx << PAGE_SHIFT);
}

// Chunk maps and hints; all with pcpu_lock held except pcpu_mem_zalloc/free.
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const pcpu_chunk *chunk);
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot);
void pcpu_isolate_chunk(pcpu_chunk *chunk) __requires(pcpu_lock);
void pcpu_reintegrate_chunk(pcpu_chunk *chunk) __requires(pcpu_lock);
void pcpu_update_empty_pages(pcpu_chunk *chunk, int nr) __requires(pcpu_lock);
void pcpu_init_md_blocks(pcpu_chunk *chunk);
void pcpu_block_update(pcpu_block_md *block, int start, int end);
void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index);
void pcpu_chunk_refresh_hint(pcpu_chunk *chunk, bool full_scan);
void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int bit_off, int bits) __requires(pcpu_lock);
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start) __requires(pcpu_lock);
int pcpu_free_area(pcpu_chunk *chunk, int off) __requires(pcpu_lock);
void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end) __requires(pcpu_lock);
void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end) __requires(pcpu_lock);
pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size);
pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp);
void pcpu_free_chunk(pcpu_chunk *chunk);

// Memory back end of chunks after the first.
pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(pcpu_chunk *chunk);
int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_post_unmap_tlb_flush(pcpu_chunk *chunk, int page_start, int page_end);
page *pcpu_addr_to_page(void *addr);
void pcpu_set_page_chunk(page *pg, pcpu_chunk *chunk);
pcpu_chunk *pcpu_get_page_chunk(page *pg);

// Balancing (the function of pcpu_balance_work) and its scheduling.
void pcpu_balance_free(bool empty_only) __requires(pcpu_lock);
void pcpu_balance_workfn(work_struct *work);
void pcpu_schedule_balance_work(void);
int percpu_enable_async(void);

// The start of the static per-CPU section: dynamic per-CPU pointers are
// offsets from it, as static per-CPU variables are.
#ifndef PCPU_STATIC_START
extern "C" char __per_cpu_start[], __per_cpu_end[];
#define PCPU_STATIC_START __per_cpu_start
#define PCPU_STATIC_END __per_cpu_end
#endif
