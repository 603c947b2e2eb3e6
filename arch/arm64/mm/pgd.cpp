// Top-level tables of user address spaces: one zeroed page each, charged
// to the owner's memory cgroup.
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <asm/pgtable.h>

#define GFP_PGTABLE_USER (GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT)

u64 *pgd_alloc(mm_struct *mm) { return (u64 *)__get_free_page(GFP_PGTABLE_USER); }

void pgd_free(mm_struct *mm, u64 *pgd) { free_page((unsigned long)pgd); }
