// Write-protect faults: a write (or unshare) to a present entry that is not
// writable. The page is reused in place when this mapping is its only user,
// a shared file mapping is told its page becomes writable, or the page is
// copied into a new private anonymous page (copy-on-write).
//
// Locking: entered with the PTE lock held and orig_pte equal to the live
// entry; every path releases it. The copy path drops it for the allocation
// and copy and re-validates the entry before replacing it.
#include <ovrel/mmu_notifier.h>
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/vmstat.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgprot.h>
#include <ovrel/string.h>
#include "memory_internal.h"
#include <ovrel/pagemap.h>

static void mem_folio_unlock(folio *f) { folio_unlock(f); }
static bool mem_folio_trylock(folio *f) { return folio_trylock(f); }

void wp_page_reuse(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    count_vm_event(PGREUSE);
    pte_t entry = pte_mkyoung(vmf->orig_pte);
    entry = pte_mkdirty(entry);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(entry);
    // the read-only entry may be cached: ptep_set_access_flags flushes it
    (void)ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
}

// A raw frame (no descriptor counted) under a private writable mapping:
// copied through the linear map when it is ordinary memory.
static void cow_copy_raw_frame(page *dst, vm_fault *vmf)
{
    unsigned long pfn = pte_pfn(vmf->orig_pte);
    if (pfn_is_map_memory(pfn)) {
        memcpy(page_address(dst), page_address(pfn_to_page(pfn)), PAGE_SIZE);
        return;
    }
    // FIXME: device frames are copied through the faulting user address
    // with page faults disabled once the non-faulting user copy exists;
    // until then the private copy starts zeroed
    clear_page(page_address(dst));
}

// Copy-on-write: a new private page replaces the entry. The PTE lock is
// not held on entry; vmf->page is the old page (with a reference) or none.
static vm_fault_t wp_page_copy(vm_fault *vmf)
{
    bool unshare = vmf->flags & FAULT_UNSHARE;
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->vm_mm;
    page *old_page = vmf->page;
    page *new_page;
    vm_fault_t ret = 0;

    if (anon_vma_prepare(vma))
        goto oom;
    if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
        // writing the zero page: a zeroed page, nothing to copy
        new_page = alloc_zeroed_user_highpage_movable(vma, vmf->address);
        if (!new_page)
            goto oom;
    } else {
        new_page = mem_alloc_user_page(vma, vmf->address);
        if (!new_page)
            goto oom;
        if (old_page)
            copy_user_highpage(new_page, old_page, vmf->address, vma);
        else
            cow_copy_raw_frame(new_page, vmf);
    }
    if (mem_charge(page_folio(new_page), mm, GFP_KERNEL)) {
        put_page(new_page);
        goto oom;
    }
    mem_folio_mark_uptodate(page_folio(new_page));

    mmu_notifier_range range;
    mmu_notifier_range_init(&range, EVENT_CLEAR, 0, vma, mm, vmf->address & PAGE_MASK,
                            (vmf->address & PAGE_MASK) + PAGE_SIZE);
    mmu_notifier_invalidate_range_start(&range);
    vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (likely(vmf->pte && ptep_get(vmf->pte) == vmf->orig_pte)) {
        if (old_page) {
            if (!mem_page_anon(old_page)) {
                dec_mm_counter(mm, mm_counter_file(old_page));
                add_mm_counter_fast(mm, MM_ANONPAGES, 1);
            }
        } else {
            add_mm_counter_fast(mm, MM_ANONPAGES, 1);
        }
        pte_t entry = pte_mkyoung(pfn_pte(page_to_pfn(new_page), vma->vm_page_prot));
        if (unshare) {
            entry = pte_wrprotect(entry);
        } else {
            entry = pte_mkdirty(entry);
            if (vma->vm_flags & VM_WRITE)
                entry = pte_mkwrite(entry);
        }
        // clear and flush first, so that no CPU keeps using the old page
        // through a stale entry while the new one is visible
        (void)ptep_clear_flush(vma, vmf->address, vmf->pte);
        folio_add_new_anon_rmap(page_folio(new_page), vma, vmf->address);
        mem_lru_add(page_folio(new_page), vma);
        set_pte_at(mm, vmf->address, vmf->pte, entry);
        if (old_page)
            folio_remove_rmap_pte(page_folio(old_page), old_page, vma);
        // the reference of the old mapping goes with the caller's below
        new_page = old_page;
        if (!unshare)
            ret |= VM_FAULT_WRITE;
    }
    if (vmf->pte)
        pte_unmap_unlock(vmf->pte, vmf->ptl);
    mmu_notifier_invalidate_range_end(&range);
    // either the page that lost the race, or the old page's mapping reference
    if (new_page)
        put_page(new_page);
    if (old_page)
        put_page(old_page);
    return ret;
oom:
    if (old_page)
        put_page(old_page);
    return VM_FAULT_OOM;
}

vm_fault_t do_page_mkwrite(vm_fault *vmf)
{
    folio *f = page_folio(vmf->page);
    unsigned int old_flags = vmf->flags;
    vmf->flags = FAULT_WRITE | FAULT_MKWRITE;
    // FIXME: an active swap file refuses the write once swap files exist
    vm_fault_t ret = vmf->vma->vm_ops->page_mkwrite(vmf);
    vmf->flags = old_flags;
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED)))
        return ret;
    folio_lock(f);
    if (!f->page.mapping) {
        // truncated meanwhile: the access faults again
        mem_folio_unlock(f);
        return 0;
    }
    return ret | VM_FAULT_LOCKED;
}

vm_fault_t fault_dirty_shared_page(vm_fault *vmf)
{
    // FIXME: the file's modification time for areas without page_mkwrite
    // and dirty throttling come with the write-back issue
    (void)folio_mark_dirty(page_folio(vmf->page)); // already dirty is fine
    mem_folio_unlock(page_folio(vmf->page));
    return 0;
}

static vm_fault_t finish_mkwrite_fault(vm_fault *vmf)
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    vmf->pte = pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte)
        return VM_FAULT_NOPAGE;
    if (ptep_get(vmf->pte) != vmf->orig_pte) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return VM_FAULT_NOPAGE;
    }
    wp_page_reuse(vmf);
    return 0;
}

static vm_fault_t wp_pfn_shared(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        vmf->flags |= FAULT_MKWRITE;
        vm_fault_t ret = vma->vm_ops->pfn_mkwrite(vmf);
        if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
            return ret;
        return finish_mkwrite_fault(vmf);
    }
    wp_page_reuse(vmf);
    return VM_FAULT_WRITE;
}

static vm_fault_t wp_page_shared(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret = VM_FAULT_WRITE;
    get_page(vmf->page);
    if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        vm_fault_t tmp = do_page_mkwrite(vmf);
        if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
            put_page(vmf->page);
            return tmp;
        }
        tmp = finish_mkwrite_fault(vmf);
        if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
            mem_folio_unlock(page_folio(vmf->page));
            put_page(vmf->page);
            return tmp;
        }
    } else {
        wp_page_reuse(vmf);
        folio_lock(page_folio(vmf->page));
    }
    ret |= fault_dirty_shared_page(vmf);
    put_page(vmf->page);
    return ret;
}

// Whether an anonymous page that is not marked exclusive may be reused:
// only when this mapping holds its only reference.
static bool can_reuse_anon_page(vm_fault *vmf, page *pg)
{
    folio *f = page_folio(pg);
    if (mem_page_ksm(pg) || page_ref_count(&f->page) > 3)
        return false;
    if (!test_bit(PG_lru, &f->page.flags))
        mem_lru_add_drain();
    // FIXME: a swap-cache folio holds one more reference (and its slot is
    // freed here) once swap exists
    if (page_ref_count(&f->page) > 1)
        return false;
    if (!mem_folio_trylock(f))
        return false;
    if (mem_page_ksm(pg) || page_ref_count(&f->page) != 1) {
        mem_folio_unlock(f);
        return false;
    }
    page_move_anon_rmap(pg, vmf->vma);
    mem_folio_unlock(f);
    return true;
}

vm_fault_t do_wp_page(vm_fault *vmf)
{
    bool unshare = vmf->flags & FAULT_UNSHARE;
    vm_area_struct *vma = vmf->vma;

    if (!unshare && (vma->vm_flags & VM_UFFD_WP) && atomic_read(&vma->vm_mm->tlb_flush_pending))
        flush_tlb_page(vma, vmf->address);

    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);

    if (unshare && !vmf->page) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return 0;
    }
    if (!vmf->page) {
        if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
            return wp_pfn_shared(vmf);
        goto copy;
    }

    if (mem_page_anon(vmf->page)) {
        if (mem_page_anon_exclusive(vmf->page) || can_reuse_anon_page(vmf, vmf->page)) {
            if (unshare) {
                pte_unmap_unlock(vmf->pte, vmf->ptl);
                return 0;
            }
            wp_page_reuse(vmf);
            return VM_FAULT_WRITE;
        }
        goto copy;
    }
    if (unshare) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return 0;
    }
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
        return wp_page_shared(vmf);

copy:
    if (vmf->page)
        get_page(vmf->page);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    if (vmf->page && mem_page_ksm(vmf->page))
        count_vm_event(COW_KSM);
    return wp_page_copy(vmf);
}
