// Host service: the page-table side of vmalloc (simulated mappings), and
// the page-allocator and scheduler calls the vmalloc allocator makes.
#include <host/vmalloc.h>
#include <host/pages.h>
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/sched.h>
#include <map>
#include <mutex>

namespace {
// Guards ptes. The mapping functions take it once for each page rather than for a whole range, so
// mappings made by two threads can interleave.
std::mutex vmap_lock;
std::map<unsigned long, unsigned long> ptes; // address -> page (host address)
long vmap_fail_countdown = -1;

// Runs under vmap_lock from map_one. A negative countdown never fails; with 2, the next two pages
// map and each later one fails, since the count stays at 0 until host_vmap_fail_after sets it
// again.
bool vmap_fail_now()
{
    if (vmap_fail_countdown < 0)
        return false;
    if (vmap_fail_countdown == 0)
        return true;
    vmap_fail_countdown--;
    return false;
}

int map_one(unsigned long addr, unsigned long target)
{
    std::lock_guard<std::mutex> g(vmap_lock);
    if (vmap_fail_now())
        return -ENOMEM;
    // A live entry is never overwritten: mapping an address twice warns and fails, which exposes
    // overlapping areas or a missed unmap.
    if (ptes.count(addr)) {
        WARN(1, "host vmap: %#lx already mapped\n", addr);
        return -ENOMEM;
    }
    ptes[addr] = target;
    return 0;
}
} // namespace

host_tlb_state host_tlb;
unsigned int ioremap_max_page_shift = 63;

size_t host_vmap_mapped_pages()
{
    std::lock_guard<std::mutex> g(vmap_lock);
    return ptes.size();
}
void host_vmap_fail_after(long n) { vmap_fail_countdown = n; }
// Drops the mappings only; an armed failure countdown and the recorded TLB flushes carry over.
void host_vmap_reset()
{
    std::lock_guard<std::mutex> g(vmap_lock);
    ptes.clear();
}

// Returns at the first error and leaves the pages mapped so far in ptes, so undoing a partial
// range is up to the caller.
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                               unsigned int page_shift)
{
    WARN_ON(page_shift < PAGE_SHIFT);
    // Counts base pages per block, and only the first page of each block is read from pages. With
    // page_shift at PAGE_SHIFT + 2, step is 4: pages[0] supplies four consecutive pages, then
    // pages[4] the next four. The inner loop doesn't check end, so the range must be a multiple of
    // the block size.
    unsigned long step = 1UL << (page_shift - PAGE_SHIFT);
    for (unsigned long i = 0; addr < end; i += step) {
        for (unsigned long j = 0; j < step; j++, addr += PAGE_SIZE) {
            if (WARN_ON(!pages[i]))
                return -ENOMEM;
            int err = map_one(addr, (unsigned long)pages[i] + j * PAGE_SIZE);
            if (err)
                return err;
        }
    }
    return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                             unsigned int page_shift)
{
    return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

// Enters one base page at a time whatever max_page_shift says, so the limit has no effect on the
// result.
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot,
                       unsigned int max_page_shift)
{
    BUG_ON(addr >= end);
    for (; addr < end; addr += PAGE_SIZE, phys_addr += PAGE_SIZE) {
        int err = map_one(addr, (unsigned long)phys_addr);
        if (err)
            return err;
    }
    return 0;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
    return vmap_range_noflush(addr, end, phys_addr, prot, ioremap_max_page_shift);
}

int vmap_pfn_range(unsigned long addr, const unsigned long *pfns, unsigned int count, u64 prot)
{
    for (unsigned int i = 0; i < count; i++, addr += PAGE_SIZE) {
        int err = map_one(addr, pfns[i] << PAGE_SHIFT);
        if (err)
            return err;
    }
    return 0;
}

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
    BUG_ON(start >= end);
    std::lock_guard<std::mutex> g(vmap_lock);
    // Half-open range: an entry at start goes, one at end stays. Holes are fine, because only
    // existing entries are erased.
    ptes.erase(ptes.lower_bound(start), ptes.lower_bound(end));
}
void vunmap_range_noflush(unsigned long start, unsigned long end) { __vunmap_range_noflush(start, end); }
void vunmap_range(unsigned long addr, unsigned long end)
{
    vunmap_range_noflush(addr, end);
    // The _noflush variant leaves host_tlb untouched, so the recorded flush count tells the two
    // apart.
    flush_tlb_kernel_range(addr, end);
}

page *vmalloc_to_page(const void *addr)
{
    std::lock_guard<std::mutex> g(vmap_lock);
    // Entries are keyed by page start, so any address within a page finds it, and the offset is
    // not added to the result.
    auto it = ptes.find((unsigned long)addr & PAGE_MASK);
    return it == ptes.end() ? nullptr : (page *)it->second;
}
unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    host_tlb.flushes++;
    host_tlb.start = start;
    host_tlb.end = end;
}

// No kernel image lives in the host's simulated range.
void vmap_reserve_boot_ranges(void) {}

// ---- page allocator and scheduler calls ----------------------------------------------

atomic_long_t _totalram_pages = {1L << 20};
unsigned int nr_online_nodes = 1;
nodemask_t node_memory_map = {1};

// Fills only the empty slots and stops at the first failed allocation. Slots already filled count
// too: with four slots, one of them preset, full success returns 4, not 3.
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
                                 list_head *page_list, page **page_array)
{
    int populated = 0;
    for (int i = 0; i < nr_pages; i++) {
        if (!page_array[i])
            page_array[i] = alloc_pages(gfp, 0);
        if (!page_array[i])
            break;
        populated++;
    }
    return (unsigned long)populated;
}

page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }

// Host page blocks cannot be freed piecewise: the host tests never ask
// for 2 MB vmalloc mappings.
void split_page(page *pg, unsigned int order) { BUG(); }

int __cond_resched(void) { return 0; }
long schedule_timeout_uninterruptible(long timeout) { return 0; }
bool fatal_signal_pending(task_struct *tsk) { return false; }

void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...)
{
    // Callers that expect failure pass __GFP_NOWARN, and nothing is formatted for them.
    if (gfp & __GFP_NOWARN)
        return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    pr_warn("%s\n", text);
}

int set_direct_map_invalid_noflush(page *pg) { return 0; }
int set_direct_map_default_noflush(page *pg) { return 0; }

// User page tables are not simulated: nothing can be inserted into a user
// area on the host.
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg) { return -ENOMEM; }
