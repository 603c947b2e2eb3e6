// Per-CPU chunk maps and hints.
//
// A chunk describes the allocations of all its units with one bitmap of
// 4-byte granules; the boundary bitmap marks where each allocation starts
// and the bit after its end. A hint record per 4 KB block and one for the
// whole chunk remember the largest free runs, so that searches skip blocks
// without scanning bits. Chunks sit in slot lists by their largest free run.
//
// Everything here runs with pcpu_lock held, except pcpu_mem_zalloc/free.
#include "percpu-internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bitops.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>

list_head *pcpu_chunk_lists;
int pcpu_nr_slots;
int pcpu_sidelined_slot;
int pcpu_free_slot;
int pcpu_to_depopulate_slot;
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;

static inline int pcpu_block_index(int bit_off) { return bit_off / PCPU_BITMAP_BLOCK_BITS; }
static inline int pcpu_block_off(int bit_off) { return bit_off & (PCPU_BITMAP_BLOCK_BITS - 1); }
static inline int pcpu_block_off_to_off(int index, int off)
{
    return index * PCPU_BITMAP_BLOCK_BITS + off;
}
// The map words of one block (a block is a whole number of words).
static inline unsigned long *pcpu_index_alloc_map(pcpu_chunk *chunk, int index)
{
    return chunk->alloc_map + index * PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG;
}
static inline bool pcpu_region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

// Metadata up to a page comes from kmalloc, larger from the vmalloc space.
void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    if (size <= PAGE_SIZE)
        return kzalloc(size, gfp);
    return __vmalloc(size, gfp | __GFP_ZERO);
}

void pcpu_mem_free(void *ptr) { kvfree(ptr); }

static int __pcpu_size_to_slot(int size)
{
    int highbit = fls(size); // size is in bytes
    return max(highbit - PCPU_MIN_ALLOC_SHIFT - 1, 1);
}

int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_free_slot;
    return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const pcpu_chunk *chunk)
{
    const pcpu_block_md *chunk_md = &chunk->chunk_md;
    if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || chunk_md->contig_hint == 0)
        return 0;
    return pcpu_size_to_slot(chunk_md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

static void __pcpu_chunk_move(pcpu_chunk *chunk, int slot, bool move_front)
{
    if (chunk == pcpu_reserved_chunk)
        return;
    if (move_front)
        list_move(&chunk->list, &pcpu_chunk_lists[slot]);
    else
        list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

// Moves the chunk to the slot of its largest free run: to the head when it
// grew (so that it is tried first), to the tail when it shrank. oslot is -1
// for a chunk in no list yet.
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
    int nslot = pcpu_chunk_slot(chunk);
    if (chunk->isolated)
        return;
    if (oslot != nslot)
        __pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

void pcpu_isolate_chunk(pcpu_chunk *chunk)
{
    if (!chunk->isolated) {
        chunk->isolated = true;
        pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
    }
    list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

void pcpu_reintegrate_chunk(pcpu_chunk *chunk)
{
    if (chunk->isolated) {
        chunk->isolated = false;
        pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
        pcpu_chunk_relocate(chunk, -1);
    }
}

// Empty populated pages of the reserved chunk and of isolated chunks are not
// available to atomic allocations, so they stay out of the global count.
void pcpu_update_empty_pages(pcpu_chunk *chunk, int nr)
{
    chunk->nr_empty_pop_pages += nr;
    if (chunk != pcpu_reserved_chunk && !chunk->isolated)
        pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_init_md_block(pcpu_block_md *block, int nr_bits)
{
    block->scan_hint = 0;
    block->scan_hint_start = 0;
    block->contig_hint = nr_bits;
    block->contig_hint_start = 0;
    block->left_free = nr_bits;
    block->right_free = nr_bits;
    block->first_free = 0;
    block->nr_bits = nr_bits;
}

void pcpu_init_md_blocks(pcpu_chunk *chunk)
{
    pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
    for (int i = 0; i < chunk->nr_pages; i++)
        pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
}

// Whether a start offset is better aligned than another (0 is best).
static bool pcpu_better_aligned(int start, int than)
{
    return !start || (than && __builtin_ctz(start) > __builtin_ctz(than));
}

// Feeds one free region [start, end) into a hint record.
void pcpu_block_update(pcpu_block_md *block, int start, int end)
{
    int contig = end - start;

    block->first_free = min(block->first_free, start);
    if (start == 0)
        block->left_free = contig;
    if (end == block->nr_bits)
        block->right_free = contig;

    if (contig > block->contig_hint) {
        // the old contig hint may still be the largest region before the new one
        if (start > block->contig_hint_start) {
            if (block->contig_hint > block->scan_hint) {
                block->scan_hint_start = block->contig_hint_start;
                block->scan_hint = block->contig_hint;
            } else if (start < block->scan_hint_start) {
                block->scan_hint = 0;
            }
        } else {
            block->scan_hint = 0;
        }
        block->contig_hint_start = start;
        block->contig_hint = contig;
    } else if (contig == block->contig_hint) {
        if (block->contig_hint_start && pcpu_better_aligned(start, block->contig_hint_start)) {
            // prefer the better aligned of two equal regions
            block->contig_hint_start = start;
            if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
                block->scan_hint = 0;
        } else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
            block->scan_hint_start = start;
            block->scan_hint = contig;
        }
    } else {
        if (start < block->contig_hint_start &&
            (contig > block->scan_hint || (contig == block->scan_hint && start > block->scan_hint_start))) {
            block->scan_hint_start = start;
            block->scan_hint = contig;
        }
    }
}

// A free region that the area search passed over: when it lies inside one
// block, it may be worth recording there. Its true start is found by
// scanning back to the previous allocated bit.
static void pcpu_block_update_scan(pcpu_chunk *chunk, int bit_off, int bits)
{
    int s_off = pcpu_block_off(bit_off);
    int e_off = s_off + bits;
    if (e_off > PCPU_BITMAP_BLOCK_BITS)
        return;
    int s_index = pcpu_block_index(bit_off);
    pcpu_block_md *block = chunk->md_blocks + s_index;
    int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), s_off);
    s_off = (s_off == l_bit) ? 0 : l_bit + 1;
    pcpu_block_update(block, s_off, e_off);
}

// Recomputes a block's hints from its map, from its first free bit on.
// The scan hint is not taken as the contig hint to start after it: it is
// only known to be free, not to be the largest region before the contig
// hint (a region freed while no scan hint was known becomes one), and
// starting after it would lose larger regions before it.
void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index)
{
    pcpu_block_md *block = chunk->md_blocks + index;
    unsigned long *alloc_map = pcpu_index_alloc_map(chunk, index);
    int start = block->first_free;

    block->scan_hint = 0;
    block->contig_hint = 0;
    block->right_free = 0;

    unsigned long rs = find_next_zero_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, start);
    while (rs < PCPU_BITMAP_BLOCK_BITS) {
        unsigned long re = find_next_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs);
        pcpu_block_update(block, (int)rs, (int)re);
        if (re >= PCPU_BITMAP_BLOCK_BITS)
            break;
        rs = find_next_zero_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, re);
    }
}

// The next free region at or after *bit_off as the block hints describe it:
// a region ending at a block's end is joined with the following blocks'
// left_free runs. At the end of the map *bits is 0.
static void pcpu_next_md_free_region(pcpu_chunk *chunk, int *bit_off, int *bits)
{
    int i = pcpu_block_index(*bit_off);
    int block_off = pcpu_block_off(*bit_off);
    pcpu_block_md *block;

    *bits = 0;
    for (block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
        // a run carried over from the previous block
        if (*bits) {
            *bits += block->left_free;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
            return;
        }
        // the contig hint, when it lies wholly inside the block after the
        // current offset
        *bits = block->contig_hint;
        if (*bits && block->contig_hint_start >= block_off &&
            *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
            *bit_off = pcpu_block_off_to_off(i, block->contig_hint_start);
            return;
        }
        // otherwise the run up to the block's end
        block_off = 0;
        *bits = block->right_free;
        *bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
    }
}

// Where a search for alloc_bits may start in a block or chunk: past the scan
// hint when that is too small and lies before the contig hint.
static int pcpu_next_hint(const pcpu_block_md *block, int alloc_bits)
{
    if (block->scan_hint && block->contig_hint_start > block->scan_hint_start &&
        alloc_bits > block->scan_hint)
        return block->scan_hint_start + block->scan_hint;
    return block->first_free;
}

// The next candidate region for alloc_bits with the given alignment (in
// bits) at or after *bit_off, from the block hints; *bit_off becomes the
// map size when there is none.
static void pcpu_next_fit_region(pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off,
                                 int *bits)
{
    int i = pcpu_block_index(*bit_off);
    int block_off = pcpu_block_off(*bit_off);
    pcpu_block_md *block;

    *bits = 0;
    for (block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
        if (*bits) {
            *bits += block->left_free;
            if (*bits >= alloc_bits)
                return;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
        }
        // the block's contig hint after aligning its start
        *bits = ALIGN(block->contig_hint_start, align) - block->contig_hint_start;
        if (block->contig_hint && block->contig_hint_start >= block_off &&
            block->contig_hint >= *bits + alloc_bits) {
            int start = pcpu_next_hint(block, alloc_bits);
            *bits += alloc_bits + block->contig_hint_start - start;
            *bit_off = pcpu_block_off_to_off(i, start);
            return;
        }
        block_off = 0;
        // the aligned run up to the block's end, carried on if too short
        *bit_off = ALIGN(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
        *bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
        *bit_off = pcpu_block_off_to_off(i, *bit_off);
        if (*bits >= alloc_bits)
            return;
    }
    *bit_off = pcpu_chunk_map_bits(chunk);
}

#define pcpu_for_each_md_free_region(chunk, bit_off, bits)                                  \
    for (pcpu_next_md_free_region((chunk), &(bit_off), &(bits));                            \
         (bit_off) < pcpu_chunk_map_bits((chunk));                                         \
         (bit_off) += (bits) + 1, pcpu_next_md_free_region((chunk), &(bit_off), &(bits)))

#define pcpu_for_each_fit_region(chunk, alloc_bits, align, bit_off, bits)                   \
    for (pcpu_next_fit_region((chunk), (alloc_bits), (align), &(bit_off), &(bits));         \
         (bit_off) < pcpu_chunk_map_bits((chunk));                                         \
         (bit_off) += (bits),                                                              \
         pcpu_next_fit_region((chunk), (alloc_bits), (align), &(bit_off), &(bits)))

// Recomputes the chunk hint from the block hints, from the first free bit
// on (for the same reason as a block's, never after the scan hint; every
// refresh is a full scan).
void pcpu_chunk_refresh_hint(pcpu_chunk *chunk, bool full_scan)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int bit_off = chunk_md->first_free, bits;

    chunk_md->scan_hint = 0;
    chunk_md->contig_hint = 0;

    bits = 0;
    pcpu_for_each_md_free_region(chunk, bit_off, bits)
        pcpu_block_update(chunk_md, bit_off, bit_off + bits);
}

// Hints after [bit_off, bit_off + bits) was allocated. Pages that were wholly
// free stop counting as empty (population, if it follows, adds them back).
void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int bit_off, int bits)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int nr_empty_pages = 0;
    int s_index = pcpu_block_index(bit_off);
    int e_index = pcpu_block_index(bit_off + bits - 1);
    int s_off = pcpu_block_off(bit_off);
    int e_off = pcpu_block_off(bit_off + bits - 1) + 1;
    pcpu_block_md *s_block = chunk->md_blocks + s_index;
    pcpu_block_md *e_block = chunk->md_blocks + e_index;

    // first block
    if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;
    if (s_off == s_block->first_free)
        s_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index),
                                                      PCPU_BITMAP_BLOCK_BITS,
                                                      min(s_off + bits, (int)PCPU_BITMAP_BLOCK_BITS));
    if (pcpu_region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint,
                            s_off, s_off + bits))
        s_block->scan_hint = 0;
    if (pcpu_region_overlap(s_block->contig_hint_start,
                            s_block->contig_hint_start + s_block->contig_hint, s_off, s_off + bits)) {
        if (!s_off)
            s_block->left_free = 0;
        pcpu_block_refresh_hint(chunk, s_index);
    } else {
        s_block->left_free = min(s_block->left_free, s_off);
        if (s_index == e_index)
            s_block->right_free = min(s_block->right_free, (int)PCPU_BITMAP_BLOCK_BITS - e_off);
        else
            s_block->right_free = 0;
    }

    if (s_index != e_index) {
        // last block
        if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;
        e_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index),
                                                      PCPU_BITMAP_BLOCK_BITS, e_off);
        if (e_off == PCPU_BITMAP_BLOCK_BITS) {
            // wholly used: reset below with the middle blocks
            e_block++;
        } else {
            if (e_off > e_block->scan_hint_start)
                e_block->scan_hint = 0;
            e_block->left_free = 0;
            if (e_off > e_block->contig_hint_start)
                pcpu_block_refresh_hint(chunk, e_index);
            else
                e_block->right_free = min(e_block->right_free, (int)PCPU_BITMAP_BLOCK_BITS - e_off);
        }
        // middle blocks
        nr_empty_pages += (e_index - s_index - 1);
        for (pcpu_block_md *block = s_block + 1; block < e_block; block++) {
            block->scan_hint = 0;
            block->contig_hint = 0;
            block->left_free = 0;
            block->right_free = 0;
        }
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, -nr_empty_pages);

    if (pcpu_region_overlap(chunk_md->scan_hint_start, chunk_md->scan_hint_start + chunk_md->scan_hint,
                            bit_off, bit_off + bits))
        chunk_md->scan_hint = 0;
    if (pcpu_region_overlap(chunk_md->contig_hint_start,
                            chunk_md->contig_hint_start + chunk_md->contig_hint, bit_off,
                            bit_off + bits))
        pcpu_chunk_refresh_hint(chunk, false);
}

// Hints after [bit_off, bit_off + bits) was freed: the freed run is merged
// with its free neighbours in the first and last block.
static void pcpu_block_update_hint_free(pcpu_chunk *chunk, int bit_off, int bits) __requires(pcpu_lock)
{
    int nr_empty_pages = 0;
    int s_index = pcpu_block_index(bit_off);
    int e_index = pcpu_block_index(bit_off + bits - 1);
    int s_off = pcpu_block_off(bit_off);
    int e_off = pcpu_block_off(bit_off + bits - 1) + 1;
    pcpu_block_md *s_block = chunk->md_blocks + s_index;
    pcpu_block_md *e_block = chunk->md_blocks + e_index;
    int start, end;

    // where the free region starts: the contig hint ending here, else the
    // bit after the previous allocated one
    start = s_off;
    if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
        start = s_block->contig_hint_start;
    } else {
        int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), start);
        start = (start == l_bit) ? 0 : l_bit + 1;
    }
    // and where it ends
    end = e_off;
    if (e_off == e_block->contig_hint_start)
        end = e_block->contig_hint_start + e_block->contig_hint;
    else
        end = (int)find_next_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS, end);

    // first block
    int s_end = (s_index == e_index) ? end : PCPU_BITMAP_BLOCK_BITS;
    pcpu_block_update(s_block, start, s_end);
    if (start == 0 && s_end == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;

    if (s_index != e_index) {
        // last block
        pcpu_block_update(e_block, 0, end);
        if (end == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;
        // middle blocks become wholly free
        nr_empty_pages += (e_index - s_index - 1);
        for (pcpu_block_md *block = s_block + 1; block < e_block; block++)
            pcpu_init_md_block(block, PCPU_BITMAP_BLOCK_BITS);
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, nr_empty_pages);

    // a region of a whole block or across blocks may have joined runs the
    // chunk hint knows as separate: scan the block hints again. So may a
    // region reaching either edge of its block, joining the free runs of
    // the neighbouring blocks; without the scan the chunk would refuse
    // requests that fit.
    if ((end - start) >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index || start == 0 ||
        end == PCPU_BITMAP_BLOCK_BITS)
        pcpu_chunk_refresh_hint(chunk, true);
    else
        pcpu_block_update(&chunk->chunk_md, pcpu_block_off_to_off(s_index, start),
                          pcpu_block_off_to_off(s_index, end));
}

// Whether the pages under [bit_off, bit_off + bits) are all populated; if
// not, *next_off is the first populated page after the first hole.
static bool pcpu_is_populated(pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
    unsigned long page_start = bit_off / PCPU_BITS_PER_PAGE;
    unsigned long page_end = DIV_ROUND_UP(bit_off + bits, PCPU_BITS_PER_PAGE);
    unsigned long rs = find_next_zero_bit(chunk->populated, page_end, page_start);
    if (rs >= page_end)
        return true;
    unsigned long re = find_next_bit(chunk->populated, chunk->nr_pages, rs);
    *next_off = (int)(re * PCPU_BITS_PER_PAGE);
    return false;
}

// A map offset where alloc_bits with the given alignment (in bits) can be
// placed, from the hints alone, or -1. With pop_only, only regions whose
// pages are all populated count.
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int bit_off, bits, next_off;

    // quick reject: not even the largest free run fits
    bit_off = ALIGN(chunk_md->contig_hint_start, (int)align) - chunk_md->contig_hint_start;
    if (bit_off + alloc_bits > chunk_md->contig_hint)
        return -1;

    bit_off = pcpu_next_hint(chunk_md, alloc_bits);
    bits = 0;
    pcpu_for_each_fit_region(chunk, alloc_bits, (int)align, bit_off, bits) {
        if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
            break;
        bit_off = next_off;
        bits = 0;
    }
    if (bit_off >= pcpu_chunk_map_bits(chunk))
        return -1;
    return bit_off;
}

// Like a zero-area search of the bitmap, but remembers the largest free run
// it passed over (ties go to the better aligned start).
static unsigned long pcpu_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
                                         unsigned long nr, unsigned long align_mask,
                                         unsigned long *largest_off, unsigned long *largest_bits)
{
    for (;;) {
        unsigned long area_off = find_next_zero_bit(map, size, start);
        unsigned long index = (area_off + align_mask) & ~align_mask;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        // any used bit from the run's start to the end of the aligned
        // request means the request does not fit in this run
        unsigned long i = find_next_bit(map, end, area_off);
        if (i >= end)
            return index;
        unsigned long area_bits = i - area_off;
        if (area_bits > *largest_bits ||
            (area_bits == *largest_bits && *largest_off &&
             (!area_off || __builtin_ctzl(area_off) > __builtin_ctzl(*largest_off)))) {
            *largest_off = area_off;
            *largest_bits = area_bits;
        }
        start = i + 1;
    }
}

// Allocates alloc_bits at an aligned place found from start on (at most one
// block past the request); returns the byte offset in the unit, or -1.
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    unsigned long align_mask = align - 1;
    unsigned long area_off = 0, area_bits = 0;
    int oslot = pcpu_chunk_slot(chunk);
    int map_bits = pcpu_chunk_map_bits(chunk);
    int end = min(start + alloc_bits + (int)PCPU_BITMAP_BLOCK_BITS, map_bits);

    unsigned long bit_off = pcpu_find_zero_area(chunk->alloc_map, end, start, alloc_bits, align_mask,
                                                &area_off, &area_bits);
    if (bit_off >= (unsigned long)end)
        return -1;
    if (area_bits)
        pcpu_block_update_scan(chunk, (int)area_off, (int)area_bits);

    bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
    // the boundary bits: the start, nothing inside, the bit after the end
    set_bit(bit_off, chunk->bound_map);
    if (alloc_bits > 1)
        bitmap_clear(chunk->bound_map, bit_off + 1, alloc_bits - 1);
    set_bit(bit_off + alloc_bits, chunk->bound_map);

    chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
    if ((int)bit_off == chunk_md->first_free)
        chunk_md->first_free = (int)find_next_zero_bit(chunk->alloc_map, map_bits, bit_off + alloc_bits);

    pcpu_block_update_hint_alloc(chunk, (int)bit_off, alloc_bits);
    pcpu_chunk_relocate(chunk, oslot);
    return (int)bit_off * PCPU_MIN_ALLOC_SIZE;
}

// Frees the allocation at byte offset off; returns the bytes freed.
int pcpu_free_area(pcpu_chunk *chunk, int off)
{
    pcpu_block_md *chunk_md = &chunk->chunk_md;
    int oslot = pcpu_chunk_slot(chunk);
    int bit_off = off / PCPU_MIN_ALLOC_SIZE;
    // the allocation ends at the next boundary bit
    int end = (int)find_next_bit(chunk->bound_map, pcpu_chunk_map_bits(chunk), bit_off + 1);
    int bits = end - bit_off;

    bitmap_clear(chunk->alloc_map, bit_off, bits);
    int freed = bits * PCPU_MIN_ALLOC_SIZE;
    chunk->free_bytes += freed;
    chunk_md->first_free = min(chunk_md->first_free, bit_off);

    pcpu_block_update_hint_free(chunk, bit_off, bits);
    pcpu_chunk_relocate(chunk, oslot);
    return freed;
}

// Pages [page_start, page_end) became populated; they hold no allocation
// yet as far as the empty-page count goes.
void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end)
{
    int nr = page_end - page_start;
    bitmap_set(chunk->populated, page_start, nr);
    chunk->nr_populated += nr;
    pcpu_nr_populated += nr;
    pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end)
{
    int nr = page_end - page_start;
    bitmap_clear(chunk->populated, page_start, nr);
    chunk->nr_populated -= nr;
    pcpu_nr_populated -= nr;
    pcpu_update_empty_pages(chunk, -nr);
}

// Record and maps of a chunk after the first, all pages unpopulated.
pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
    int region_bits = pcpu_nr_pages_to_map_bits(pcpu_unit_pages);
    pcpu_chunk *chunk = (pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp);
    if (!chunk)
        return nullptr;
    INIT_LIST_HEAD(&chunk->list);
    chunk->nr_pages = pcpu_unit_pages;

    chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS(region_bits) * sizeof(long), gfp);
    if (!chunk->alloc_map)
        goto alloc_map_fail;
    chunk->bound_map =
        (unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(long), gfp);
    if (!chunk->bound_map)
        goto bound_map_fail;
    chunk->md_blocks =
        (pcpu_block_md *)pcpu_mem_zalloc(chunk->nr_pages * sizeof(chunk->md_blocks[0]), gfp);
    if (!chunk->md_blocks)
        goto md_blocks_fail;

    pcpu_init_md_blocks(chunk);
    chunk->free_bytes = chunk->nr_pages * PAGE_SIZE;
    return chunk;

md_blocks_fail:
    pcpu_mem_free(chunk->bound_map);
bound_map_fail:
    pcpu_mem_free(chunk->alloc_map);
alloc_map_fail:
    pcpu_mem_free(chunk);
    return nullptr;
}

void pcpu_free_chunk(pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->obj_cgroups);
    pcpu_mem_free(chunk->md_blocks);
    pcpu_mem_free(chunk->bound_map);
    pcpu_mem_free(chunk->alloc_map);
    pcpu_mem_free(chunk);
}
