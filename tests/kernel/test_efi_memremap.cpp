// Write-back mappings of firmware data: RAM through the linear map, memory
// outside it (the flash at physical 0 on the virt machine) through a mapping
// of its own that unmapping removes again.
#include <ovrel/ktest.h>
#include <ovrel/efi.h>
#include <ovrel/io.h>
#include <ovrel/memblock.h>
#include <ovrel/string.h>
#include <ovrel/vmalloc.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>

KTEST(efi_memremap_wb_outside_linear_map)
{
    // the flash: not memory, so not in the linear map
    const phys_addr_t flash = 0x100;
    KASSERT(!memblock_is_map_memory(flash));
    unsigned char *p = (unsigned char *)efi_memremap_wb(flash, 64);
    KASSERT(p);
    KEXPECT(is_vmalloc_addr(p));
    KEXPECT(((unsigned long)p & ~PAGE_MASK) == (flash & ~PAGE_MASK));
    void __iomem *dev = ioremap(flash, 64);
    KASSERT(dev);
    unsigned char want[64];
    memcpy_fromio(want, dev, sizeof(want));
    iounmap(dev);
    KEXPECT(!memcmp(p, want, sizeof(want)));
    vm_struct *area = find_vm_area((void *)((unsigned long)p & PAGE_MASK));
    KEXPECT(area != nullptr);
    efi_memunmap(p);
    KEXPECT(find_vm_area((void *)((unsigned long)p & PAGE_MASK)) == nullptr);

    // RAM: the linear map itself, and unmapping leaves it alone
    static unsigned char ram_data[32] = {7};
    phys_addr_t ram = virt_to_phys(ram_data);
    void *lin = efi_memremap_wb(ram + 8, 16);
    KEXPECT(lin == __va(ram + 8));
    efi_memunmap(lin);
    KEXPECT(*(volatile unsigned char *)__va(ram) == 7);

    // a range running from outside the linear map into RAM is refused
    phys_addr_t start = memblock_start_of_DRAM();
    if (memblock_is_map_memory(start))
        KEXPECT(efi_memremap_wb(start - PAGE_SIZE, 2 * PAGE_SIZE) == nullptr);
    KEXPECT(efi_memremap_wb(flash, 0) == nullptr);
}
