// The resource tree in the image, and what the memory character device may
// touch through it; copies that clean to the point of persistence.
#include <ovrel/errno.h>
#include <ovrel/io.h>
#include <ovrel/ioport.h>
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/memblock.h>
#include <asm/memory.h>
#include <asm/sections.h>

KTEST(resource_devmem_is_allowed)
{
    // a device range nobody claimed, then claimed by a driver
    const unsigned long dev_pfn = 0x3eff0000UL >> PAGE_SHIFT;
    KEXPECT(devmem_is_allowed(dev_pfn) == 1);
    resource *r = request_mem_region(PFN_PHYS(dev_pfn), PAGE_SIZE, "ktest-dev");
    KASSERT(r);
    KEXPECT(iomem_is_exclusive(PFN_PHYS(dev_pfn) + 0x10));
    KEXPECT(devmem_is_allowed(dev_pfn) == 0);
    release_mem_region(PFN_PHYS(dev_pfn), PAGE_SIZE);
    KEXPECT(devmem_is_allowed(dev_pfn) == 1);

    // RAM is never allowed: start-up registered all memory and the image
    alignas(4096) static unsigned char ram_page[4096];
    unsigned long ram_pfn = PHYS_PFN(virt_to_phys(ram_page));
    KEXPECT(page_is_ram(ram_pfn));
    KEXPECT(devmem_is_allowed(ram_pfn) == 0);
}

// The standard resources: the image's code and data inside the System RAM
// that holds them.
KTEST(resource_standard_resources)
{
    resource *ram = lookup_resource(&iomem_resource, memblock_start_of_DRAM());
    KASSERT(ram);
    KEXPECT(!strcmp(ram->name, "System RAM"));
    KEXPECT((ram->flags & (IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY)) ==
            (IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY));
    phys_addr_t text = __pa_symbol(_stext);
    resource *holder = nullptr;
    for (resource *r = iomem_resource.child; r; r = r->sibling)
        if (r->start <= text && text <= r->end)
            holder = r;
    KASSERT(holder);
    KEXPECT(!strcmp(holder->name, "System RAM"));
    bool code = false, data = false;
    for (resource *c = holder->child; c; c = c->sibling) {
        code |= !strcmp(c->name, "Kernel code") && c->start == text;
        data |= !strcmp(c->name, "Kernel data") && c->end == __pa_symbol(init_pg_dir) - 1;
    }
    KEXPECT(code);
    KEXPECT(data);
}

// Every page the image's claims cover stays out of the page allocator:
// a page handed out from inside "Kernel data" (the boot page tables, given
// back after start-up) could never be claimed by its new owner.
KTEST(resource_kernel_claims_cover_only_kept_pages)
{
    int claims = 0;
    for (resource *ram = iomem_resource.child; ram; ram = ram->sibling) {
        for (resource *c = ram->child; c; c = c->sibling) {
            if (strcmp(c->name, "Kernel code") && strcmp(c->name, "Kernel data"))
                continue;
            claims++;
            unsigned long free = 0;
            for (unsigned long pfn = PHYS_PFN(c->start); pfn <= PHYS_PFN(c->end); pfn++)
                free += !PageReserved(pfn_to_page(pfn));
            KEXPECT(free == 0);
        }
    }
    KEXPECT(claims == 2);
}

KTEST(resource_flushcache_copies)
{
    alignas(4096) static unsigned char src[4096], dst[4096];
    for (int i = 0; i < 4096; i++)
        src[i] = (unsigned char)(i * 7 + 1);
    memset(dst, 0, sizeof(dst));
    memcpy_flushcache(dst + 3, src + 5, 1000);
    KEXPECT(!memcmp(dst + 3, src + 5, 1000) && dst[2] == 0 && dst[1003] == 0);
    memcpy_page_flushcache((char *)dst, virt_to_page(src), 100, 200);
    KEXPECT(!memcmp(dst, src + 100, 200));
    // from user memory: what could not be copied is reported
    KEXPECT(__copy_user_flushcache(dst, (const void __user *)0x10000UL, 64) == 64);
}

// Booted with "reserve=0x3f8,8,0x10000000,0x1000,0x400,1,0x500,1,0x600,1"
// (the boot scenario): four ranges kept, the fifth ignored.
KTEST(resource_reserve_option)
{
    if (strcmp(ktest_filter(), "resource_reserve_option"))
        return;
    resource *ports = lookup_resource(&ioport_resource, 0x3f8);
    KASSERT(ports);
    KEXPECT(!strcmp(ports->name, "reserved") && ports->end == 0x3ff);
    KEXPECT(ports->flags == (IORESOURCE_IO | IORESOURCE_BUSY));
    resource *mem = lookup_resource(&iomem_resource, 0x10000000);
    KASSERT(mem);
    KEXPECT(mem->end == 0x10000fff && mem->flags == (IORESOURCE_MEM | IORESOURCE_BUSY));
    KEXPECT(lookup_resource(&ioport_resource, 0x400));
    KEXPECT(lookup_resource(&ioport_resource, 0x500));
    KEXPECT(!lookup_resource(&ioport_resource, 0x600));
    // the claims hold against drivers
    KEXPECT(!request_region(0x3fa, 1, "serial"));
}
