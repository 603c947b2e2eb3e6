// Services built on the vmap address space besides allocation: the
// vmallocinfo listing, reading vmalloc memory, remapping into user space,
// the object report, congruent areas for the per-CPU allocator's chunks,
// registration of areas before vmalloc_init, and the boot options.
//
// Locking: see vmalloc_internal.h.
#define pr_fmt(fmt) fmt
#include "vmalloc_internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/log2.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/seq_buf.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>

// Reports on, copies from and remaps areas that already exist, and places some areas by rules of
// its own. The readers walk the busy areas under vmap_area_lock, which keeps a vm_struct attached
// while they use it. pcpu_get_vm_areas searches the free ranges from the top for one base at which
// all requested areas fit, cuts them out, then publishes them as busy. vmlist is the
// address-sorted list of early areas, and the functions that add to it insist that
// vmap_initialized is still clear.
vm_struct *vmlist;

// ---- /proc/vmallocinfo ------------------------------------------------------------

static void show_numa_info(seq_buf *s, const vm_struct *v)
{
    unsigned int counters[MAX_NUMNODES];

    // the page array is complete only once the flag is gone
    if (READ_ONCE(v->flags) & VM_UNINITIALIZED)
        return;
    // Pairs with the write barrier in __vmalloc_node_range; without it nr_pages and the array
    // could be read stale.
    smp_rmb();

    memset(counters, 0, sizeof(counters));
    // The first page of each block stands for the whole block: at page_order 9 each step adds 512
    // to its node.
    unsigned int step = 1U << v->page_order;
    for (unsigned int nr = 0; nr < v->nr_pages; nr += step)
        counters[page_to_nid(v->pages[nr])] += step;
    int nid;
    for_each_node_with_memory(nid)
        if (counters[nid])
            seq_buf_printf(s, " N%u=%u", nid, counters[nid]);
}

static void show_vmap_area(seq_buf *s, const vmap_area *va)
{
    const vm_struct *v = va->vm;
    if (!v) {
        seq_buf_printf(s, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start,
                       (void *)va->va_end, (long)va_size(va));
        return;
    }

    seq_buf_printf(s, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
    if (v->caller)
        seq_buf_printf(s, " %pS", v->caller);
    if (v->nr_pages)
        seq_buf_printf(s, " pages=%d", (int)v->nr_pages);
    if (v->phys_addr)
        seq_buf_printf(s, " phys=%pa", &v->phys_addr);
    if (v->flags & VM_IOREMAP)
        seq_buf_puts(s, " ioremap");
    if (v->flags & VM_ALLOC)
        seq_buf_puts(s, " vmalloc");
    if (v->flags & VM_MAP)
        seq_buf_puts(s, " vmap");
    if (v->flags & VM_USERMAP)
        seq_buf_puts(s, " user");
    if (v->flags & VM_DMA_COHERENT)
        seq_buf_puts(s, " dma-coherent");
    if (is_vmalloc_addr(v->pages))
        seq_buf_puts(s, " vpages");
    show_numa_info(s, v);
    seq_buf_putc(s, '\n');
}

// The lock order is the purge mutex, vmap_area_lock, then purge_vmap_area_lock. The second loop
// lists ranges that were freed but not yet given back.
void vmalloc_info_show(seq_buf *s)
{
    // no purge may move ranges while the listing runs
    mutex_lock(&vmap_purge_lock);
    spin_lock(&vmap_area_lock);
    vmap_area *va;
    list_for_each_entry(va, &vmap_area_list, list)
        show_vmap_area(s, va);

    spin_lock(&purge_vmap_area_lock);
    list_for_each_entry(va, &purge_vmap_area_list, list)
        seq_buf_printf(s, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start,
                       (void *)va->va_end, (long)va_size(va));
    spin_unlock(&purge_vmap_area_lock);
    spin_unlock(&vmap_area_lock);
    mutex_unlock(&vmap_purge_lock);
}

// ---- reading ----------------------------------------------------------------------

// Copies count bytes at addr page by page; holes read as zeros.
static void aligned_vread(char *buf, const char *addr, unsigned long count)
{
    while (count) {
        // From page offset 0xf00 a count of 0x300 is copied as 0x100 and then 0x200, because
        // neighbouring pages need not be adjacent in the linear map.
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = PAGE_SIZE - offset;
        if (length > count)
            length = count;
        page *p = vmalloc_to_page(addr);
        if (p)
            memcpy(buf, (char *)page_address(p) + offset, length);
        else
            memset(buf, 0, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

// Returns 0 when the walk produced nothing, otherwise the full count asked for, even if the
// request was cut at the end of the address space.
long vread(char *buf, char *addr, unsigned long count)
{
    char *buf_start = buf;
    unsigned long buflen = count;

    // stop at the end of the address space
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;

    // Held across the copy: remove_vm_area must take it before it unmaps, so an area seen here
    // with a vm stays mapped.
    spin_lock(&vmap_area_lock);
    vmap_area *va = find_vmap_area_exceed_addr((unsigned long)addr);
    if (!va || (unsigned long)addr + count <= va->va_start)
        goto finished;

    for (; &va->list != &vmap_area_list; va = list_next_entry(va, list)) {
        if (!count)
            break;
        vm_struct *vm = va->vm;
        if (!vm)
            continue;
        char *vaddr = (char *)vm->addr;
        unsigned long size = get_vm_area_size(vm);
        if (addr >= vaddr + size)
            continue;
        // Fills the gap before this area with zeros, including guard pages and the ranges without
        // a vm that were skipped.
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            *buf++ = '\0';
            addr++;
            count--;
        }
        unsigned long n = (unsigned long)(vaddr + size - addr);
        if (n > count)
            n = count;
        // I/O memory is never read
        if (!(vm->flags & VM_IOREMAP))
            aligned_vread(buf, addr, n);
        else
            memset(buf, 0, n);
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    spin_unlock(&vmap_area_lock);

    if (buf == buf_start)
        return 0;
    if (buf != buf_start + buflen)
        memset(buf, 0, buflen - (unsigned long)(buf - buf_start));
    return (long)buflen;
}

// ---- user mappings and object reports ----------------------------------------------

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long pgoff, unsigned long size)
{
    unsigned long off;
    if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
        return -EINVAL;
    size = PAGE_ALIGN(size);
    if (!size || !PAGE_ALIGNED(uaddr) || !PAGE_ALIGNED(kaddr))
        return -EINVAL;

    vm_struct *area = find_vm_area(kaddr);
    if (!area || !(area->flags & (VM_USERMAP | VM_DMA_COHERENT)))
        return -EINVAL;
    // In an area of four 4 KB pages, pgoff 1 with 3 pages ends at 0x4000 and is accepted; with 4
    // pages it ends at 0x5000 and is refused. The guard page does not count as room.
    unsigned long end_index;
    if (__builtin_add_overflow(size, off, &end_index) || end_index > get_vm_area_size(area))
        return -EINVAL;

    kaddr = (char *)kaddr + off;
    while (size) {
        // On failure the pages inserted so far stay in vma, and undoing them is left to the
        // caller.
        int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(kaddr));
        if (ret)
            return ret;
        uaddr += PAGE_SIZE;
        kaddr = (char *)kaddr + PAGE_SIZE;
        size -= PAGE_SIZE;
    }
    // The mapping may not grow, since no pages were inserted for a larger one, and it stays out of
    // core dumps.
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff,
                                       vma->vm_end - vma->vm_start);
}

bool vmalloc_dump_obj(void *object)
{
    // Rounding up can take an object in the last page to the guard page, which still belongs to
    // the area's range.
    void *objp = (void *)PAGE_ALIGN((unsigned long)object);
    // Gives up rather than spins, so a report made while the lock is held cannot deadlock on it.
    if (!spin_trylock(&vmap_area_lock))
        return false;
    vmap_area *va = __find_vmap_area((unsigned long)objp);
    if (!va || !va->vm) {
        spin_unlock(&vmap_area_lock);
        return false;
    }
    vm_struct *vm = va->vm;
    // Copied out because the vm_struct can be freed once the lock is dropped, and printing comes
    // after that.
    unsigned int nr_pages = vm->nr_pages;
    unsigned long addr = (unsigned long)vm->addr;
    const void *caller = vm->caller;
    spin_unlock(&vmap_area_lock);
    pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, addr, caller);
    return true;
}

// ---- congruent areas for the per-CPU allocator ------------------------------------

// The free range with the highest start at or below addr.
static vmap_area *pvm_find_va_enclose_addr(unsigned long addr) __requires(free_vmap_area_lock)
{
    // A range that reaches addr ends the search; otherwise the best so far is kept while looking
    // right. With [10,20) and [40,50) free, 30 gives [10,20), so callers must check the end
    // themselves.
    vmap_area *va = nullptr;
    rb_node *n = free_vmap_area_root.rb_node;
    while (n) {
        vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
        if (tmp->va_start <= addr) {
            va = tmp;
            if (tmp->va_end >= addr)
                break;
            n = n->rb_right;
        } else {
            n = n->rb_left;
        }
    }
    return va;
}

// Walking the free list down from *va: the highest aligned end that lies
// above a free range's start; 0 (and *va none) when there is none.
static unsigned long pvm_determine_end_from_reverse(vmap_area **va, unsigned long align)
    __requires(free_vmap_area_lock)
{
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    vmap_area *v = *va;
    while (v) {
        // With align 0x1000 the range [0x1800,0x3800) gives 0x3000, while [0x1800,0x1c00) rounds
        // to 0x1000, not above its start, so the walk goes on downwards. Whether an area fits is
        // left to the caller.
        unsigned long addr = min(v->va_end & ~(align - 1), vmalloc_end);
        if (v->va_start < addr) {
            *va = v;
            return addr;
        }
        v = v->list.prev == &free_vmap_area_list ? nullptr : list_entry(v->list.prev, vmap_area, list);
    }
    *va = nullptr;
    return 0;
}

// Finds one base so that area i lies at base + offsets[i], keeping the distances between areas.
// The result is all or nothing: null, or an array to be freed with pcpu_free_vm_areas. No pages
// are mapped and no guard pages added.
vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                              size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    int area, area2, last_area, term_area;
    unsigned long base, start, size, end, last_end;
    bool purged = false;
    vmap_area **vas = nullptr;
    vm_struct **vms = nullptr;
    vmap_area *va;

    BUG_ON((align & ~PAGE_MASK) || !is_power_of_2(align));
    // Finds the area with the highest offset, whose end is the span of the whole group, and
    // insists that the areas are aligned and disjoint.
    for (last_area = 0, area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(!IS_ALIGNED(offsets[area], align));
        BUG_ON(!IS_ALIGNED(sizes[area], align));
        if (start > offsets[last_area])
            last_area = area;
        for (area2 = area + 1; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            BUG_ON(start2 < end && start < end2);
        }
    }
    last_end = offsets[last_area] + sizes[last_area];
    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    vms = (vm_struct **)kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL);
    vas = (vmap_area **)kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL);
    if (!vas || !vms)
        goto err_free2;
    for (area = 0; area < nr_vms; area++) {
        vas[area] = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
        vms[area] = (vm_struct *)kzalloc(sizeof(vm_struct), GFP_KERNEL);
        if (!vas[area] || !vms[area])
            goto err_free;
    }

retry:
    spin_lock(&free_vmap_area_lock);
    // Start from the top with the last area; each area that does not fit
    // moves the base down and becomes the one the circle must return to.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];
    va = pvm_find_va_enclose_addr(vmalloc_end);
    // Example: offsets 0 and 0x4000, sizes 0x2000, align 0x1000, with [0x10000,0x16000) and
    // [0x1c000,0x20000) free at the two ends of the vmalloc range. base starts at 0x1a000; area 0
    // hits the gap and moves it to 0x14000; area 1 then no longer fits and moves it to 0x10000,
    // where both fit.
    base = pvm_determine_end_from_reverse(&va, align) - end;

    for (;;) {
        // base may have wrapped below zero, and adding last_end to both sides undoes that: with
        // last_end 0x5000 and base 0 - 0x3000 the left side is 0x2000, not a huge number, and the
        // search ends.
        if (base + last_end < vmalloc_start + last_end)
            goto overflow;
        if (unlikely(!va))
            goto overflow;
        // The area sticks out above the free range, so base drops to a lower free end. Areas that
        // passed at the old base must pass again, hence the new term_area.
        if (base + end > va->va_end) {
            base = pvm_determine_end_from_reverse(&va, align) - end;
            term_area = area;
            continue;
        }
        if (base + start < va->va_start) {
            // The area starts below this range, so the next lower one is tried. With none left the
            // helper returns 0 and the overflow test ends the loop.
            va = rb_entry_safe(rb_prev(&va->rb_node), vmap_area, rb_node);
            base = pvm_determine_end_from_reverse(&va, align) - end;
            term_area = area;
            continue;
        }
        // Back at term_area, all areas have passed with the same base. With three areas the order
        // is 2, 1, 0; if 1 moves the base, 0 and 2 are checked after it.
        area = (area + nr_vms - 1) % nr_vms;
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        va = pvm_find_va_enclose_addr(base + end);
    }

    for (area = 0; area < nr_vms; area++) {
        start = base + offsets[area];
        size = sizes[area];
        va = pvm_find_va_enclose_addr(start);
        if (WARN_ON_ONCE(va == nullptr))
            goto recovery;
        if (WARN_ON_ONCE(va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start, size)))
            goto recovery;
        vas[area]->va_start = start;
        vas[area]->va_end = start + size;
    }
    spin_unlock(&free_vmap_area_lock);

    // The ranges have already left the free tree, so nobody else can take them between the two
    // locks.
    spin_lock(&vmap_area_lock);
    for (area = 0; area < nr_vms; area++) {
        insert_vmap_area(vas[area], &vmap_area_root, &vmap_area_list);
        vm_struct *vm = vms[area];
        vm->flags = VM_ALLOC;
        vm->addr = (void *)vas[area]->va_start;
        vm->size = va_size(vas[area]);
        vm->caller = (const void *)pcpu_get_vm_areas;
        vas[area]->vm = vm;
    }
    spin_unlock(&vmap_area_lock);
    kfree(vas);
    return vms;

recovery:
    // give back what was carved so far
    while (area--) {
        // The merged node now belongs to the free tree, so its pointer is dropped and the cleanup
        // below cannot free it a second time.
        merge_or_add_vmap_area_augment(vas[area], &free_vmap_area_root, &free_vmap_area_list);
        vas[area] = nullptr;
    }
overflow:
    spin_unlock(&free_vmap_area_lock);
    // Lazily freed ranges become available only through a purge, so one is forced and the search
    // repeated once, after nodes lost to the recovery are replaced.
    if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        for (area = 0; area < nr_vms; area++) {
            if (vas[area])
                continue;
            vas[area] = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
            if (!vas[area])
                goto err_free;
        }
        goto retry;
    }

err_free:
    for (area = 0; area < nr_vms; area++) {
        if (vas[area])
            kmem_cache_free(vmap_area_cachep, vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

// Gives back the ranges and the vm_structs but no pages; null entries are skipped.
void pcpu_free_vm_areas(vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        if (vms[i])
            free_vm_area(vms[i]);
    kfree(vms);
}

// ---- areas registered before vmalloc_init ------------------------------------------

void vm_area_add_early(vm_struct *vm)
{
    BUG_ON(vmap_initialized);
    vmap_reserve_boot_ranges();

    vm_struct *tmp, **p;
    // The caller has chosen the address. Areas may touch but not overlap, and vm goes before the
    // first area at or above it, which keeps the list sorted.
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        if (tmp->addr >= vm->addr) {
            BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
            break;
        }
        BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

// First fit; vm->size must be set beforehand. With [S,S+0x3000) and an area from S+0x5000 taken,
// size 0x2000 at align 0x1000 lands at S+0x3000, where the gap is just large enough; size 0x3000
// goes above the second area.
void vm_area_register_early(vm_struct *vm, size_t align)
{
    BUG_ON(vmap_initialized);
    vmap_reserve_boot_ranges();

    unsigned long addr = ALIGN(VMALLOC_START, align);
    vm_struct *cur, **p;
    for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
        unsigned long cur_start = (unsigned long)cur->addr;
        unsigned long cur_end = cur_start + cur->size;
        // areas wholly below the candidate do not limit it
        if (cur_end <= addr)
            continue;
        if (cur_start >= addr && cur_start - addr >= vm->size)
            break;
        addr = ALIGN(cur_end, align);
    }
    BUG_ON(addr > VMALLOC_END - vm->size);
    vm->addr = (void *)addr;
    vm->next = *p;
    *p = vm;
}

// ---- boot options ----------------------------------------------------------------

static int __init set_nohugevmalloc(char *str)
{
    // From then on __vmalloc_node_range no longer picks PMD_SHIFT; the option's value is ignored.
    vmap_allow_huge = false;
    return 0;
}
early_param("nohugevmalloc", set_nohugevmalloc);

static int __init set_nohugeiomap(char *str)
{
    ioremap_max_page_shift = PAGE_SHIFT;
    return 0;
}
early_param("nohugeiomap", set_nohugeiomap);
