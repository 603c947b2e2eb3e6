// Sparse memory sections at boot: which 128 MB sections hold memory, their
// usage records, and their page descriptors in the virtual memory map.
//
// Locking: boot construction runs on the boot CPU alone.
#define pr_fmt(fmt) fmt
#include <ovrel/sparse.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>
#include <ovrel/bitops.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

// Two-level table: section nr sits in block nr / SECTIONS_PER_ROOT, so with 128 descriptors per
// block section 300 is entry 44 of block 2. A null block pointer means that no section in that
// block was ever registered.
struct mem_section **mem_section;
// Bounds the scan in next_present_section_nr, so it must be raised whenever a higher section is
// marked present, or walks would stop short of it. Removal does not lower it; walks skip absent
// sections instead.
unsigned long highest_present_section;

// Page descriptors of one section: 32768 frames of 64 bytes, 2 MB.
static inline unsigned long section_map_size(void)
{
    return PAGES_PER_SECTION * STRUCT_PAGE_SIZE;
}

// Also the stride by which sparse_init_nid cuts its per-node array into records.
size_t mem_section_usage_size(void) { return sizeof(mem_section_usage); }
static_assert(sizeof(mem_section_usage) == 56);

// Marks each section touched by frames [start, end) as present and notes its node. Blocks of
// descriptors are allocated on the way, and failure to get one is fatal.
static void __init memory_present(int nid, unsigned long start, unsigned long end)
{
    // Created on the first range, so a table that is still null after all ranges tells sparse_init
    // there is no memory. The null tests on its entries depend on the allocation being zeroed.
    if (!mem_section) {
        unsigned long size = sizeof(struct mem_section *) * NR_SECTION_ROOTS;
        unsigned long align = 64;
        mem_section = (struct mem_section **)memblock_alloc(size, align);
        if (!mem_section)
            panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "memory_present", size, align);
    }
    // Rounding down lets the loop step from section start to section start. Frames 40000 to 70000
    // become 32768 and 65536, sections 1 and 2; stepping from 40000 would go straight to 72768 and
    // miss section 2.
    start &= PAGE_SECTION_MASK;
    unsigned long max_pfn = NR_MEM_SECTIONS << PFN_SECTION_SHIFT;
    // A range wholly above the limit has both ends clamped to max_pfn, so the loop below runs zero
    // times.
    if (start > max_pfn) {
        pr_warn("mminit::pfnvalidation Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
                start, end, max_pfn);
        WARN_ON_ONCE(1);
        start = max_pfn;
    }
    if (end > max_pfn) {
        pr_warn("mminit::pfnvalidation End of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
                start, end, max_pfn);
        WARN_ON_ONCE(1);
        end = max_pfn;
    }
    for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
        unsigned long nr = pfn_to_section_nr(pfn);
        unsigned long root = nr / SECTIONS_PER_ROOT;
        if (!mem_section[root]) {
            mem_section[root] = (struct mem_section *)memblock_alloc_try_nid(
                SECTIONS_PER_ROOT * sizeof(struct mem_section), 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
            if (!mem_section[root])
                panic("%s: Failed to allocate %lu bytes\n", "sparse_index_init",
                      (unsigned long)(SECTIONS_PER_ROOT * sizeof(struct mem_section)));
        }
        struct mem_section *ms = __nr_to_section(nr);
        // Two ranges can share a section; the first one decides its node. The flags make the word
        // nonzero even for node 0.
        if (!ms->section_mem_map) {
            // The node number borrows the bits that later hold the encoded map address.
            ms->section_mem_map = ((unsigned long)nid << SECTION_NID_SHIFT) | SECTION_IS_ONLINE |
                                  SECTION_MARKED_PRESENT;
            if (nr > highest_present_section)
                highest_present_section = nr;
        }
    }
}

// Meaningful only until sparse_init_one_section overwrites the node number with the map address.
static int sparse_early_nid(const struct mem_section *ms)
{
    return (int)(ms->section_mem_map >> SECTION_NID_SHIFT);
}

// The search begins at nr + 1, so a caller starting from 0 must test section 0 itself. The ~0UL
// end value is above any section number, which also ends loops of the form pnum < pnum_end.
static unsigned long next_present_section_nr(unsigned long nr)
{
    while (++nr <= highest_present_section)
        if (present_section(__nr_to_section(nr)))
            return nr;
    return ~0UL;
}

// The boot buffer of one node's memory maps, carved from the front.
static char *sparsemap_buf, *sparsemap_buf_end;

// Returns the first size bytes of the buffer but leaves sparsemap_buf where it is; the caller has
// to move or clear it.
static void sparse_buffer_free(unsigned long size)
{
    WARN_ON(!sparsemap_buf || size == 0);
    memblock_phys_free(__pa(sparsemap_buf), size);
}

// If the allocation fails both pointers are null and sparse_buffer_alloc returns null, so the map
// is then built from separate blocks. The previous node's buffer must be finished first, hence the
// warning.
static void __init sparse_buffer_init(unsigned long size, int nid)
{
    WARN_ON(sparsemap_buf);
    sparsemap_buf = (char *)memblock_alloc_exact_nid_raw(size, section_map_size(), 0,
                                                         MEMBLOCK_ALLOC_ACCESSIBLE, nid);
    sparsemap_buf_end = sparsemap_buf ? sparsemap_buf + size : nullptr;
}

// Gives back the unused tail. Clearing the pointer sends later sparse_buffer_alloc callers to
// their fallback and lets the next node set up its own buffer.
static void __init sparse_buffer_fini(void)
{
    if (sparsemap_buf && sparsemap_buf_end > sparsemap_buf)
        sparse_buffer_free(sparsemap_buf_end - sparsemap_buf);
    sparsemap_buf = nullptr;
}

void *sparse_buffer_alloc(unsigned long size)
{
    if (!sparsemap_buf)
        return nullptr;
    // Each piece is aligned to its own size, which must be a power of two. With the buffer at
    // 0x201000, a 2 MB request yields 0x400000, frees the 0x1ff000 bytes before it and leaves the
    // buffer at 0x600000.
    char *ptr = (char *)round_up((unsigned long)sparsemap_buf, size);
    // A request that does not fit leaves the buffer untouched, so a smaller one can still succeed.
    if (ptr + size > sparsemap_buf_end)
        return nullptr;
    // the skipped gap goes back to boot memory
    if (ptr > sparsemap_buf)
        sparse_buffer_free(ptr - sparsemap_buf);
    sparsemap_buf = ptr + size;
    return ptr;
}

static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
    // Subtracting the offset of the section's first frame lets coded + pfn * 64 find the
    // descriptor of any frame in it. Section 3 starts at frame 98304, so a map at V + 0x600000 is
    // stored as V.
    unsigned long coded = (unsigned long)mem_map - section_nr_to_pfn(pnum) * STRUCT_PAGE_SIZE;
    // The bits outside the mask carry the section flags, so the address must have none of them
    // set.
    BUG_ON(coded & ~SECTION_MAP_MASK);
    return coded;
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
    // Flags are stripped first, so decoding works whichever of them are set; section_deactivate
    // relies on this after dropping SECTION_HAS_MEM_MAP.
    coded_mem_map &= SECTION_MAP_MASK;
    return (struct page *)(coded_mem_map + section_nr_to_pfn(pnum) * STRUCT_PAGE_SIZE);
}

static void sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
                                    mem_section_usage *usage, unsigned long flags)
{
    // The address field may still hold the boot node number or an earlier map, which the OR below
    // would mix with the new one. Flags outside the mask survive.
    ms->section_mem_map &= ~SECTION_MAP_MASK;
    ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
    ms->usage = usage;
}

struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
                                       struct vmem_altmap *altmap, void *pgmap)
{
    // Population works in whole sub-sections; a misaligned range is refused before anything is
    // mapped.
    if (WARN_ON_ONCE(!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) ||
                     !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)))
        return nullptr;
    // A descriptor's virtual address follows from its frame number alone, so only the backing
    // memory has to be supplied here.
    unsigned long start = (unsigned long)pfn_to_page(pfn);
    unsigned long end = start + nr_pages * STRUCT_PAGE_SIZE;
    if (vmemmap_populate(start, end, nid, altmap))
        return nullptr;
    return pfn_to_page(pfn);
}

// The sections [pnum_begin, pnum_end) of one node, map_count of them present.
static void __init sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
                                   unsigned long map_count)
{
    unsigned long pnum;
    // One array serves the whole node, with one record per present section. map_count must equal
    // the number of sections the loop visits, or the records would run past the end.
    char *usage = (char *)memblock_alloc_try_nid(mem_section_usage_size() * map_count, 64, 0,
                                                 MEMBLOCK_ALLOC_ACCESSIBLE, nid);
    if (!usage) {
        pr_err("%s: node[%d] usemap allocation failed", "sparse_init_nid", nid);
        goto failed;
    }
    sparse_buffer_init(map_count * section_map_size(), nid);
    for (pnum = pnum_begin; pnum < pnum_end; pnum = next_present_section_nr(pnum)) {
        struct page *map = __populate_section_memmap(section_nr_to_pfn(pnum), PAGES_PER_SECTION,
                                                     nid, nullptr, nullptr);
        if (!map) {
            pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
                   "sparse_init_nid", nid);
            // Sections before this one are already complete and keep their maps; only this one and
            // those after it are dropped. When the usage array itself fails, pnum_begin is
            // unchanged and the whole run is dropped.
            pnum_begin = pnum;
            sparse_buffer_fini();
            goto failed;
        }
        sparse_init_one_section(__nr_to_section(pnum), pnum, map, (mem_section_usage *)usage,
                                SECTION_IS_EARLY);
        usage += mem_section_usage_size();
    }
    sparse_buffer_fini();
    return;
failed:
    // the sections lose their memory
    for (pnum = pnum_begin; pnum < pnum_end; pnum = next_present_section_nr(pnum))
        __nr_to_section(pnum)->section_mem_map = 0;
}

// Registers all memory first, then hands each run of present sections on the same node to
// sparse_init_nid. With sections 0, 1 and 4 on node 0 and 5 on node 1, the calls cover [0, 5) with
// a count of 3 and [5, 6) with a count of 1.
void __init sparse_init(void)
{
    unsigned long start, end;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
        memory_present(nid, start, end);
    if (!mem_section)
        return;

    unsigned long pnum_begin = present_section(__nr_to_section(0)) ? 0 : next_present_section_nr(0);
    if (pnum_begin == ~0UL)
        return;
    int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
    unsigned long map_count = 1;
    for (unsigned long pnum = next_present_section_nr(pnum_begin); pnum != ~0UL;
         pnum = next_present_section_nr(pnum)) {
        int this_nid = sparse_early_nid(__nr_to_section(pnum));
        if (this_nid == nid_begin) {
            map_count++;
            continue;
        }
        sparse_init_nid(nid_begin, pnum_begin, pnum, map_count);
        nid_begin = this_nid;
        pnum_begin = pnum;
        map_count = 1;
    }
    // No change of node follows the last run, so it is closed here, one past the highest section.
    sparse_init_nid(nid_begin, pnum_begin, highest_present_section + 1, map_count);
}

// --- sub-sections and validity -------------------------------------------------------

void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
    // an empty range sets nothing (its "last frame" would lie before it,
    // in the previous section, and wrap to the last sub-section)
    if (!nr_pages)
        return;
    // Both indexes are taken modulo the section, so the range must stay within one section. A
    // partly covered sub-section counts as whole. With S frames per sub-section, 2S frames from
    // frame S set bits 1 and 2.
    unsigned long first = (pfn >> PFN_SUBSECTION_SHIFT) & (SUBSECTIONS_PER_SECTION - 1);
    unsigned long last = ((pfn + nr_pages - 1) >> PFN_SUBSECTION_SHIFT) & (SUBSECTIONS_PER_SECTION - 1);
    for (unsigned long i = first; i <= last; i++)
        __set_bit(i, map);
}

void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long end = pfn + nr_pages;
    while (pfn < end) {
        // Cuts the range at section boundaries, as subsection_mask_set requires. For 10000 frames
        // from 30000 the pieces are 30000 to 32768 and 32768 to 40000.
        unsigned long next = min((pfn | (PAGES_PER_SECTION - 1)) + 1, end);
        struct mem_section *ms = __pfn_to_section(pfn);
        if (ms && ms->usage)
            subsection_mask_set(ms->usage->subsection_map, pfn, next - pfn);
        pfn = next;
    }
}

bool pfn_valid(unsigned long pfn)
{
    // Must come before the lookup, since a larger number would index past the section table.
    if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
        return false;
    struct mem_section *ms = __pfn_to_section(pfn);
    if (!valid_section(ms))
        return false;
    // A boot section has descriptors for all its frames, so the answer is true even where the
    // sub-section bit is clear.
    if (early_section(ms))
        return true;
    return ms->usage &&
           test_bit((pfn >> PFN_SUBSECTION_SHIFT) & (SUBSECTIONS_PER_SECTION - 1),
                    ms->usage->subsection_map);
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
        struct mem_section *ms = __pfn_to_section(pfn);
        if (WARN_ON(!valid_section(ms)))
            continue;
        // Boot sections got this flag in memory_present; sections added by sparse_add_section do
        // not have it until they pass through here.
        ms->section_mem_map |= SECTION_IS_ONLINE;
    }
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
        struct mem_section *ms = __pfn_to_section(pfn);
        if (WARN_ON(!valid_section(ms)))
            continue;
        // Only the online flag goes; the map and usage record stay until section_deactivate.
        ms->section_mem_map &= ~SECTION_IS_ONLINE;
    }
}

// --- memory-map population -----------------------------------------------------------

void *vmemmap_alloc_block(unsigned long size, int node)
{
    // Boot memory serves requests until the handover, the page allocator afterwards. Neither path
    // clears the block.
    if (memblock_handed_over()) {
        unsigned int order = 0;
        // Finds the smallest order that covers size: with 4 KB pages, 12 KB gives order 2 and 2 MB
        // gives order 9.
        while ((PAGE_SIZE << order) < size)
            order++;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, order);
        if (pg)
            return page_address(pg);
        pr_warn_once("vmemmap alloc failure: order:%u", order);
        return nullptr;
    }
    // size doubles as the alignment, so it must be a power of two.
    return memblock_alloc_try_nid_raw(size, size, 0, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap)
{
    // FIXME: alternative maps (device memory) come with memory hot-add
    if (altmap)
        return nullptr;
    // The node's buffer is tried first, which keeps its descriptors contiguous. Outside
    // sparse_init_nid there is no buffer and the block allocator answers.
    void *ptr = sparse_buffer_alloc(size);
    return ptr ? ptr : vmemmap_alloc_block(size, node);
}

// Page tables need this: the populate functions take any nonzero entry as already filled, so stale
// contents would be followed as a table address.
static void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
    void *p = vmemmap_alloc_block(size, node);
    if (p)
        memset(p, 0, size);
    return p;
}

// With one node every page descriptor is local.
void vmemmap_verify(u64 *entry, int node, unsigned long start, unsigned long end) {}

static u64 vmemmap_table_desc(void *table) { return __pa(table) | PMD_TYPE_TABLE | PMD_TABLE_UXN; }

u64 *vmemmap_pgd_populate(unsigned long addr, int node)
{
    u64 *pgdp = swapper_pg_dir + pgd_index(addr);
    // An entry filled for an earlier address is reused, so neighbouring ranges share their tables.
    if (!*pgdp) {
        void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
        if (!p)
            return nullptr;
        pgtable_write_top(pgdp, vmemmap_table_desc(p));
    }
    return pgdp;
}

static u64 *vmemmap_next_populate(u64 *entryp, unsigned long index, int node)
{
    // The parent entry holds a physical address and must already be filled, which is why the
    // levels are populated from the top down.
    u64 *table = (u64 *)__va(pte_phys_val(*entryp));
    u64 *e = table + index;
    if (!*e) {
        void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
        if (!p)
            return nullptr;
        *(volatile u64 *)e = vmemmap_table_desc(p);
        // The new table is zeroed before it is linked, and this sync comes after the store and
        // before anyone descends through the entry.
        pgtable_sync_kernel_entry();
    }
    return e;
}

u64 *vmemmap_pud_populate(u64 *pgdp, unsigned long addr, int node)
{
    return vmemmap_next_populate(pgdp, pud_index(addr), node);
}

u64 *vmemmap_pmd_populate(u64 *pudp, unsigned long addr, int node)
{
    return vmemmap_next_populate(pudp, pmd_index(addr), node);
}

u64 *vmemmap_pte_populate(u64 *pmdp, unsigned long addr, int node, struct vmem_altmap *altmap)
{
    u64 *pte = (u64 *)__va(pte_phys_val(*pmdp)) + pte_index(addr);
    if (!*pte) {
        // Takes descriptor memory from the buffer, uncleared, unlike the tables above it. One 4 KB
        // page holds 64 descriptors and so describes 256 KB of memory.
        void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);
        if (!p)
            return nullptr;
        *(volatile u64 *)pte = __pa(p) | PAGE_KERNEL;
        pgtable_sync_kernel_entry();
    }
    return pte;
}

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
                               struct vmem_altmap *altmap)
{
    // A full section takes 512 rounds of 4 KB. A failure at any level turns the remaining steps
    // null and returns -ENOMEM, with pages mapped in earlier rounds left in place.
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        u64 *pgd = vmemmap_pgd_populate(addr, node);
        u64 *pud = pgd ? vmemmap_pud_populate(pgd, addr, node) : nullptr;
        u64 *pmd = pud ? vmemmap_pmd_populate(pud, addr, node) : nullptr;
        u64 *pte = pmd ? vmemmap_pte_populate(pmd, addr, node, altmap) : nullptr;
        if (!pte)
            return -ENOMEM;
        vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
    }
    return 0;
}

// --- sections added and removed after boot (memory hotplug) ---------------------------

#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>

// The page of 128 section descriptors that holds section `nr`.
static int sparse_index_init(unsigned long nr, int nid)
{
    unsigned long root = nr / SECTIONS_PER_ROOT;
    if (mem_section[root])
        return 0;
    // Zeroed, so the other sections of the block read as absent.
    auto *group = (struct mem_section *)kzalloc(SECTIONS_PER_ROOT * sizeof(struct mem_section),
                                                GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    mem_section[root] = group;
    return 0;
}

static int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    unsigned long map = 0;
    // The mask is built in a local word and checked before the shared map changes, so an error
    // leaves the map as it was. An empty range gives -EINVAL, any overlap with active sub-sections
    // -EEXIST.
    subsection_mask_set(&map, pfn, nr_pages);
    unsigned long *subsection_map = ms->usage->subsection_map;
    if (!map)
        return -EINVAL;
    if (map & *subsection_map)
        return -EEXIST;
    *subsection_map |= map;
    return 0;
}

static int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    unsigned long map = 0;
    subsection_mask_set(&map, pfn, nr_pages);
    unsigned long *subsection_map = ms->usage ? ms->usage->subsection_map : nullptr;
    // Every requested bit must be set, otherwise the XOR below would switch some on. Removing 0110
    // from 1110 leaves 1000, while 0011 is refused because bit 0 is not active.
    if (WARN(!subsection_map || (map & *subsection_map) != map,
             "section already deactivated (%#lx + %ld)\n", pfn, (long)nr_pages))
        return -EINVAL;
    *subsection_map ^= map;
    return 0;
}

// Takes a range out of its section. The section's own state is torn down only when its last
// sub-section goes.
static void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    bool section_is_early = early_section(ms);
    struct page *memmap = nullptr;

    if (clear_subsection_map(pfn, nr_pages))
        return;
    // The whole sub-section map fits in one word, so this one test covers the section.
    bool empty = !ms->usage->subsection_map[0];
    if (empty) {
        unsigned long nr = pfn_to_section_nr(pfn);
        // readers of pfn_valid may still be looking at the usage record
        ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;
        // Boot usage records were cut from a shared memblock array and cannot go to kfree. Such a
        // record stays attached, and section_activate reuses it if the section returns.
        if (!PageReserved(virt_to_page(ms->usage))) {
            kfree_rcu(ms->usage, rcu);
            WRITE_ONCE(ms->usage, nullptr);
        }
        // The address is still in the word here; it has to be read before the word is zeroed at
        // the end.
        memmap = sparse_decode_mem_map(ms->section_mem_map, nr);
    }

    // a boot section's map is whole and goes only with the whole section
    if (!section_is_early) {
        // Sections added later were mapped piece by piece, so just the descriptors of the removed
        // frames are freed. For a boot section with sub-sections left, memmap is null and nothing
        // is freed.
        unsigned long start = (unsigned long)pfn_to_page(pfn);
        vmemmap_free(start, start + nr_pages * STRUCT_PAGE_SIZE, altmap);
    } else if (memmap) {
        vmemmap_free((unsigned long)memmap, (unsigned long)memmap + section_map_size(), nullptr);
    }
    // Clears the present and early flags too, so if the section is added again it is treated as a
    // hotplugged one.
    if (empty)
        ms->section_mem_map = 0;
}

static struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages,
                                     struct vmem_altmap *altmap, void *pgmap)
{
    struct mem_section *ms = __pfn_to_section(pfn);
    mem_section_usage *usage = nullptr;

    // The local usage stays null when the section already has a record, so the error path below
    // undoes only what this call allocated.
    if (!ms->usage) {
        usage = (mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
        if (!usage)
            return (struct page *)ERR_PTR(-ENOMEM);
        ms->usage = usage;
    }
    int rc = fill_subsection_map(pfn, nr_pages);
    if (rc) {
        if (usage)
            ms->usage = nullptr;
        kfree(usage);
        return (struct page *)ERR_PTR(rc);
    }
    // part of a boot section: its map exists already
    if (nr_pages < PAGES_PER_SECTION && early_section(ms))
        return pfn_to_page(pfn);
    struct page *memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
    if (!memmap) {
        // The bits were set above, so this clears them again and, if nothing else is active, tears
        // down the section and its usage record.
        section_deactivate(pfn, nr_pages, altmap);
        return (struct page *)ERR_PTR(-ENOMEM);
    }
    return memmap;
}

int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
                       struct vmem_altmap *altmap, void *pgmap)
{
    // Only one section number is derived, so the range must lie within a single section.
    unsigned long nr = pfn_to_section_nr(start_pfn);
    int ret = sparse_index_init(nr, nid);
    if (ret < 0)
        return ret;
    struct page *memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
    if (IS_ERR(memmap))
        return (int)PTR_ERR(memmap);

    // FIXME: one node until NUMA discovery exists: nothing to record per section
    struct mem_section *ms = __nr_to_section(nr);
    ms->section_mem_map |= SECTION_MARKED_PRESENT;
    if (nr > highest_present_section)
        highest_present_section = nr;
    // the encoded map is that of the section's first frame
    if (section_nr_to_pfn(nr) != start_pfn)
        memmap = pfn_to_page(section_nr_to_pfn(nr));
    // Sets SECTION_HAS_MEM_MAP only after the descriptors are backed and the sub-section bits are
    // set. Adding another part of the same section stores the same encoded map again. With flags 0
    // a new section is not early, while a boot section keeps its early flag.
    sparse_init_one_section(ms, nr, memmap, ms->usage, 0);
    return 0;
}

// FIXME: descriptors marked hardware-poisoned are cleared here once memory
// failure handling exists; nothing can mark them today.
void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
                           unsigned long map_offset, struct vmem_altmap *altmap)
{
    section_deactivate(pfn, nr_pages, altmap);
}
