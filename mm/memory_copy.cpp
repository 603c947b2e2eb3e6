// Copying page tables at fork. The child's entries point to the parent's
// pages, whose reference and map counts rise; in copy-on-write areas both
// sides are write-protected, and the first write by either faults into the
// write-protect path. An anonymous page that may be pinned for device I/O
// is copied for the child at once instead.
//
// Locking: both address spaces' mmap locks are held for writing; the
// child's PTE table lock is taken before the parent's. The parent's
// write_protect_seq is odd while entries are being write-protected, so that
// lockless pinning can notice and back off.
#include <ovrel/mmu_notifier.h>
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include "memory_internal.h"

// Pins raise a small page's reference count by this much each.
#define GUP_PIN_COUNTING_BIAS 1024

static bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// Whether fork copies this area's entries at all (else the child faults
// its pages in from the file).
static bool vma_needs_copy(vm_area_struct *dst_vma, vm_area_struct *src_vma)
{
    if (dst_vma->vm_flags & VM_UFFD_WP)
        return true;
    if (src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
        return true;
    return src_vma->anon_vma != nullptr;
}

// Whether an exclusive anonymous page may be pinned: then the child gets a
// copy and the parent keeps its page.
static bool page_maybe_dma_pinned(mm_struct *src_mm, page *pg)
{
    if (!test_bit(MMF_HAS_PINNED, &src_mm->flags))
        return false;
    folio *f = page_folio(pg);
    if (PageHead(&f->page))
        return atomic_read(&(&f->page)[1].compound_pincount) > 0;
    return page_ref_count(&f->page) >= GUP_PIN_COUNTING_BIAS;
}

// Why a pass stopped early.
enum copy_stop { COPY_DONE, COPY_RESCHED, COPY_NEED_PAGE };

// The child's own copy of a pinned page. Answers false when a page must be
// allocated first.
static bool copy_present_page(vm_area_struct *dst_vma, vm_area_struct *src_vma, pte_t *dst_pte,
                              unsigned long addr, int *rss, page **prealloc, page *pg)
{
    page *new_page = *prealloc;
    if (!new_page)
        return false;
    *prealloc = nullptr;
    copy_user_highpage(new_page, pg, addr, src_vma);
    mem_folio_mark_uptodate(page_folio(new_page));
    folio_add_new_anon_rmap(page_folio(new_page), dst_vma, addr);
    mem_lru_add(page_folio(new_page), dst_vma);
    rss[MM_ANONPAGES]++;
    pte_t pte = pte_mkdirty(pfn_pte(page_to_pfn(new_page), dst_vma->vm_page_prot));
    if (dst_vma->vm_flags & VM_WRITE)
        pte = pte_mkwrite(pte);
    set_pte_at(dst_vma->vm_mm, addr, dst_pte, pte);
    return true;
}

// One present entry. Answers false when the child needs a private page.
static bool copy_present_pte(vm_area_struct *dst_vma, vm_area_struct *src_vma, pte_t *dst_pte,
                             pte_t *src_pte, unsigned long addr, int *rss, page **prealloc)
{
    mm_struct *src_mm = src_vma->vm_mm;
    unsigned long vm_flags = src_vma->vm_flags;
    pte_t pte = ptep_get(src_pte);
    page *pg = vm_normal_page(src_vma, addr, pte);

    if (pg && mem_page_anon(pg)) {
        get_page(pg);
        if (mem_page_anon_exclusive(pg) && page_maybe_dma_pinned(src_mm, pg)) {
            put_page(pg);
            return copy_present_page(dst_vma, src_vma, dst_pte, addr, rss, prealloc, pg);
        }
        // now shared by both: neither may reuse it without checking
        mem_clear_anon_exclusive(pg);
        folio_add_anon_rmap_pte(page_folio(pg), pg, dst_vma, addr, RMAP_NONE);
        rss[MM_ANONPAGES]++;
    } else if (pg) {
        get_page(pg);
        folio_add_file_rmap_pte(page_folio(pg), pg, dst_vma);
        rss[mm_counter_file(pg)]++;
    }

    if (is_cow_mapping(vm_flags) && pte_write(pte)) {
        ptep_set_wrprotect(src_mm, addr, src_pte);
        pte = pte_wrprotect(pte);
    }
    if (vm_flags & VM_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);
    set_pte_at(dst_vma->vm_mm, addr, dst_pte, pte);
    return true;
}

// One PTE table, in passes that stop to give way or to allocate a page.
static int copy_pte_range(vm_area_struct *dst_vma, vm_area_struct *src_vma, pmd_t *dst_pmd,
                          pmd_t *src_pmd, unsigned long addr, unsigned long end)
{
    mm_struct *dst_mm = dst_vma->vm_mm;
    mm_struct *src_mm = src_vma->vm_mm;
    page *prealloc = nullptr;
    int ret = 0;

again:
    {
        int rss[NR_MM_COUNTERS] = {};
        int progress = 0;
        copy_stop stop = COPY_DONE;
        spinlock_t *dst_ptl, *src_ptl;

        if (pte_alloc(dst_mm, dst_pmd)) {
            ret = -ENOMEM;
            goto out;
        }
        pte_t *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        if (!dst_pte) {
            ret = -ENOMEM;
            goto out;
        }
        pte_t *src_pte = pte_offset_kernel(src_pmd, addr);
        src_ptl = pte_lockptr(src_mm, READ_ONCE(*src_pmd));
        ptl_lock_nested(src_ptl);
        pte_t *orig_src_pte = src_pte, *orig_dst_pte = dst_pte;

        do {
            if (progress >= 32) {
                progress = 0;
                if (need_resched()) {
                    stop = COPY_RESCHED;
                    break;
                }
            }
            pte_t ptent = ptep_get(src_pte);
            if (pte_none(ptent)) {
                progress++;
                continue;
            }
            if (unlikely(!pte_present(ptent))) {
                // FIXME: swap entries raise their swap count and migration
                // entries their page counter once swap and migration exist;
                // no such entry can exist before then
                set_pte_at(dst_mm, addr, dst_pte, ptent);
                progress += 8;
                continue;
            }
            if (!copy_present_pte(dst_vma, src_vma, dst_pte, src_pte, addr, rss, &prealloc)) {
                stop = COPY_NEED_PAGE;
                break;
            }
            // a page allocated for another address is no use here
            if (unlikely(prealloc)) {
                put_page(prealloc);
                prealloc = nullptr;
            }
            progress += 8;
        } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);

        ptl_unlock(src_ptl);
        add_mm_rss_vec(dst_mm, rss);
        pte_unmap_unlock(orig_dst_pte, dst_ptl);
        (void)orig_src_pte;
        (void)__cond_resched();

        if (stop == COPY_NEED_PAGE) {
            prealloc = mem_alloc_user_page(src_vma, addr);
            if (!prealloc || mem_charge(page_folio(prealloc), src_mm, GFP_KERNEL)) {
                ret = -ENOMEM;
                goto out;
            }
        }
        if (addr != end)
            goto again;
    }
out:
    if (unlikely(prealloc))
        put_page(prealloc);
    return ret;
}

static int copy_pmd_range(vm_area_struct *dst_vma, vm_area_struct *src_vma, pud_t *dst_pud,
                          pud_t *src_pud, unsigned long addr, unsigned long end)
{
    pmd_t *dst_pmd = pmd_alloc(dst_vma->vm_mm, dst_pud, addr);
    if (!dst_pmd)
        return -ENOMEM;
    pmd_t *src_pmd = pmd_offset(src_pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        // FIXME: huge and swap-format middle entries are copied by the huge
        // page code once it exists; none can be created yet
        if (!pmd_none_or_clear_bad(src_pmd) &&
            copy_pte_range(dst_vma, src_vma, dst_pmd, src_pmd, addr, next))
            return -ENOMEM;
        addr = next;
    } while (dst_pmd++, src_pmd++, addr != end);
    return 0;
}

static int copy_pud_range(vm_area_struct *dst_vma, vm_area_struct *src_vma, pgd_t *dst_pgd,
                          pgd_t *src_pgd, unsigned long addr, unsigned long end)
{
    pud_t *dst_pud = pud_alloc(dst_vma->vm_mm, dst_pgd, addr);
    if (!dst_pud)
        return -ENOMEM;
    pud_t *src_pud = pud_offset(src_pgd, addr);
    do {
        unsigned long next = pud_addr_end(addr, end);
        if (!pud_none_or_clear_bad(src_pud) &&
            copy_pmd_range(dst_vma, src_vma, dst_pud, src_pud, addr, next))
            return -ENOMEM;
        addr = next;
    } while (dst_pud++, src_pud++, addr != end);
    return 0;
}

int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma)
{
    unsigned long addr = src_vma->vm_start;
    unsigned long end = src_vma->vm_end;
    mm_struct *dst_mm = dst_vma->vm_mm;
    mm_struct *src_mm = src_vma->vm_mm;

    if (!vma_needs_copy(dst_vma, src_vma))
        return 0;
    if (unlikely(src_vma->vm_flags & VM_HUGETLB)) {
        // FIXME: hugetlb areas are copied by the huge-page code once it exists
        return 0;
    }

    bool is_cow = is_cow_mapping(src_vma->vm_flags);
    mmu_notifier_range range;
    if (is_cow) {
        // the parent's entries become read-only
        mmu_notifier_range_init(&range, EVENT_PROTECT_PAGE, 0, src_vma, src_mm, addr, end);
        mmu_notifier_invalidate_range_start(&range);
        WRITE_ONCE(src_mm->write_protect_seq, src_mm->write_protect_seq + 1);
        smp_wmb();
    }

    int ret = 0;
    pgd_t *src_pgd = pgd_offset(src_mm, addr);
    pgd_t *dst_pgd = pgd_offset(dst_mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(src_pgd) &&
            copy_pud_range(dst_vma, src_vma, dst_pgd, src_pgd, addr, next)) {
            ret = -ENOMEM;
            break;
        }
        addr = next;
    } while (dst_pgd++, src_pgd++, addr != end);

    if (is_cow) {
        smp_wmb();
        WRITE_ONCE(src_mm->write_protect_seq, src_mm->write_protect_seq + 1);
        mmu_notifier_invalidate_range_end(&range);
    }
    return ret;
}
