// Host service: pages. A page record is the page's own address (see
// host/pages.h); allocations come from aligned host memory.
#include <ovrel/highmem.h>
#include <host/pages.h>
#include <map>
#include <mutex>

namespace {
// Models pages as plain aligned host memory, with the bookkeeping in side tables keyed by page
// address. Allocation, reference counts and compound pages are independent of each other: dropping
// the last reference frees no memory, and a folio has an order and index only between
// host_folio_make and host_folio_forget. Turning a page into its address or frame number is a cast
// or shift of the same pointer. One lock covers both tables, and the helpers in this namespace
// expect their caller to hold it.
std::mutex pages_lock;
std::map<const page *, long> refs;
struct compound_info {
    unsigned int order;
    unsigned long index;
    bool huge;
};
std::map<const page *, compound_info> compounds;
long allocated;
long fail_countdown = -1;

// A countdown of 2 lets two allocations through and then fails every later one, as zero is not
// decremented further; a negative value turns failures off.
bool fail_now()
{
    if (fail_countdown < 0)
        return false;
    if (fail_countdown == 0)
        return true;
    fail_countdown--;
    return false;
}

// The compound page that holds p, if any.
const std::pair<const page *const, compound_info> *find_compound(const page *p)
{
    // upper_bound gives the first head above p, so the one before it is the only candidate as long
    // as compounds do not overlap. An order 2 head covers four pages: head + 3 pages is found,
    // head + 4 pages is not.
    auto it = compounds.upper_bound(p);
    if (it == compounds.begin())
        return nullptr;
    --it;
    unsigned long size = PAGE_SIZE << it->second.order;
    if ((unsigned long)p < (unsigned long)it->first + size)
        return &*it;
    return nullptr;
}
} // namespace

long host_page_refs(const page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto it = refs.find(p);
    return it == refs.end() ? 0 : it->second;
}
long host_pages_allocated() { return allocated; }
// Leaves the compounds and the allocation total as they are, so folios still have to be forgotten
// one by one.
void host_pages_reset()
{
    std::lock_guard<std::mutex> g(pages_lock);
    refs.clear();
    fail_countdown = -1;
}
void host_pages_fail_after(long n) { fail_countdown = n; }

folio *host_folio_make(void *mem, unsigned int order, unsigned long index, bool huge)
{
    std::lock_guard<std::mutex> g(pages_lock);
    compounds[(page *)mem] = {order, index, huge};
    return (folio *)mem;
}
void host_folio_forget(folio *f)
{
    std::lock_guard<std::mutex> g(pages_lock);
    compounds.erase((page *)f);
}

page *alloc_pages(gfp_t gfp, unsigned int order)
{
    {
        std::lock_guard<std::mutex> g(pages_lock);
        if (fail_now())
            return nullptr;
        // Counted in single pages, so order 3 adds 8; __free_pages needs the same order to bring
        // the total back.
        allocated += 1L << order;
    }
    void *p = aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
    if (gfp & __GFP_ZERO)
        memset(p, 0, PAGE_SIZE << order);
    else
        memset(p, 0xa5, PAGE_SIZE << order);
    return (page *)p;
}
void __free_pages(page *p, unsigned int order)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> g(pages_lock);
        allocated -= 1L << order;
    }
    free(p);
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    return (unsigned long)alloc_pages(gfp, order);
}
void free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        __free_pages((page *)addr, order);
}

void page_ref_take(page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    refs[p]++;
}
// A page with no entry starts from zero, so an unmatched put leaves -1, which host_page_refs then
// reports.
void put_page(page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    refs[p]--;
}
void folio_put(folio *f) { put_page((page *)f); }

void *page_address(const page *p) { return (void *)p; }
page *virt_to_page(const void *addr) { return host_page(addr); }
page *nth_page(page *p, unsigned long n) { return (page *)((char *)p + n * PAGE_SIZE); }
phys_addr_t page_to_phys(const page *p) { return (phys_addr_t)(unsigned long)p; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)p >> PAGE_SHIFT; }

page *compound_head(page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto c = find_compound(p);
    return c ? (page *)c->first : p;
}
unsigned long compound_nr(page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto c = find_compound(p);
    // Only the head reports the full size: for order 2 the head gives 4 and its tail pages give 1.
    return c && c->first == p ? 1UL << c->second.order : 1;
}
bool PageHeadHuge(const page *p)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto it = compounds.find(p);
    return it != compounds.end() && it->second.huge;
}
unsigned long folio_nr_pages(const folio *f)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto it = compounds.find((const page *)f);
    return it == compounds.end() ? 1 : 1UL << it->second.order;
}
page *folio_page(folio *f, unsigned long n) { return nth_page((page *)f, n); }
loff_t folio_pos(const folio *f)
{
    std::lock_guard<std::mutex> g(pages_lock);
    auto it = compounds.find((const page *)f);
    return it == compounds.end() ? 0 : (loff_t)(it->second.index << PAGE_SHIFT);
}

void flush_dcache_page(page *p) {}

void *kmap_local_page(page *p) { return (void *)p; }
void kunmap_local(const void *addr) {}
void *kmap_atomic(page *p) { return (void *)p; }
void kunmap_atomic(const void *addr) {}
