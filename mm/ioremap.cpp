// Mapping device memory into the vmalloc range.
#include <ovrel/vmalloc.h>
#include <ovrel/kernel.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/pgprot.h>

// Gives a physical range a page-aligned window in the vmalloc area and returns a pointer that
// keeps the caller's offset into the first page; iounmap masks that offset off again to find the
// window.
void __iomem *ioremap_prot(phys_addr_t phys_addr, size_t size, unsigned long prot)
{
    phys_addr_t last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;

    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr -= offset;
    // With 4 KiB pages, address 0x1ff0 and size 0x20 give offset 0xff0 and a rounded size of
    // 0x2000, two pages.
    size = PAGE_ALIGN(size + offset);
    if (!ioremap_allowed(phys_addr, size, prot))
        return nullptr;

    vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    unsigned long vaddr = (unsigned long)area->addr;
    area->phys_addr = phys_addr;
    if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
        free_vm_area(area);
        return nullptr;
    }
    return (void __iomem *)(vaddr + offset);
}

void iounmap(volatile void __iomem *addr)
{
    void *vaddr = (void *)((unsigned long)addr & PAGE_MASK);
    if (is_vmalloc_addr(vaddr))
        vunmap(vaddr);
}
