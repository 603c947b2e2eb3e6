#pragma once
// Protections of user mappings and physical-memory mappings, and the
// architecture's huge-page sizes and contiguous-entry runs.
#include <ovrel/types.h>

// Memory-area access bits that index the protection map.
#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_ARM64_BTI 0x1000000UL

extern u64 protection_map[16];
// Execute-only mappings when the processor has enhanced privileged access
// never (entries 4 and 12 lose user read permission).
void adjust_protection_map(bool has_epan);
u64 vm_get_page_prot(unsigned long vm_flags);

// The frame is memory in the linear map.
bool pfn_is_map_memory(unsigned long pfn);
// Attributes for mapping physical memory through a memory device: RAM
// outside the linear map becomes device memory, synchronous-write opens of
// RAM become non-cacheable.
#define O_DSYNC_SYNC_FLAGS 0x101000U
u64 phys_mem_access_prot_flags(unsigned int file_flags, unsigned long pfn, unsigned long size,
                               u64 prot);
struct file;
unsigned int file_flags(const struct file *file);
static inline u64 phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
                                       u64 prot)
{
    return phys_mem_access_prot_flags(file_flags(file), pfn, size, prot);
}
bool ioremap_allowed(phys_addr_t phys_addr, size_t size, unsigned long prot);
bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t size, unsigned long flags);
bool valid_phys_addr_range(phys_addr_t addr, size_t size);
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size);

// Huge pages: 1 GB and 2 MB blocks, 32 MB and 64 KB contiguous runs.
bool arch_hugetlb_valid_size(unsigned long size);
// Entries a huge page of `size` takes, and the span of each (0 if unknown).
int num_contig_ptes(unsigned long size, size_t *pgsize);
unsigned long hugetlb_mask_last_page_size(unsigned long size);
u64 arch_make_huge_pte(u64 entry, unsigned int shift, unsigned long vm_flags);
// Entry state: dirty (software bit, or writable and not read-only), young.
static inline bool pte_dirty_val(u64 v)
{
    return (v & (1UL << 55)) || ((v & (1UL << 51)) && !(v & (1UL << 7)));
}
static inline bool pte_young_val(u64 v) { return v & (1UL << 10); }
u64 pte_mkdirty_val(u64 v);
// A contiguous run of `ncontig` entries, each `pgsize` apart.
// Read: the first entry with dirty and young folded in from all of them.
u64 contig_ptep_get(const u64 *ptep, int ncontig);
// Write: the frames advance by pgsize from the given entry's.
void contig_ptep_set(u64 *ptep, int ncontig, size_t pgsize, u64 entry);
// Clear: every entry swapped with 0; answers the folded old entry.
u64 contig_ptep_get_and_clear(u64 *ptep, int ncontig);
