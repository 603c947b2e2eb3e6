#pragma once
// Kernel translation tables: 4 KB granule, four levels, 48-bit addresses.
// Entry bits, kernel protections, and the builder of kernel mappings.
#include <ovrel/types.h>
#include <asm/set_memory.h>

#define PTRS_PER_TABLE 512
#define PGDIR_SHIFT 39
#define PUD_SHIFT 30
#define PMD_SHIFT 21
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PUD_SIZE (1UL << PUD_SHIFT)
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PUD_MASK (~(PUD_SIZE - 1))
#define PMD_MASK (~(PMD_SIZE - 1))
// A contiguous run is 16 entries: 64 KB of pages, 32 MB of 2 MB blocks.
#define CONT_PTES 16
#define CONT_PMDS 16
#define CONT_PTE_SIZE (CONT_PTES * 4096UL)
#define CONT_PMD_SIZE (CONT_PMDS * PMD_SIZE)
#define CONT_PTE_MASK (~(CONT_PTE_SIZE - 1))
#define CONT_PMD_MASK (~(CONT_PMD_SIZE - 1))

// Descriptor bits.
#define PTE_VALID (1UL << 0)
#define PTE_TABLE_BIT (1UL << 1)
#define PTE_TYPE_MASK 3UL
#define PTE_TYPE_PAGE 3UL
#define PMD_TYPE_TABLE 3UL
#define PMD_TYPE_SECT 1UL
#define PTE_ATTRINDX(t) ((u64)(t) << 2)
#define PTE_ATTRINDX_MASK (7UL << 2)
#define PTE_USER (1UL << 6)
#define PTE_RDONLY (1UL << 7)
#define PTE_SHARED (3UL << 8)
#define PTE_AF (1UL << 10)
#define PTE_NG (1UL << 11)
#define PTE_GP (1UL << 50)
#define PTE_WRITE (1UL << 51) // dirty-bit management: writable
#define PTE_CONT (1UL << 52)
#define PTE_PXN (1UL << 53)
#define PTE_UXN (1UL << 54)
#define PTE_DIRTY (1UL << 55)
#define PTE_PROT_NONE (1UL << 58)
#define PTE_ADDR_MASK 0x0000fffffffff000UL
#define PMD_TABLE_PXN (1UL << 59)
#define PMD_TABLE_UXN (1UL << 60)

// Memory types of the attribute indirection register.
#define MT_NORMAL 0
#define MT_NORMAL_TAGGED 1
#define MT_NORMAL_NC 2
#define MT_DEVICE_nGnRnE 3
#define MT_DEVICE_nGnRE 4

// Kernel protections without the not-global bit.
#define _PAGE_KERNEL 0x00e8000000000703UL
#define _PAGE_KERNEL_RO 0x00e0000000000783UL
#define _PAGE_KERNEL_ROX 0x00c0000000000783UL
#define _PAGE_KERNEL_EXEC 0x00c8000000000703UL
#define _PAGE_KERNEL_TAGGED (_PAGE_KERNEL | PTE_ATTRINDX(MT_NORMAL_TAGGED))
#define _PROT_DEVICE_nGnRE 0x0060000000000413UL // valid page, AF, attr 4, PXN, UXN
#define _PROT_SECT_VMEMMAP 0x0060000000000701UL // memory-map block

#ifdef VMOVREL_HOST
#define PTE_MAYBE_NG 0UL
#else
// Kernel mappings are not global when the kernel is unmapped at user level.
extern bool arm64_use_ng_mappings;
#define PTE_MAYBE_NG (arm64_use_ng_mappings ? PTE_NG : 0UL)
#endif
#define PAGE_KERNEL (_PAGE_KERNEL | PTE_MAYBE_NG)
#define PAGE_KERNEL_RO (_PAGE_KERNEL_RO | PTE_MAYBE_NG)
#define PAGE_KERNEL_ROX (_PAGE_KERNEL_ROX | PTE_MAYBE_NG)
#define PAGE_KERNEL_EXEC (_PAGE_KERNEL_EXEC | PTE_MAYBE_NG)
#define PAGE_KERNEL_TAGGED (_PAGE_KERNEL_TAGGED | PTE_MAYBE_NG)
#define PROT_DEVICE_nGnRE (_PROT_DEVICE_nGnRE | PTE_MAYBE_NG)
#define PROT_SECT_VMEMMAP (_PROT_SECT_VMEMMAP | PTE_MAYBE_NG)

// Restrictions of a mapping request.
#define NO_BLOCK_MAPPINGS 0x1
#define NO_CONT_MAPPINGS 0x2
#define NO_EXEC_MAPPINGS 0x4

static inline bool pte_none_val(u64 v) { return v == 0; }
static inline bool pte_present_val(u64 v) { return v & (PTE_VALID | PTE_PROT_NONE); }
// A level-1/2 entry that maps memory itself rather than a table.
static inline bool pmd_sect_val(u64 v) { return v && (v & PTE_TYPE_MASK) == PMD_TYPE_SECT; }
static inline bool pmd_table_val(u64 v) { return (v & PTE_TYPE_MASK) == PMD_TYPE_TABLE; }
static inline phys_addr_t pte_phys_val(u64 v) { return v & PTE_ADDR_MASK; }
static inline unsigned pgd_index(u64 va) { return (va >> PGDIR_SHIFT) & 511; }
static inline unsigned pud_index(u64 va) { return (va >> PUD_SHIFT) & 511; }
static inline unsigned pmd_index(u64 va) { return (va >> PMD_SHIFT) & 511; }
static inline unsigned pte_index(u64 va) { return (va >> 12) & 511; }
// A block entry from a page protection: the table bit goes.
static inline u64 mk_sect_prot(u64 prot) { return (prot & ~PTE_TYPE_MASK) | PMD_TYPE_SECT; }

// Whether a live entry may change from `old_val` to `new_val` in place.
bool pgattr_change_is_safe(u64 old_val, u64 new_val);
// Write a block at a level-1 / level-2 entry: 1, or 0 (nothing written)
// when the change would not be safe.
int pud_set_huge(u64 *pudp, phys_addr_t phys, u64 prot);
int pmd_set_huge(u64 *pmdp, phys_addr_t phys, u64 prot);
// Clear a block entry: 1, or 0 when the entry is not a block.
int pud_clear_huge(u64 *pudp);
int pmd_clear_huge(u64 *pmdp);
// Free the (unused) tables under a table entry that a block at `addr` is
// about to replace; 1 (also when the entry is not a table).
int pmd_free_pte_page(u64 *pmdp, unsigned long addr);
int pud_free_pmd_page(u64 *pudp, unsigned long addr);

// Table allocator of a mapping: answers the physical address of a zeroed
// table for the level whose entries map 1 << shift bytes.
typedef phys_addr_t (*pgtable_alloc_fn)(int shift);

// Builds [virt, virt + size) -> phys with `prot` in the table `pgdir`.
// The caller holds the fixed-window lock (the temporary table slots).
void __create_pgd_mapping_locked(u64 *pgdir, phys_addr_t phys, unsigned long virt,
                                 phys_addr_t size, u64 prot, pgtable_alloc_fn pgtable_alloc,
                                 int flags);
// The same, taking the fixed-window lock.
void __create_pgd_mapping(u64 *pgdir, phys_addr_t phys, unsigned long virt, phys_addr_t size,
                          u64 prot, pgtable_alloc_fn pgtable_alloc, int flags);

// Services the builder takes from its environment (the kernel's fixed
// window, or a simulated arena in host tests).
enum pgtable_slot { PGTABLE_SLOT_PTE, PGTABLE_SLOT_PMD, PGTABLE_SLOT_PUD };
u64 *pgtable_map_table(pgtable_slot slot, phys_addr_t table);
void pgtable_unmap_table(pgtable_slot slot);
// Writes a top-level entry (the live kernel table is written through its
// own window and lock).
void pgtable_write_top(u64 *pgdp, u64 val);
// Makes a freshly written valid kernel entry visible to the table walker.
void pgtable_sync_kernel_entry(void);

// The kernel's top-level table and the initial one built at boot.
extern "C" u64 swapper_pg_dir[];
extern "C" u64 init_pg_dir[], init_pg_end[];
void set_swapper_pgd(u64 *pgdp, u64 val);

// Kernel page tables at boot and after.
void paging_init(void);
void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot);
void mark_rodata_ro(void);
void mark_linear_text_alias_ro(void);
bool kernel_page_present_va(unsigned long addr);
struct mm_struct;
// Tables from the page allocator: a zeroed page (fatal when there is none);
// the second form marks and counts last- and middle-level tables.
phys_addr_t __pgd_pgtable_alloc(int shift);
phys_addr_t pgd_pgtable_alloc(int shift);
// Maps [virt, virt + size) -> phys in another address space than the
// kernel's; page_mappings_only forbids blocks and contiguous runs.
void create_pgd_mapping(struct mm_struct *mm, phys_addr_t phys, unsigned long virt,
                        phys_addr_t size, u64 prot, bool page_mappings_only);
// Tearing down kernel mappings (memory hot-remove): clears the leaves of
// [addr, end), releasing the mapped memory with free_mapped (else one TLB
// invalidation at the end); then frees the tables left empty whose span
// lies within [floor, ceiling) (ceiling 0: the top of the space).
struct vmem_altmap;
void unmap_hotplug_range(unsigned long addr, unsigned long end, bool free_mapped,
                         struct vmem_altmap *altmap);
void free_empty_tables(unsigned long addr, unsigned long end, unsigned long floor,
                       unsigned long ceiling);
// The linear map of [start, start + size), without freeing its memory.
void __remove_pgd_mapping(u64 *pgdir, unsigned long start, u64 size);
// The top-level table of a user address space: a zeroed page, or null.
u64 *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, u64 *pgd);
phys_addr_t early_pgtable_alloc(int shift);

// Page-table dump and the writable-and-executable check.
struct ptdump_state {
    int level;               // -1 before the first entry
    unsigned long start_address;
    u64 current_prot;
    int marker;              // index of the current address marker
    bool check_wx;
    unsigned long wx_pages;
    unsigned long uxn_pages;
    void (*print)(const char *text); // output, or none
};
struct ptdump_marker {
    unsigned long start_address;
    const char *name;
};
void ptdump_init(void);
void note_page(ptdump_state *st, const ptdump_marker *markers, unsigned long addr, int level,
               u64 val);
// Walks the table `pgdir` over [start, end) calling note_page for every
// leaf and hole; the table pages are reached through phys_to_virt.
void ptdump_walk(ptdump_state *st, const ptdump_marker *markers, const u64 *pgdir,
                 unsigned long start, unsigned long end);
bool ptdump_check_wx(void);

// The last-level entry of a kernel address in the live kernel table, or
// null where a level is empty or maps a block.
u64 *kernel_leaf_pte(unsigned long addr);
