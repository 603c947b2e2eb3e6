// Giving back the initial RAM disk's memory on the running allocator, and
// the memory report that allocation failures of start-up print.
#include <ovrel/ktest.h>
#include <ovrel/initrd.h>
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <ovrel/string.h>
#include <ovrel/delay.h>
#include "../../mm/internal.h"

static unsigned long free_now(void)
{
    __drain_all_pages(nullptr, true);
    refresh_cpu_vm_stats(false);
    return global_zone_page_state(NR_FREE_PAGES);
}

// The free count once it reads `want`, or after half a second: other
// threads take and give back pages of their own meanwhile.
static unsigned long free_settled(unsigned long want)
{
    for (int i = 0; i < 500 && free_now() != want; i++)
        msleep(1);
    return free_now();
}

// The free count once it held still for a few milliseconds: background
// work (page caches filled after start-up, slabs grown) settles first.
static unsigned long free_stable(void)
{
    unsigned long prev = free_now();
    for (int same = 0, i = 0; same < 3 && i < 200; i++) {
        msleep(10);
        unsigned long now = free_now();
        same = now == prev ? same + 1 : 0;
        prev = now;
    }
    return prev;
}

// Eight reserved pages stand in for a disk; the middle four for a
// crash-kernel reserve that overlaps it.
KTEST(initrd_free_keeps_crash_reserve)
{
    if (!NODE_DATA(0))
        return;
    unsigned long free_before = free_stable(), ram_before = totalram_pages();
    page *p = alloc_pages(GFP_KERNEL, 3);
    KASSERT(p);
    split_page(p, 3);
    for (int i = 0; i < 8; i++)
        __SetPageReserved(p + i);
    adjust_managed_page_count(p, -8);
    char *disk = (char *)page_address(p);
    memset(disk, 0xaa, 8 * PAGE_SIZE);

    unsigned long start = (unsigned long)disk;
    KEXPECT(free_initrd_outside(start, start + 8 * PAGE_SIZE, start + 2 * PAGE_SIZE,
                                start + 6 * PAGE_SIZE));
    // the pages outside the reserve went back to the allocator
    static const int outside[] = {0, 1, 6, 7};
    for (int i : outside)
        KEXPECT(!PageReserved(p + i));
    KEXPECT(free_settled(free_before - 4) == free_before - 4);
    KEXPECT(totalram_pages() == ram_before - 4);
    // the reserve's pages are kept, and hold nothing of the disk
    bool zero = true;
    for (unsigned long b = 2 * PAGE_SIZE; b < 6 * PAGE_SIZE; b++)
        zero &= disk[b] == 0;
    KEXPECT(zero);
    for (int i = 2; i < 6; i++) {
        KEXPECT(PageReserved(p + i));
        __ClearPageReserved(p + i);
        __free_pages(p + i, 0);
    }
    adjust_managed_page_count(p, 4);
    KEXPECT(free_settled(free_before) == free_before);
    KEXPECT(totalram_pages() == ram_before);
}

// The report itself is checked on the console by the boot scenario.
KTEST(initrd_show_mem_report)
{
    show_mem();
}
