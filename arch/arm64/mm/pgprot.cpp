// User page protections, attributes of physical-memory mappings and the
// entry-level side of huge pages.
#include <asm/pgprot.h>
#include <asm/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Turns VM flags and physical frames into arm64 entry attributes, and handles huge pages that may
// span several entries. The shared state is protection_map: adjust_protection_map rewrites two of
// its slots and vm_get_page_prot reads it, so a value handed out earlier does not follow a later
// adjustment. For a contiguous run, num_contig_ptes gives the entry count and step that the
// contig_ptep functions take; these treat the run as one entry, merging the dirty and accessed
// state of its members.
#define PROT_NONE_USER 0x0460000000000f82UL // not valid, present-but-inaccessible, NX
#define PROT_READONLY 0x0060000000000fc3UL   // user read-only, never executable
#define PROT_READONLY_EXEC 0x0020000000000fc3UL
#define PROT_SHARED 0x0068000000000fc3UL     // user read-write, never executable
#define PROT_SHARED_EXEC 0x0028000000000fc3UL
#define PROT_EXECONLY 0x0020000000000f83UL

// Indexed by the read, write, execute and shared flags, from bit 0 upwards. Private writable slots
// are read-only, so that the first write faults and can be given its own copy: index 3 yields
// PROT_READONLY, index 11 PROT_SHARED.
u64 protection_map[16] = {
    PROT_NONE_USER,     PROT_READONLY,      PROT_READONLY,      PROT_READONLY,
    PROT_READONLY_EXEC, PROT_READONLY_EXEC, PROT_READONLY_EXEC, PROT_READONLY_EXEC,
    PROT_NONE_USER,     PROT_READONLY,      PROT_SHARED,        PROT_SHARED,
    PROT_READONLY_EXEC, PROT_READONLY_EXEC, PROT_SHARED_EXEC,   PROT_SHARED_EXEC,
};

void adjust_protection_map(bool has_epan)
{
    if (has_epan) {
        protection_map[VM_EXEC] = PROT_EXECONLY;
        protection_map[VM_EXEC | VM_SHARED] = PROT_EXECONLY;
    }
}

u64 vm_get_page_prot(unsigned long vm_flags)
{
    u64 prot = protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
    if (vm_flags & VM_ARM64_BTI)
        prot |= PTE_GP;
    return prot;
}

bool pfn_is_map_memory(unsigned long pfn)
{
    // Frames beyond 52 address bits are refused before the shift below, which could otherwise drop
    // high bits and turn a bogus frame into a real RAM address.
    if (pfn >> (52 - PAGE_SHIFT))
        return false;
    return memblock_is_map_memory((phys_addr_t)pfn << PAGE_SHIFT);
}

u64 phys_mem_access_prot_flags(unsigned int file_flags, unsigned long pfn, unsigned long size,
                               u64 prot)
{
    u64 prot_val = prot & 0xff9fffffffffffe3UL; // no type, no execute
    // Whatever is not mapped RAM becomes device memory regardless of the file flags, so this test
    // has to come before the one for synchronous access.
    if (!pfn_is_map_memory(pfn))
        return prot_val | PTE_ATTRINDX(MT_DEVICE_nGnRnE) | PTE_PXN | PTE_UXN;
    if (file_flags & O_DSYNC_SYNC_FLAGS)
        return prot_val | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_PXN | PTE_UXN;
    return prot;
}

bool ioremap_allowed(phys_addr_t phys_addr, size_t size, unsigned long prot)
{
    // The end is inclusive, so a region that stops exactly at 1 << 48 still passes.
    phys_addr_t last = phys_addr + size - 1;
    if (last >= (1ULL << 48))
        return false;
    // RAM in the linear map must not get a second, uncached alias
    if (WARN_ON(pfn_is_map_memory(phys_addr >> PAGE_SHIFT)))
        return false;
    return true;
}

bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t size, unsigned long flags)
{
    return pfn_is_map_memory(offset >> PAGE_SHIFT);
}

bool valid_phys_addr_range(phys_addr_t addr, size_t size)
{
    return memblock_is_region_memory(addr, size) && memblock_is_map_memory(addr);
}

bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
    return (((phys_addr_t)pfn << PAGE_SHIFT) + size) < (1ULL << 48);
}

// --- huge pages ----------------------------------------------------------------------

bool arch_hugetlb_valid_size(unsigned long size)
{
    return size == PUD_SIZE || size == CONT_PMD_SIZE || size == PMD_SIZE || size == CONT_PTE_SIZE;
}

int num_contig_ptes(unsigned long size, size_t *pgsize)
{
    *pgsize = size;
    switch (size) {
    case PUD_SIZE:
    case PMD_SIZE:
        return 1;
    case CONT_PMD_SIZE:
        *pgsize = PMD_SIZE;
        return CONT_PMDS;
    case CONT_PTE_SIZE:
        *pgsize = PAGE_SIZE;
        return CONT_PTES;
    default:
        return 0;
    }
}

unsigned long hugetlb_mask_last_page_size(unsigned long size)
{
    switch (size) {
    case PUD_SIZE:
        // ORed into a huge page's address, the result leads to the last huge page under the same
        // next-level table. For 2 MB pages it is 1 GB - 2 MB = 0x3fe00000.
        return PGDIR_SIZE - PUD_SIZE;
    case CONT_PMD_SIZE:
        return PUD_SIZE - CONT_PMD_SIZE;
    case PMD_SIZE:
        return PUD_SIZE - PMD_SIZE;
    case CONT_PTE_SIZE:
        return PMD_SIZE - CONT_PTE_SIZE;
    default:
        return 0;
    }
}

u64 arch_make_huge_pte(u64 entry, unsigned int shift, unsigned long vm_flags)
{
    unsigned long pagesize = 1UL << shift;
    entry &= ~PTE_TABLE_BIT; // a block
    switch (pagesize) {
    case PUD_SIZE:
    case PMD_SIZE:
        break;
    case CONT_PMD_SIZE:
        entry |= PTE_CONT;
        break;
    case CONT_PTE_SIZE:
        // At the last level a leaf needs both type bits, so the table bit cleared above has to be
        // put back.
        entry = (entry & ~PTE_TYPE_MASK) | PTE_TYPE_PAGE | PTE_CONT;
        break;
    default:
        pr_warn("%s: unrecognized huge page size 0x%lx\n", "arch_make_huge_pte", pagesize);
        WARN_ON(1);
        break;
    }
    return entry;
}

u64 pte_mkdirty_val(u64 v)
{
    v |= 1UL << 55;
    if (v & PTE_WRITE)
        v &= ~PTE_RDONLY;
    return v;
}

static u64 fold_state(u64 into, u64 from)
{
    if (pte_dirty_val(from))
        into = pte_mkdirty_val(into);
    if (pte_young_val(from))
        into |= PTE_AF;
    return into;
}

u64 contig_ptep_get(const u64 *ptep, int ncontig)
{
    u64 orig = *(const volatile u64 *)ptep;
    // The bits of an entry that is not present need not be attributes, so nothing may be merged
    // into it.
    if (!pte_present_val(orig) || !(orig & PTE_CONT))
        return orig;
    for (int i = 0; i < ncontig; i++)
        orig = fold_state(orig, *(const volatile u64 *)&ptep[i]);
    return orig;
}

void contig_ptep_set(u64 *ptep, int ncontig, size_t pgsize, u64 entry)
{
    // The address advances by pgsize per entry while the attributes stay the same: with a 4 KB
    // step, entry 3 gets the base plus 0x3000.
    phys_addr_t pa = pte_phys_val(entry);
    u64 attrs = entry & ~PTE_ADDR_MASK;
    for (int i = 0; i < ncontig; i++, pa += pgsize)
        *(volatile u64 *)&ptep[i] = (pa & PTE_ADDR_MASK) | attrs;
}

u64 contig_ptep_get_and_clear(u64 *ptep, int ncontig)
{
    // The exchange reads and clears in one step, so a dirty or accessed bit that the hardware sets
    // meanwhile is not lost.
    u64 orig = __atomic_exchange_n(&ptep[0], 0, __ATOMIC_RELAXED);
    for (int i = 1; i < ncontig; i++)
        orig = fold_state(orig, __atomic_exchange_n(&ptep[i], 0, __ATOMIC_RELAXED));
    return orig;
}
