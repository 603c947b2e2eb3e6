// Zapping: removing the page-table entries of a virtual range, dropping the
// mappings and references of the pages behind them and correcting the
// resident-set counters; the pages go to a TLB gather, which frees them
// after the flush.
//
// Locking: callers hold the mmap lock (reading for one area's range,
// writing for munmap and exit). PTEs are cleared under their table's lock
// with an atomic read-and-clear; a middle entry is re-read because a
// concurrent fault may change it under a reader of the mmap lock.
#include <ovrel/tlb.h>
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mmu_notifier.h>
#include <ovrel/maple_tree.h>
#include <ovrel/sched.h>
#include "memory_internal.h"
#include <ovrel/pagemap.h>

// What a zap keeps: with even_cows clear only file pages (and raw frames)
// go, so that truncating a file leaves a process's private copies.
struct zap_details {
    folio *single_folio;
    bool even_cows;
    unsigned int zap_flags;
};
#define ZAP_FLAG_DROP_MARKER 0x1U
#define ZAP_FLAG_UNMAP 0x2U

static bool should_zap_cows(const zap_details *details)
{
    return !details || details->even_cows;
}
// Whether a present page is left alone by this zap.
static bool should_skip_page(const zap_details *details, page *pg)
{
    if (should_zap_cows(details))
        return false;
    return pg && mem_page_anon(pg);
}

static unsigned long zap_pte_range(mmu_gather *tlb, vm_area_struct *vma, pmd_t *pmd,
                                   unsigned long addr, unsigned long end, zap_details *details)
{
    mm_struct *mm = tlb->mm;
    bool force_flush = false;
    int rss[NR_MM_COUNTERS];
    spinlock_t *ptl;

again:
    for (int &r : rss)
        r = 0;
    pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return end;
    pte_t *pte = start_pte;
    do {
        pte_t ptent = ptep_get(pte);
        if (pte_none(ptent))
            continue;
        if (need_resched())
            break;

        if (pte_present(ptent)) {
            page *pg = vm_normal_page(vma, addr, ptent);
            if (unlikely(should_skip_page(details, pg)))
                continue;
            ptent = ptep_get_and_clear(mm, addr, pte);
            tlb_remove_tlb_entry(tlb, addr);
            if (unlikely(!pg))
                continue;
            if (!mem_page_anon(pg)) {
                if (pte_dirty(ptent)) {
                    // the data written through the entry belongs to the file
                    (void)set_page_dirty(pg); // already dirty is fine
                    force_flush = true;
                }
                if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ))
                    set_bit(PG_referenced, &pg->flags);
            }
            rss[mm_counter(pg)]--;
            folio_remove_rmap_pte(page_folio(pg), pg, vma);
            if (unlikely(mem_page_mapcount(pg) < 0))
                print_bad_pte(vma, addr, ptent, pg);
            if (unlikely(__tlb_remove_page_size(tlb, pg, PAGE_SIZE))) {
                force_flush = true;
                addr += PAGE_SIZE;
                pte++;
                break;
            }
            continue;
        }

        // swap-format entries
        unsigned int type = pte_swp_type(ptent);
        if (type < 27) {
            if (!should_zap_cows(details))
                continue;
            rss[MM_SWAPENTS]--;
            // FIXME: the swap slot and its swap-cache page are freed once swap exists
        } else if (type >= 28 && type <= 30) {
            // FIXME: migration entries come with page migration; their page
            // counter is lowered here then
        } else if (!should_zap_cows(details)) {
            continue; // poisoned pages and markers of private copies stay
        }
        pte_clear(mm, addr, pte);
    } while (pte++, addr += PAGE_SIZE, addr != end);

    add_mm_rss_vec(mm, rss);
    // a dirty shared page must not be written through a stale TLB entry
    // after the lock is dropped: flush first
    if (force_flush)
        tlb_flush_mmu_tlbonly(tlb);
    pte_unmap_unlock(start_pte, ptl);
    if (force_flush) {
        force_flush = false;
        tlb_flush_mmu(tlb);
    }
    if (addr != end) {
        (void)__cond_resched();
        goto again;
    }
    return addr;
}

static unsigned long zap_pmd_range(mmu_gather *tlb, vm_area_struct *vma, pud_t *pud,
                                   unsigned long addr, unsigned long end, zap_details *details)
{
    pmd_t *pmd = pmd_offset(pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        pmd_t val = READ_ONCE(*pmd);
        // FIXME: huge and swap-format middle entries are split or zapped
        // whole once transparent huge pages exist; none can be created yet
        if (!pmd_none(val) && pmd_table(val))
            next = zap_pte_range(tlb, vma, pmd, addr, next, details);
        (void)__cond_resched();
        addr = next;
    } while (pmd++, addr != end);
    return addr;
}

static unsigned long zap_pud_range(mmu_gather *tlb, vm_area_struct *vma, pgd_t *pgd,
                                   unsigned long addr, unsigned long end, zap_details *details)
{
    pud_t *pud = pud_offset(pgd, addr);
    do {
        unsigned long next = pud_addr_end(addr, end);
        if (!pud_none_or_clear_bad(pud))
            next = zap_pmd_range(tlb, vma, pud, addr, next, details);
        addr = next;
    } while (pud++, addr != end);
    return addr;
}

void unmap_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long addr,
                      unsigned long end, zap_details *details)
{
    BUG_ON(addr >= end);
    tlb_start_vma(tlb, vma);
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(pgd))
            next = zap_pud_range(tlb, vma, pgd, addr, next, details);
        addr = next;
    } while (pgd++, addr != end);
    tlb_end_vma(tlb, vma);
}

static void unmap_single_vma(mmu_gather *tlb, vm_area_struct *vma, unsigned long start_addr,
                             unsigned long end_addr, zap_details *details)
{
    unsigned long start = max(vma->vm_start, start_addr);
    if (start >= vma->vm_end)
        return;
    unsigned long end = min(vma->vm_end, end_addr);
    if (end <= vma->vm_start || start >= end)
        return;
    // FIXME: probe points of file areas hear of the unmap once uprobes exist
    if (unlikely(vma->vm_flags & VM_HUGETLB)) {
        // FIXME: hugetlb areas are zapped by the huge-page code once it exists;
        // a failed mmap may have left one without a file, holding nothing
        return;
    }
    unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(mmu_gather *tlb, ma_state *mas, vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr)
{
    zap_details details = {.single_folio = nullptr, .even_cows = true,
                           .zap_flags = ZAP_FLAG_DROP_MARKER | ZAP_FLAG_UNMAP};
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, EVENT_UNMAP, 0, vma, vma->vm_mm, start_addr, end_addr);
    mmu_notifier_invalidate_range_start(&range);
    vm_area_struct *prev = nullptr;
    do {
        // a walk state not yet moved answers the first area again
        if (vma != prev)
            unmap_single_vma(tlb, vma, start_addr, end_addr, &details);
        prev = vma;
    } while ((vma = (vm_area_struct *)mas_find(mas, end_addr - 1)) != nullptr);
    mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long size)
{
    unsigned long end = start + size;
    mm_struct *mm = vma->vm_mm;
    mmu_gather tlb;
    mem_lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    // the area and every following one that starts before the end
    MA_STATE(mas, &mm->mm_mt, vma->vm_end, vma->vm_end);
    do {
        unmap_single_vma(&tlb, vma, start, end, nullptr);
    } while ((vma = (vm_area_struct *)mas_find(&mas, end - 1)) != nullptr);
    tlb_finish_mmu(&tlb);
}

void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size,
                           zap_details *details)
{
    mmu_gather tlb;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, EVENT_CLEAR, 0, vma, vma->vm_mm, address, address + size);
    mem_lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm);
    update_hiwater_rss(vma->vm_mm);
    mmu_notifier_invalidate_range_start(&range);
    unmap_single_vma(&tlb, vma, address, address + size, details);
    mmu_notifier_invalidate_range_end(&range);
    tlb_finish_mmu(&tlb);
}

void zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (!(vma->vm_flags & VM_PFNMAP) || address < vma->vm_start || address + size > vma->vm_end ||
        address + size < address)
        return;
    zap_page_range_single(vma, address, size, nullptr);
}

// Zaps the pages of file offsets [first, last] from every area of the
// file's tree.
static void unmap_mapping_range_tree(rb_root_cached *root, unsigned long first, unsigned long last,
                                     zap_details *details)
{
    vm_area_struct *vma;
    vma_interval_tree_foreach(vma, root, first, last) {
        unsigned long vba = vma->vm_pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        unsigned long zba = first > vba ? first : vba;
        unsigned long zea = last < vea ? last : vea;
        zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
                              details);
    }
}

void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr,
                         bool even_cows)
{
    zap_details details = {.single_folio = nullptr, .even_cows = even_cows, .zap_flags = 0};
    unsigned long last = start + nr - 1;
    if (last < start || nr == 0)
        last = ~0UL;
    i_mmap_lock_read(mapping);
    if (mapping_mapped(mapping))
        unmap_mapping_range_tree(&mapping->i_mmap, start, last, &details);
    i_mmap_unlock_read(mapping);
}

void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows)
{
    unsigned long hba = (unsigned long)holebegin >> PAGE_SHIFT;
    unsigned long hlen = ((unsigned long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // a length that overflows the index reaches the end of the file
    if (sizeof(holelen) > sizeof(hlen)) {
        long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (holeend & ~(long long)ULONG_MAX)
            hlen = ULONG_MAX - hba + 1;
    }
    unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

void unmap_mapping_folio(folio *f)
{
    address_space *mapping = f->page.mapping;
    // private copies stay: only the folio's own pages go
    zap_details details = {.single_folio = f, .even_cows = false, .zap_flags = 0};
    unsigned long first = f->page.index;
    unsigned long last = first + folio_nr_pages(f) - 1;
    i_mmap_lock_read(mapping);
    if (mapping_mapped(mapping))
        unmap_mapping_range_tree(&mapping->i_mmap, first, last, &details);
    i_mmap_unlock_read(mapping);
}
