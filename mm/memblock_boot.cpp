// Boot memory in the kernel only: the front ends on kernel virtual
// addresses (the host test layer has heap-backed ones of its own) and the
// hand-over to the page allocator, where every free frame goes to the buddy
// lists and reserved and no-map memory keeps reserved descriptors.
#define pr_fmt(fmt) fmt
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <asm/memory.h>

void memblock_set_handed_over(void);
// Page-allocator services of the hand-over.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void reset_all_zones_managed_pages(void);
void totalram_pages_add(long count);

#define memblock_dbg(fmt, ...)                                                \
    do {                                                                      \
        if (memblock_log_on)                                                  \
            pr_info(fmt, ##__VA_ARGS__);                                      \
    } while (0)

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
                                  NUMA_NO_NODE);
}

void memblock_free(void *ptr, size_t size)
{
    if (ptr)
        memblock_phys_free(virt_to_phys(ptr), size);
}

// Gives the free frames of [start_pfn, end_pfn) to the page allocator in
// naturally aligned blocks of at most order 10.
static unsigned long memblock_release_frames(unsigned long start, unsigned long end)
{
    unsigned long count = 0;
    while (start < end) {
        unsigned int order = min(10U, start ? (unsigned)__builtin_ctzl(start) : 10U);
        while (start + (1UL << order) > end)
            order--;
        memblock_free_pages(pfn_to_page(start), start, order);
        count += 1UL << order;
        start += 1UL << order;
    }
    return count;
}

void memblock_free_all(void)
{
    static bool zones_reset;
    if (!zones_reset) {
        zones_reset = true;
        reset_all_zones_managed_pages();
    }
    memblock_clear_hotplug(0, PHYS_ADDR_MAX);

    // reserved ranges and no-map memory keep their descriptors reserved
    for_each_memblock_entry(&memblock.reserved, r)
        if (r->size)
            reserve_bootmem_region(r->base, r->base + r->size, r->nid);
    for_each_memblock_entry(&memblock.memory, r)
        if (r->flags & MEMBLOCK_NOMAP)
            reserve_bootmem_region(r->base, r->base + r->size, r->nid);

    unsigned long pages = 0;
    phys_addr_t start, end;
    u64 i;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
        unsigned long start_pfn = PAGE_ALIGN(start) >> PAGE_SHIFT;
        unsigned long end_pfn = min(end >> PAGE_SHIFT, (phys_addr_t)boot_max_frame);
        if (start_pfn < end_pfn)
            pages += memblock_release_frames(start_pfn, end_pfn);
    }
    totalram_pages_add(pages);
    memblock_set_handed_over();
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    unsigned long cursor = PAGE_ALIGN(base) >> PAGE_SHIFT;
    unsigned long last = (base + size) >> PAGE_SHIFT;
    for (; cursor < last; cursor++) {
        memblock_free_pages(pfn_to_page(cursor), cursor, 0);
        totalram_pages_add(1);
    }
}
