// The resource tree in the image, and what the memory character device may
// touch through it; copies that clean to the point of persistence.
#include <ovrel/errno.h>
#include <ovrel/io.h>
#include <ovrel/ioport.h>
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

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

    // RAM is never allowed
    alignas(4096) static unsigned char ram_page[4096];
    unsigned long ram_pfn = PHYS_PFN(virt_to_phys(ram_page));
    resource ram = {PFN_PHYS(ram_pfn), PFN_PHYS(ram_pfn + 1) - 1, "System RAM",
                    IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY};
    bool inserted = insert_resource(&iomem_resource, &ram) == 0;
    KEXPECT(inserted);
    KEXPECT(page_is_ram(ram_pfn));
    KEXPECT(devmem_is_allowed(ram_pfn) == 0);
    if (inserted)
        remove_resource(&ram);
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
