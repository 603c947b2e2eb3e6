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

// ---- user page-table entries ----------------------------------------------------------------
// Entries of user address spaces are plain 64-bit words; the helpers below
// test and build them. Dirty-bit management: a writable entry carries
// PTE_WRITE (the hardware's dirty-bit modifier); it is dirty when PTE_DIRTY
// (software) is set or when PTE_RDONLY is clear. A clean writable entry keeps
// PTE_RDONLY, so its first write faults (or is recorded by the hardware)
// and the fault path marks it dirty.
typedef u64 pte_t;
typedef u64 pmd_t;
typedef u64 pud_t;
typedef u64 pgd_t;

#define PTE_SPECIAL (1UL << 56)    // no page descriptor to account (raw frame, zero page)
#define PTE_DEVMAP (1UL << 57)     // device memory with page descriptors
#define PMD_PRESENT_INVALID (1UL << 59) // a huge entry made invalid but still present
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PGD 512
#define PUD_TYPE_TABLE 3UL
// Table descriptors of user tables forbid privileged execution below them.
#define PMD_TYPE_TABLE_USER (PMD_TYPE_TABLE | PMD_TABLE_PXN)

static inline bool pte_none(pte_t pte) { return pte == 0; }
static inline bool pte_valid(pte_t pte) { return pte & PTE_VALID; }
static inline bool pte_present(pte_t pte) { return pte & (PTE_VALID | PTE_PROT_NONE); }
// An entry the NUMA balancer made inaccessible (valid bit clear, present).
static inline bool pte_protnone(pte_t pte) { return (pte & (PTE_VALID | PTE_PROT_NONE)) == PTE_PROT_NONE; }
static inline bool pte_write(pte_t pte) { return pte & PTE_WRITE; }
static inline bool pte_rdonly(pte_t pte) { return pte & PTE_RDONLY; }
static inline bool pte_hw_dirty(pte_t pte) { return pte_write(pte) && !pte_rdonly(pte); }
static inline bool pte_sw_dirty(pte_t pte) { return pte & PTE_DIRTY; }
static inline bool pte_dirty(pte_t pte) { return pte_sw_dirty(pte) || pte_hw_dirty(pte); }
static inline bool pte_young(pte_t pte) { return pte & PTE_AF; }
static inline bool pte_special(pte_t pte) { return pte & PTE_SPECIAL; }
static inline bool pte_devmap(pte_t pte) { return pte & PTE_DEVMAP; }
static inline bool pte_user(pte_t pte) { return pte & PTE_USER; }
static inline bool pte_user_exec(pte_t pte) { return !(pte & PTE_UXN); }
static inline unsigned long pte_pfn(pte_t pte) { return (pte & PTE_ADDR_MASK) >> 12; }
static inline pte_t pfn_pte(unsigned long pfn, u64 prot) { return ((u64)pfn << 12) | (prot & ~PTE_ADDR_MASK); }

static inline pte_t pte_mkwrite(pte_t pte)
{
    pte |= PTE_WRITE;
    if (pte_sw_dirty(pte))
        pte &= ~PTE_RDONLY;
    return pte;
}
static inline pte_t pte_mkdirty(pte_t pte)
{
    pte |= PTE_DIRTY;
    if (pte_write(pte))
        pte &= ~PTE_RDONLY;
    return pte;
}
static inline pte_t pte_mkclean(pte_t pte) { return (pte & ~PTE_DIRTY) | PTE_RDONLY; }
// Write-protecting keeps a hardware-dirty state in the software bit.
static inline pte_t pte_wrprotect(pte_t pte)
{
    if (pte_hw_dirty(pte))
        pte |= PTE_DIRTY;
    return (pte & ~PTE_WRITE) | PTE_RDONLY;
}
static inline pte_t pte_mkyoung(pte_t pte) { return pte | PTE_AF; }
static inline pte_t pte_mkold(pte_t pte) { return pte & ~PTE_AF; }
static inline pte_t pte_mkspecial(pte_t pte) { return pte | PTE_SPECIAL; }
static inline pte_t pte_mkdevmap(pte_t pte) { return pte | PTE_DEVMAP | PTE_SPECIAL; }
// A new protection for an existing entry: frame, dirty, young and
// software bits stay.
static inline pte_t pte_modify(pte_t pte, u64 newprot)
{
    const u64 mask = PTE_USER | PTE_PXN | PTE_UXN | PTE_RDONLY | PTE_PROT_NONE | PTE_VALID |
                     PTE_WRITE | PTE_GP | PTE_ATTRINDX_MASK;
    if (pte_hw_dirty(pte))
        pte |= PTE_DIRTY;
    pte = (pte & ~mask) | (newprot & mask);
    // a dirty writable entry must stay writable without a fault
    if (pte_sw_dirty(pte) && pte_write(pte))
        pte &= ~PTE_RDONLY;
    return pte;
}

// Swap-format (not present, not empty) entries: exclusive bit 2, type in
// bits 3-7, offset in bits 8-57.
#define SWP_TYPE_SHIFT 3
#define SWP_TYPE_BITS 5
#define SWP_OFFSET_SHIFT 8
#define SWP_OFFSET_BITS 50
#define PTE_SWP_EXCLUSIVE (1UL << 2)
static inline unsigned int pte_swp_type(pte_t pte) { return (pte >> SWP_TYPE_SHIFT) & 31; }
static inline unsigned long pte_swp_offset(pte_t pte)
{
    return (pte >> SWP_OFFSET_SHIFT) & ((1UL << SWP_OFFSET_BITS) - 1);
}
static inline pte_t mk_swp_pte(unsigned int type, unsigned long offset)
{
    return ((u64)(type & 31) << SWP_TYPE_SHIFT) |
           ((offset & ((1UL << SWP_OFFSET_BITS) - 1)) << SWP_OFFSET_SHIFT);
}

// Middle, upper and top entries.
static inline bool pmd_none(pmd_t pmd) { return pmd == 0; }
static inline bool pmd_present(pmd_t pmd) { return pmd & (PTE_VALID | PMD_PRESENT_INVALID); }
static inline bool pmd_table(pmd_t pmd) { return (pmd & PTE_TYPE_MASK) == PMD_TYPE_TABLE; }
static inline bool pmd_sect(pmd_t pmd) { return (pmd & PTE_TYPE_MASK) == PMD_TYPE_SECT; }
static inline bool pmd_trans_huge(pmd_t pmd) { return pmd && pmd_present(pmd) && !pmd_table(pmd); }
static inline bool pmd_devmap(pmd_t pmd) { return pmd & PTE_DEVMAP; }
// Anything but an empty entry or a table pointer.
static inline bool pmd_bad(pmd_t pmd) { return !pmd_table(pmd); }
static inline unsigned long pmd_pfn(pmd_t pmd) { return (pmd & PTE_ADDR_MASK) >> 12; }
static inline bool pud_none(pud_t pud) { return pud == 0; }
static inline bool pud_present(pud_t pud) { return pud & PTE_VALID; }
static inline bool pud_bad(pud_t pud) { return !pmd_table(pud); }
static inline bool pgd_none(pgd_t pgd) { return pgd == 0; }
static inline bool pgd_bad(pgd_t pgd) { return !pmd_table(pgd); }
// The table a table descriptor points to, in the linear map.
static inline phys_addr_t table_phys(u64 entry) { return entry & PTE_ADDR_MASK; }

// Stores an entry of a user address space: a valid user-executable page is
// made coherent for instruction fetch first; a new valid entry is ordered
// before whatever follows (a retried access, a flush).
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
// Atomically reads and clears an entry.
static inline pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    return __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
}
// Atomically write-protects a live entry (hardware may set dirty meanwhile).
static inline void ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    pte_t old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(ptep, &old, pte_wrprotect(old), false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}
static inline pte_t ptep_get(const pte_t *ptep) { return __atomic_load_n(ptep, __ATOMIC_RELAXED); }
static inline pmd_t pmdp_get(const pmd_t *pmdp) { return __atomic_load_n(pmdp, __ATOMIC_RELAXED); }
static inline void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    __atomic_store_n(ptep, 0UL, __ATOMIC_RELAXED);
}
struct vm_area_struct;
// Merges access, dirty and write state into a live entry; flushes the page
// for a write. Answers whether the entry changed.
bool ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry,
                           int dirty);
