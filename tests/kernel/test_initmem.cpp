// The end-of-start-up memory steps: handing reserved ranges back to the page
// allocator, and (in a case that ends the kernel, run only when named
// exactly) freeing and unmapping the init sections.
#include <ovrel/initrd.h>
#include <ovrel/async.h>
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/reboot.h>
#include <ovrel/string.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

KTEST(initmem_free_reserved_area)
{
    // the allocator is up long before the cases run: its absence is a fault
    KASSERT(NODE_DATA(0));
    // eight single pages standing in for boot memory; pages 2-4 lie wholly
    // inside [base + 0x1800, base + 0x5000)
    page *pg = alloc_pages(GFP_KERNEL, 3);
    KASSERT(pg);
    split_page(pg, 3);
    char *base = (char *)page_address(pg);
    memset(base, 0x11, 8 * PAGE_SIZE);
    for (int i = 2; i <= 4; i++) {
        __SetPageReserved(pg + i);
        set_page_count(pg + i, 0);
    }
    unsigned long total = totalram_pages();

    KEXPECT(free_reserved_area(base + 0x1800, base + 0x5000, 0xcc, "ktest") == 3);
    KEXPECT(totalram_pages() == total + 3);
    bool poisoned = true;
    for (int i = 0x2000; i < 0x5000; i++)
        poisoned &= (unsigned char)base[i] == 0xcc;
    KEXPECT(poisoned);
    // the partial pages at both ends are left alone
    KEXPECT(base[0x1fff] == 0x11 && base[0x5000] == 0x11);
    KEXPECT(!PageReserved(pg + 3));

    // a range holding no whole page frees nothing; a negative poison
    // leaves the contents
    KEXPECT(free_reserved_area(base + 0x5001, base + 0x5fff, 0xcc, "ktest") == 0);
    __SetPageReserved(pg + 5);
    set_page_count(pg + 5, 0);
    KEXPECT(free_reserved_area(base + 0x5000, base + 0x6000, -1, nullptr) == 1);
    KEXPECT(base[0x5000] == 0x11);

    // the pages were counted already: take the four back off
    adjust_managed_page_count(pg, -4);
    static const int rest[] = {0, 1, 6, 7};
    for (int i : rest)
        __free_pages(pg + i, 0);
}

// The init sections go back to the allocator and out of the image's
// mapping; then read-only data is sealed as at the end of start-up. The
// start-up code that called the cases is gone afterwards: power off here.
KTEST(initmem_free_initmem)
{
    if (strcmp(ktest_filter(), "initmem_free_initmem"))
        KSKIP("ends the kernel: runs only as ktest=initmem_free_initmem");
    unsigned long total = totalram_pages();
    unsigned long init_pages = (unsigned long)(__init_end - __init_begin) >> PAGE_SHIFT;
    // as at the end of start-up: no init code may still run asynchronously
    // (the initial RAM disk is unpacked in a domain of its own)
    wait_for_initramfs();
    async_synchronize_full();
    free_initmem();
    bool ok = totalram_pages() == total + init_pages;
    ok &= !kernel_page_present_va((unsigned long)__init_begin);
    ok &= !kernel_page_present_va((unsigned long)__init_end - 1);
    ok &= !kernel_page_present_va((unsigned long)_einittext);
    // the neighbours stay
    ok &= kernel_page_present_va((unsigned long)__init_begin - 1);
    ok &= kernel_page_present_va((unsigned long)__init_end);
    // the linear alias holds the poison
    ok &= *(volatile unsigned char *)lm_alias(__init_begin) == 0xcc;
    mark_rodata_ro();
    pr_info("ktest: free_initmem %s\n", ok ? "passed" : "FAILED");
    kernel_power_off();
}
