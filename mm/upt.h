#pragma once
// Reading user page tables for the walkers (the mapped-page walk, the
// reverse-map walks, user-page lookups, the page-table walker): four levels
// of u64 entries reached through the linear map, and the user-entry bits.
#include "rmap_internal.h"
#include <ovrel/spinlock.h>
#include <ovrel/pgtable.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <asm/tlbflush.h>

// User-entry state on this architecture (dirty-bit management: a writable
// entry carries PTE_WRITE, and the hardware marks it dirty by clearing
// PTE_RDONLY; PTE_DIRTY is the software dirty bit).
static inline bool upte_present(u64 v) { return v & (PTE_VALID | PTE_PROT_NONE); }
static inline bool upte_valid(u64 v) { return v & PTE_VALID; }
// A no-access entry used for NUMA hinting (present but not valid).
static inline bool upte_protnone(u64 v) { return (v & (PTE_VALID | PTE_PROT_NONE)) == PTE_PROT_NONE; }
static inline bool upte_user(u64 v) { return v & PTE_USER; }
static inline bool upte_write(u64 v) { return v & PTE_WRITE; }
static inline bool upte_dirty(u64 v) { return (v & PTE_DIRTY) || ((v & PTE_WRITE) && !(v & PTE_RDONLY)); }
static inline bool upte_young(u64 v) { return v & PTE_AF; }
static inline unsigned long upte_pfn(u64 v) { return (v & PTE_ADDR_MASK) >> PAGE_SHIFT; }
static inline u64 upte_mkclean(u64 v) { return (v & ~PTE_DIRTY) | PTE_RDONLY; }
static inline u64 upte_wrprotect(u64 v)
{
    // keep a hardware-dirty entry dirty in software before dropping write
    if (upte_dirty(v))
        v |= PTE_DIRTY;
    return (v & ~PTE_WRITE) | PTE_RDONLY;
}
// Accessible for a request: valid, user-accessible, and writable if asked.
static inline bool upte_access_permitted(u64 v, bool write)
{
    return upte_valid(v) && upte_user(v) && (!write || upte_write(v));
}

// Upper-level entries: a table pointer, a block (huge) mapping, or empty.
static inline bool uent_table(u64 v) { return (v & PTE_TYPE_MASK) == PMD_TYPE_TABLE; }
static inline bool uent_block(u64 v) { return v && (v & PTE_TYPE_MASK) == PMD_TYPE_SECT; }
static inline u64 *uent_next(u64 v) { return (u64 *)phys_to_virt(v & PTE_ADDR_MASK); }

static inline u64 *upgd_slot(const mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }
static inline u64 *upud_slot(u64 pgd, unsigned long addr) { return uent_next(pgd) + pud_index(addr); }
static inline u64 *upmd_slot(u64 pud, unsigned long addr) { return uent_next(pud) + pmd_index(addr); }
static inline u64 *upte_slot(u64 pmd, unsigned long addr) { return uent_next(pmd) + pte_index(addr); }

// Clears the accessed flag of a user entry; flushes it from the TLB if it
// was set. Answers whether it was set.
int rmap_ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, u64 *ptep);
