// Areas of the vmalloc range: reserving them (vm_struct), populating
// vmalloc allocations with pages (2 MB blocks where allowed), mapping
// caller pages (vmap, vmap_pfn), and unmapping and freeing, with frees from
// interrupt context deferred to a per-CPU work item.
//
// Locking: see vmalloc_internal.h. Population and mapping take no lock;
// an area becomes visible under vmap_area_lock and loses VM_UNINITIALIZED
// after a write barrier.
#define pr_fmt(fmt) fmt
#include "vmalloc_internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/bitops.h>
#include <ovrel/printk.h>
#include <ovrel/percpu.h>
#include <ovrel/llist.h>
#include <ovrel/workqueue.h>
#include <ovrel/preempt.h>
#include <ovrel/sched.h>
#include <ovrel/mm.h>
#include <asm/pgtable.h>

#include "internal.h"

// Hands out kernel address ranges and puts memory behind them. A range starts in
// __get_vm_area_node, which pairs a vm_struct with a range from alloc_vmap_area. The vmalloc
// entries then collect pages into area->pages and map them, while vmap and vmap_pfn map what the
// caller brings. Freeing goes through __vunmap: the range is taken out and unmapped first, and
// only then are the page array, its pages and the vm_struct released. vfree_deferred_init_cpus
// must run before the first deferred free.
bool in_interrupt(void);

// Maps count frames (not memory) at addr; caller-built in the page-table code.
int vmap_pfn_range(unsigned long addr, const unsigned long *pfns, unsigned int count, u64 prot);

bool vmap_allow_huge = true;
// Counts pages that vmalloc itself allocated. Pages handed over through VM_MAP_PUT_PAGES are not
// added, so __vunmap does not subtract them.
static atomic_long_t nr_vmalloc_pages;

unsigned long vmalloc_nr_pages(void) { return (unsigned long)atomic_long_read(&nr_vmalloc_pages); }

// ---- reservation ------------------------------------------------------------------

static void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, const void *caller)
{
    // Walkers of the areas follow va->vm under this lock, so the fields and the link appear to
    // them together. The size includes the guard page.
    spin_lock(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = (void *)va->va_start;
    vm->size = va_size(va);
    vm->caller = caller;
    va->vm = vm;
    spin_unlock(&vmap_area_lock);
}

// Reserves a range without mapping anything into it. Returns null, with nothing left allocated,
// for a zero or wrapping size, lack of memory or no fitting range.
vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
                              unsigned long flags, unsigned long start, unsigned long end, int node,
                              gfp_t gfp_mask, const void *caller)
{
    BUG_ON(in_interrupt() || in_nmi());
    // With 4 KB pages, 1 byte becomes 4096 here and 8192 with the guard page. A size near the top
    // of the type wraps to zero and is refused next.
    size = ALIGN(size, 1UL << shift);
    if (unlikely(!size))
        return nullptr;
    // the guard page must not wrap the size either
    if (!(flags & VM_NO_GUARD) && unlikely(size + PAGE_SIZE < size))
        return nullptr;

    // I/O areas are aligned to their size rounded up to a power of two, whatever the caller asked
    // for. For 0x5000 bytes fls_long(0x4fff) is 15, giving 32 KB; the limits are one page and 1
    // GB.
    if (flags & VM_IOREMAP) {
        int k = fls_long(size - 1);
        k = k < PAGE_SHIFT ? PAGE_SHIFT : (k > 30 ? 30 : k);
        align = 1UL << k;
    }

    vm_struct *area = (vm_struct *)kzalloc(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!area))
        return nullptr;
    if (!(flags & VM_NO_GUARD))
        size += PAGE_SIZE;

    vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
                              caller);
}

vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
                              NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
                              NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct *find_vm_area(const void *addr)
{
    vmap_area *va = find_vmap_area((unsigned long)addr);
    return va ? va->vm : nullptr;
}

// Clearing va->vm under the lock claims the area, so a second removal of the same address gets
// null. Unmapping comes before the lazy free, or a new owner's mappings could be torn down. The
// caller must free the returned vm_struct.
vm_struct *remove_vm_area(const void *addr)
{
    spin_lock(&vmap_area_lock);
    vmap_area *va = __find_vmap_area((unsigned long)addr);
    if (!va || !va->vm) {
        spin_unlock(&vmap_area_lock);
        return nullptr;
    }
    vm_struct *vm = va->vm;
    va->vm = nullptr;
    spin_unlock(&vmap_area_lock);

    // the TLB is flushed by the lazy purge, before the range is reused
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
    return vm;
}

// Frees the range and the vm_struct but no pages. The area must still be registered at its own
// address, or the BUG_ON fires.
void free_vm_area(vm_struct *area)
{
    vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

// ---- freeing ----------------------------------------------------------------------

// Frees from interrupt context wait here; the address's first word links them.
struct vfree_deferred {
    llist_head list;
    work_struct wq;
};
static DEFINE_PER_CPU(vfree_deferred, vfree_deferred_lists);

// Runs in process context, where __vunmap may sleep. Taking the whole list leaves it empty, so the
// next deferred free queues the work again.
static void free_work(work_struct *w)
{
    vfree_deferred *p = container_of(w, vfree_deferred, wq);
    llist_node *t = llist_del_all(&p->list);
    while (t) {
        // The node sits inside the memory that __vunmap is about to unmap, so the link is read
        // first.
        llist_node *next = t->next;
        __vunmap(t, 1);
        t = next;
    }
}

void vfree_deferred_init_cpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        vfree_deferred *p = &per_cpu(vfree_deferred_lists, cpu);
        init_llist_head(&p->list);
        INIT_WORK(&p->wq, free_work);
    }
}

static void set_area_direct_map(const vm_struct *area, int (*set_direct_map)(page *page))
{
    for (unsigned int i = 0; i < area->nr_pages; i++)
        if (page_address(area->pages[i]))
            set_direct_map(area->pages[i]);
}

// Areas with VM_FLUSH_RESET_PERMS: no stale alias of their pages may stay
// in a TLB once the pages get their default linear-map permissions back.
static void vm_remove_mappings(vm_struct *area, int deallocate_pages)
{
    if (!(area->flags & VM_FLUSH_RESET_PERMS))
        return;
    if (!deallocate_pages) {
        vm_unmap_aliases();
        return;
    }
    // The bounds begin inverted so the first page with an address sets both. At page_order 9 the
    // index advances by 512 and each block extends the range by its full 2 MB.
    unsigned long start = ULONG_MAX, end = 0;
    unsigned int page_order = area->page_order;
    int flush_dmap = 0;
    for (unsigned int i = 0; i < area->nr_pages; i += 1U << page_order) {
        unsigned long addr = (unsigned long)page_address(area->pages[i]);
        if (addr) {
            start = min(addr, start);
            end = max(addr + (PAGE_SIZE << page_order), end);
            flush_dmap = 1;
        }
    }
    // The order matters: invalid entries first, so the TLB cannot reload an old translation, then
    // one flush for vmap and linear addresses, then the default permissions.
    set_area_direct_map(area, set_direct_map_invalid_noflush);
    _vm_unmap_aliases(start, end, flush_dmap);
    set_area_direct_map(area, set_direct_map_default_noflush);
}

// Common end of vfree and vunmap; deallocate_pages says whether the pages and their array go too.
// A misaligned or unknown address, such as one already freed, only warns.
void __vunmap(const void *addr, int deallocate_pages)
{
    if (!addr)
        return;
    if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr))
        return;

    vm_struct *area = remove_vm_area(addr);
    if (unlikely(!area)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    vm_remove_mappings(area, deallocate_pages);

    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            page *pg = area->pages[i];
            BUG_ON(!pg);
            __free_pages(pg, 0);
            __cond_resched();
        }
        if (!(area->flags & VM_MAP_PUT_PAGES))
            atomic_long_sub(area->nr_pages, &nr_vmalloc_pages);
        // An array larger than a page came from vmalloc itself and goes back the same way, nesting
        // until an array came from kmalloc.
        if (is_vmalloc_addr(area->pages))
            __vunmap(area->pages, 1);
        else
            kfree(area->pages);
    }
    kfree(area);
}

// llist_add returns true only when the list was empty, so a burst of frees queues the work once.
// The address must be non-null and its first word still writable.
static void __vfree_deferred(const void *addr)
{
    vfree_deferred *p = raw_cpu_ptr(&vfree_deferred_lists);
    if (llist_add((llist_node *)addr, &p->list))
        queue_work(system_wq, &p->wq);
}

static void __vfree(const void *addr)
{
    if (unlikely(in_interrupt() || in_nmi()))
        __vfree_deferred(addr);
    else
        __vunmap(addr, 1);
}

void vfree_atomic(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    __vfree_deferred(addr);
}

void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    __vfree(addr);
}

// The pages stay allocated even if the area was made with VM_MAP_PUT_PAGES; vfree is what releases
// those.
void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, 0);
}

// ---- mapping caller pages ---------------------------------------------------------

void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot)
{
    if (WARN_ON_ONCE(flags & VM_NO_GUARD))
        flags &= ~VM_NO_GUARD;
    if (count > totalram_pages())
        return nullptr;

    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    unsigned long addr = (unsigned long)area->addr;
    // PTE_PXN keeps the kernel from executing the mapping. On failure area->pages is not set yet,
    // so the caller still owns the pages and the array.
    if (vmap_pages_range_noflush(addr, addr + size, prot | PTE_PXN, pages, PAGE_SHIFT) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    // From here a vfree of the address frees the pages and the array, so the array must come from
    // kmalloc or vmalloc.
    if (flags & VM_MAP_PUT_PAGES) {
        area->pages = pages;
        area->nr_pages = count;
    }
    return area->addr;
}

void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot)
{
    // VM_IOREMAP makes the area size-aligned and makes vread return zeros for it instead of
    // touching the frames.
    vm_struct *area = get_vm_area_caller((unsigned long)count * PAGE_SIZE, VM_IOREMAP,
                                         __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (vmap_pfn_range((unsigned long)area->addr, pfns, count, prot)) {
        free_vm_area(area);
        return nullptr;
    }
    return area->addr;
}

// ---- vmalloc ----------------------------------------------------------------------

static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int order,
                                        unsigned int nr_pages, page **pages)
{
    // A result below nr_pages means failure, with the entries up to it left for the caller to
    // free. nr_pages must be a multiple of the block size, which the rounding in
    // __get_vm_area_node ensures, or the last block would overrun the array.
    unsigned int nr_allocated = 0;
    bool nofail = gfp & __GFP_NOFAIL;

    // Small pages in batches, so the bulk allocator never runs long.
    if (!order) {
        // The bulk call may come up short: 250 pages are asked for as 100, 100 and 50, and a short
        // batch leaves the rest to the single-page loop, which keeps __GFP_NOFAIL.
        gfp_t bulk_gfp = gfp & ~__GFP_NOFAIL;
        while (nr_allocated < nr_pages) {
            unsigned int nr_request = min(nr_pages - nr_allocated, 100U);
            unsigned int nr = (unsigned int)__alloc_pages_bulk(
                bulk_gfp, nid == NUMA_NO_NODE ? 0 : nid, nullptr, (int)nr_request, nullptr,
                pages + nr_allocated);
            nr_allocated += nr;
            __cond_resched();
            if (nr != nr_request)
                break;
        }
    }

    // The rest (or every block of a higher order) one at a time.
    if (order)
        gfp &= ~__GFP_NOFAIL;
    // Higher orders drop __GFP_NOFAIL because the caller can fall back to small pages. A fatal
    // signal ends the loop early unless the request must not fail.
    while (nr_allocated < nr_pages) {
        if (!nofail && fatal_signal_pending(current))
            break;
        page *pg = nid == NUMA_NO_NODE ? alloc_pages(gfp, order) : alloc_pages_node(nid, gfp, order);
        if (unlikely(!pg))
            break;
        // each 4 KB page is freed on its own later
        if (order)
            split_page(pg, order);
        for (unsigned int i = 0; i < (1U << order); i++)
            pages[nr_allocated + i] = nth_page(pg, i);
        __cond_resched();
        nr_allocated += 1U << order;
    }
    return nr_allocated;
}

// Gives a reserved area its pages and mapping. On failure the area itself is freed too, so the
// caller must not touch it again.
static void *__vmalloc_area_node(vm_struct *area, gfp_t gfp_mask, u64 prot, unsigned int page_shift,
                                 int node)
{
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
    const gfp_t orig_gfp_mask = gfp_mask;
    bool nofail = gfp_mask & __GFP_NOFAIL;
    unsigned long addr = (unsigned long)area->addr;
    unsigned long size = get_vm_area_size(area);
    unsigned int nr_small_pages = (unsigned int)(size >> PAGE_SHIFT);
    // One pointer for each small page, even when blocks are used. With 4 KB pages and 8-byte
    // pointers, 2 MB needs 4096 bytes and stays with kmalloc; one page more goes to vmalloc.
    unsigned long array_size = (unsigned long)nr_small_pages * sizeof(page *);

    gfp_mask |= __GFP_NOWARN;
    if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
        gfp_mask |= __GFP_HIGHMEM;

    // The array of a large area is itself virtually mapped; the array of
    // that array is small, so the recursion ends.
    if (array_size > PAGE_SIZE)
        area->pages = (page **)__vmalloc_node(array_size, 1, nested_gfp, node, area->caller);
    else
        area->pages = (page **)kmalloc(array_size, nested_gfp);
    if (!area->pages) {
        warn_alloc(orig_gfp_mask, nullptr,
                   "vmalloc error: size %lu, failed to allocated page array size %lu",
                   (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
        free_vm_area(area);
        return nullptr;
    }

    area->page_order = page_shift - PAGE_SHIFT;
    // The count is stored even when short, so __vfree returns exactly the pages obtained and the
    // counter balances.
    area->nr_pages = vm_area_alloc_pages(gfp_mask, node, area->page_order, nr_small_pages, area->pages);
    atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

    if (area->nr_pages != nr_small_pages) {
        if (!fatal_signal_pending(current))
            warn_alloc(orig_gfp_mask, nullptr,
                       "vmalloc error: size %lu, page order %u, failed to allocate pages",
                       (unsigned long)area->nr_pages * PAGE_SIZE, area->page_order);
        __vfree(area->addr);
        return nullptr;
    }

    // Page tables allocated for the mapping honour the caller's I/O and
    // file-system restrictions.
    unsigned int scope = 0;
    if ((gfp_mask & (__GFP_FS | __GFP_IO)) == __GFP_IO)
        scope = PF_MEMALLOC_NOFS;
    else if (!(gfp_mask & (__GFP_FS | __GFP_IO)))
        scope = PF_MEMALLOC_NOIO;
    // Bits already set by an outer scope are remembered, so ending this scope does not end that
    // one.
    unsigned int saved = current->flags & scope;
    current->flags |= scope;
    int ret;
    for (;;) {
        ret = vmap_pages_range_noflush(addr, addr + size, prot, area->pages, page_shift);
        if (!(nofail && ret < 0))
            break;
        schedule_timeout_uninterruptible(1);
    }
    current->flags = (current->flags & ~scope) | saved;

    if (ret < 0) {
        warn_alloc(orig_gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
                   (unsigned long)area->nr_pages * PAGE_SIZE);
        __vfree(area->addr);
        return nullptr;
    }
    return area->addr;
}

// The loop keeps the size unrounded so that a fallback starts afresh: 5 MB is reserved as 6 MB
// with 2 MB blocks and as 5 MB with small pages, guard page aside.
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
                           int node, const void *caller)
{
    const unsigned long real_size = size;
    const unsigned long real_align = align;
    unsigned int shift = PAGE_SHIFT;

    if (WARN_ON_ONCE(!size))
        return nullptr;
    if ((size >> PAGE_SHIFT) > totalram_pages()) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
        return nullptr;
    }

    if (vmap_allow_huge && (vm_flags & VM_ALLOW_HUGE_VMAP)) {
        // A request without a node is judged by its share for each online node: 3 MB on two nodes
        // is 1.5 MB each, below 2 MB, so small pages are used.
        unsigned long size_per_node = size;
        if (node == NUMA_NO_NODE && nr_online_nodes > 1)
            size_per_node /= nr_online_nodes;
        if (size_per_node >= PMD_SIZE) {
            shift = PMD_SHIFT;
            align = max(real_align, 1UL << shift);
        } else {
            align = max(real_align, PAGE_SIZE);
        }
    }

    for (;;) {
        // VM_UNINITIALIZED keeps show_numa_info away from the page array while it is being filled.
        vm_struct *area = __get_vm_area_node(real_size, align, shift,
                                             VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
                                             node, gfp_mask, caller);
        if (!area) {
            bool nofail = gfp_mask & __GFP_NOFAIL;
            warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s",
                       real_size, nofail ? ". Retrying." : "");
            if (nofail) {
                // Retries with the same block size; the fall back to small pages is for requests
                // that may fail and for failed population.
                schedule_timeout_uninterruptible(1);
                continue;
            }
        } else if (__vmalloc_area_node(area, gfp_mask, prot, shift, node)) {
            // readers test the flag, then read barrier, then the pages
            smp_wmb();
            area->flags &= ~VM_UNINITIALIZED;
            return area->addr;
        }

        // 2 MB blocks could not be had: fall back to small pages
        if (shift > PAGE_SHIFT) {
            shift = PAGE_SHIFT;
            align = real_align;
            continue;
        }
        return nullptr;
    }
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
                     const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, PAGE_KERNEL, 0,
                                node, caller);
}

// A macro, so that __builtin_return_address(0) is evaluated in the public function and the listing
// names that function's caller.
#define VMALLOC_ENTRY(size, align, gfp, flags, node)                                        \
    __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, PAGE_KERNEL, flags,   \
                         node, __builtin_return_address(0))

void *vmalloc(unsigned long size) { return VMALLOC_ENTRY(size, 1, GFP_KERNEL, 0, NUMA_NO_NODE); }
void *vzalloc(unsigned long size)
{
    return VMALLOC_ENTRY(size, 1, GFP_KERNEL | __GFP_ZERO, 0, NUMA_NO_NODE);
}
void *vmalloc_node(unsigned long size, int node) { return VMALLOC_ENTRY(size, 1, GFP_KERNEL, 0, node); }
void *vzalloc_node(unsigned long size, int node)
{
    return VMALLOC_ENTRY(size, 1, GFP_KERNEL | __GFP_ZERO, 0, node);
}
void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
    return VMALLOC_ENTRY(size, 1, gfp_mask, 0, NUMA_NO_NODE);
}
void *vmalloc_32(unsigned long size)
{
    return VMALLOC_ENTRY(size, 1, GFP_KERNEL | GFP_DMA32, 0, NUMA_NO_NODE);
}
// VM_USERMAP is one of the flags remap_vmalloc_range_partial accepts, and zeroing keeps old kernel
// data from reaching user space.
void *vmalloc_user(unsigned long size)
{
    return VMALLOC_ENTRY(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, VM_USERMAP, NUMA_NO_NODE);
}
void *vmalloc_32_user(unsigned long size)
{
    return VMALLOC_ENTRY(size, PAGE_SIZE, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, VM_USERMAP,
                         NUMA_NO_NODE);
}
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask)
{
    return VMALLOC_ENTRY(size, 1, gfp_mask, VM_ALLOW_HUGE_VMAP, NUMA_NO_NODE);
}

// With a 64-bit size_t, 2^61 elements of 8 bytes would wrap to 0; the checked product gives null
// instead of an area that is too small.
void *__vmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return VMALLOC_ENTRY(bytes, 1, flags, 0, NUMA_NO_NODE);
}
void *vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void *__vcalloc(size_t n, size_t size, gfp_t flags) { return __vmalloc_array(n, size, flags | __GFP_ZERO); }
void *vcalloc(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO); }
