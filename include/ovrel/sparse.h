#pragma once
// Sparse memory sections: 128 MB sections of physical memory, which of them
// exist, and where the page descriptors of their frames live (the virtual
// memory map, populated on demand).
#include <ovrel/types.h>
#include <ovrel/rcupdate.h>
#include <ovrel/kernel.h>

struct page;

#define SECTION_SIZE_BITS 27
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define MAX_PHYSMEM_BITS 48
// Frames are below 2^36: 2^21 sections, in groups of 128 per root page.
#define NR_MEM_SECTIONS (1UL << (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS))
#define SECTIONS_PER_ROOT 128UL
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
// Sub-sections of 2 MB, 64 per section.
#define SUBSECTION_SHIFT 21
#define PFN_SUBSECTION_SHIFT (SUBSECTION_SHIFT - 12)
#define PAGES_PER_SUBSECTION (1UL << PFN_SUBSECTION_SHIFT)
#define SUBSECTIONS_PER_SECTION (1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))

// Bits of section_mem_map.
#define SECTION_MARKED_PRESENT 0x1UL
#define SECTION_HAS_MEM_MAP 0x2UL
#define SECTION_IS_ONLINE 0x4UL
#define SECTION_IS_EARLY 0x8UL
#define SECTION_MAP_LAST_BIT 4
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT SECTION_MAP_LAST_BIT

// One section's sub-section map and pageblock flags (56 bytes).
struct mem_section_usage {
    rcu_head rcu;
    unsigned long subsection_map[1];
    unsigned long pageblock_flags[4];
};

struct mem_section {
    // before the map is attached: node << 4 | flags; afterwards the map's
    // address minus (first frame * 64) | flags
    unsigned long section_mem_map;
    mem_section_usage *usage;
    void *page_ext; // unused in this configuration
    unsigned long pad;
};
static_assert(sizeof(mem_section) == 32);

// Root table: one pointer per group of 128 sections.
extern struct mem_section **mem_section;
extern unsigned long highest_present_section;

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
    if (nr >= NR_MEM_SECTIONS || !mem_section || !mem_section[nr / SECTIONS_PER_ROOT])
        return nullptr;
    return &mem_section[nr / SECTIONS_PER_ROOT][nr % SECTIONS_PER_ROOT];
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
    return __nr_to_section(pfn_to_section_nr(pfn));
}
static inline bool present_section(const struct mem_section *ms)
{
    return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *ms)
{
    return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(const struct mem_section *ms)
{
    return ms && (ms->section_mem_map & SECTION_IS_EARLY);
}
static inline bool online_section(const struct mem_section *ms)
{
    return ms && (ms->section_mem_map & SECTION_IS_ONLINE);
}

// Whether a page descriptor exists for the frame.
bool pfn_valid(unsigned long pfn);

void sparse_init(void);
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size(void);

// Memory-map population.
struct vmem_altmap;
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
                                       struct vmem_altmap *altmap, void *pgmap);
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
// Memory hotplug: the sub-sections [start_pfn, +nr_pages) of one section
// get a memory map and become valid (0, -EINVAL for an empty range,
// -EEXIST when part of it is there already, -ENOMEM); removing takes them
// away again, and the section itself once it is empty.
[[nodiscard]] int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
                                     struct vmem_altmap *altmap, void *pgmap);
void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
                           unsigned long map_offset, struct vmem_altmap *altmap);
// The architecture's release of a memory-map range and its memory.
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
                               struct vmem_altmap *altmap);
[[nodiscard]] void *vmemmap_alloc_block(unsigned long size, int node);
[[nodiscard]] void *vmemmap_alloc_block_buf(unsigned long size, int node,
                                            struct vmem_altmap *altmap);
void vmemmap_verify(u64 *entry, int node, unsigned long start, unsigned long end);
u64 *vmemmap_pgd_populate(unsigned long addr, int node);
u64 *vmemmap_pud_populate(u64 *pgdp, unsigned long addr, int node);
u64 *vmemmap_pmd_populate(u64 *pudp, unsigned long addr, int node);
u64 *vmemmap_pte_populate(u64 *pmdp, unsigned long addr, int node, struct vmem_altmap *altmap);
