// Permission changes of live kernel mappings built from pages: the
// set_memory_* family over vmalloc areas.
#define pr_fmt(fmt) fmt
#include <asm/set_memory.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/vmalloc.h>

static int __change_memory_common(unsigned long start, unsigned long size, u64 set_mask,
                                  u64 clear_mask)
{
    int ret = 0;
    for (unsigned long addr = start; addr < start + size; addr += PAGE_SIZE) {
        u64 *ptep = kernel_leaf_pte(addr);
        if (!ptep) {
            ret = -EINVAL;
            break;
        }
        u64 v = (*ptep & ~clear_mask) | set_mask;
        WRITE_ONCE(*ptep, v);
        // a valid kernel entry must be seen by the table walker before use
        if ((v & (PTE_VALID | PTE_USER)) == PTE_VALID) {
            dsb(ishst);
            isb();
        }
    }
    flush_tlb_kernel_range(start, start + size);
    return ret;
}

static int change_memory_common(unsigned long addr, int numpages, u64 set_mask, u64 clear_mask)
{
    unsigned long start = addr;
    unsigned long size = PAGE_SIZE * (unsigned long)numpages;
    unsigned long end = start + size;

    if (WARN_ON_ONCE(!PAGE_ALIGNED(addr))) {
        start &= PAGE_MASK;
        end = start + size;
    }
    if (numpages < 0)
        return -EINVAL;

    // only whole vmalloc allocations: other mappings may use blocks or be
    // shared with code that does not expect their permissions to change
    vm_struct *area = find_vm_area((void *)addr);
    if (!area || end > (unsigned long)area->addr + get_vm_area_size(area) ||
        !(area->flags & VM_ALLOC))
        return -EINVAL;
    if (!numpages)
        return 0;

    // a read-only area must not stay writable through its linear alias
    if (can_set_direct_map() && (set_mask == PTE_RDONLY || clear_mask == PTE_RDONLY)) {
        for (unsigned int i = 0; i < area->nr_pages; i++)
            __change_memory_common((unsigned long)page_address(area->pages[i]), PAGE_SIZE,
                                   set_mask, clear_mask);
    }

    // lazily freed aliases could still map the pages with the old rights
    vm_unmap_aliases();
    return __change_memory_common(start, size, set_mask, clear_mask);
}

int set_memory_ro(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_RDONLY, PTE_WRITE);
}

int set_memory_rw(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_WRITE, PTE_RDONLY);
}

int set_memory_nx(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, PTE_PXN, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
    return change_memory_common(addr, numpages, 0, PTE_PXN);
}

int set_memory_valid(unsigned long addr, int numpages, int enable)
{
    if (enable)
        return __change_memory_common(addr, PAGE_SIZE * numpages, PTE_VALID, 0);
    return __change_memory_common(addr, PAGE_SIZE * numpages, 0, PTE_VALID);
}
