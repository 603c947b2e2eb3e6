// Filling and write-protecting ranges registered with a userfaultfd context,
// on behalf of the user-space handler. Everything runs under the mmap lock
// held for reading; entries change under their page-table lock, and a hole
// that a concurrent fault filled first answers -EEXIST.
#include <ovrel/userfaultfd_k.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pgtable.h>
#include <ovrel/pagemap.h>
#include <ovrel/rmap.h>
#include <ovrel/shmem_fs.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/sched.h>
#include <ovrel/tlb.h>
#include <ovrel/uaccess.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include "memory_internal.h"
#include "internal.h"

namespace {

// copy takes its bytes from the handler's buffer, zeropage maps the shared zero page, and cont
// maps a page already in the shared-memory cache.
enum class mfill { copy, zeropage, cont };

unsigned long page_index_in(const vm_area_struct *vma, unsigned long addr)
{
    // With 4 KiB pages, vm_pgoff 16, vm_start 0x10000 and addr 0x12000 give index 18.
    return vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
}

// Whether addr lies at or past the end of the area's file.
bool past_file_end(const vm_area_struct *vma, unsigned long addr)
{
    loff_t size = i_size_read(file_inode(vma->vm_file));
    // Rounded up so that a partly used last page still counts: with 4 KiB pages a size of 5000
    // gives 2, so indexes 0 and 1 are inside and 2 is past the end.
    unsigned long max_off = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    return page_index_in(vma, addr) >= max_off;
}

// The registered area holding all of [start, start + len), or none.
vm_area_struct *find_dst_vma(mm_struct *mm, unsigned long start, unsigned long len)
    __requires_shared(mm->mmap_lock)
{
    vm_area_struct *vma = find_vma(mm, start);
    // find_vma answers the first area ending above start, which may begin after it, so both ends
    // need checking. A range spanning two adjacent areas is refused.
    if (!vma || start < vma->vm_start || start + len > vma->vm_end)
        return nullptr;
    if (!vma->vm_userfaultfd_ctx)
        return nullptr;
    return vma;
}

u64 *mm_alloc_pmd(mm_struct *mm, unsigned long addr)
{
    pud_t *pud = pud_alloc(mm, pgd_offset(mm, addr), addr);
    if (!pud)
        return nullptr;
    return pmd_alloc(mm, pud, addr);
}

// Works in up to two rounds through *carried. The first allocates a page and tries the copy; if
// that falls short, the page is handed back in *carried with -ENOENT. The caller fills it and
// calls again, and this time the page is taken over and *carried cleared. On every other outcome
// the page is either mapped or released here.
int mfill_atomic_pte_copy(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long dst_addr,
                          unsigned long src_addr, page **carried, bool wp_copy)
{
    page *pg = *carried;
    if (!pg) {
        folio *nf = vma_alloc_folio(GFP_USER_PAGE, 0, vma, dst_addr, false);
        if (!nf)
            return -ENOMEM;
        pg = &nf->page;
        // The mmap lock is held: a fault on the handler's buffer here could
        // wait on a writer of another address space that waits on us.
        pagefault_disable();
        // With page faults disabled, a source page that is not present makes the copy stop short
        // instead of sleeping; left is the number of bytes not copied.
        unsigned long left = copy_from_user(page_address(pg), (const void __user *)src_addr, PAGE_SIZE);
        pagefault_enable();
        if (left) {
            *carried = pg; // copied again outside the lock
            return -ENOENT;
        }
        flush_dcache_page(pg);
    } else {
        *carried = nullptr;
    }
    folio *f = page_folio(pg);
    mem_folio_mark_uptodate(f);
    if (mem_charge(f, mm, GFP_KERNEL)) {
        put_page(pg);
        return -ENOMEM;
    }
    // On success the page's reference passes to the new entry; on failure it is still ours to
    // drop.
    int ret = mfill_atomic_install_pte(mm, pmd, vma, dst_addr, pg, true, wp_copy);
    if (ret)
        put_page(pg);
    return ret;
}

int mfill_zeropage_pte(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long addr)
{
    // Write-protected so that a later write faults and gets a page of its own instead of changing
    // the shared zero page. Special, so it is not treated as an ordinary counted page; hence no
    // reverse map or counter update here.
    pte_t entry = pte_wrprotect(pte_mkclean(pte_mkspecial(pfn_pte(zero_pfn(), vma->vm_page_prot))));
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!pte)
        return -EFAULT;
    int ret = 0;
    // Checked under the page-table lock, together with the test for an existing entry, so that
    // neither result is stale with regard to other holders of that lock.
    if (vma->vm_file && past_file_end(vma, addr))
        ret = -EFAULT;
    else if (!pte_none(ptep_get(pte)))
        ret = -EEXIST;
    else
        set_pte_at(mm, addr, pte, entry);
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// Maps the folio the cache already holds, without allocating one. The lookup returns it locked and
// referenced: the lock is always dropped, while the reference stays with the entry on success and
// is put back on failure.
int mfill_continue_pte(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long addr, bool wp_copy)
{
    inode *ino = file_inode(vma->vm_file);
    folio *f = nullptr;
    // a hole, or an offset past the end of the file
    if (shmem_get_folio(ino, page_index_in(vma, addr), &f, SHMEM_GET_NOALLOC) || !f)
        return -EFAULT;
    int ret;
    page *pg = &f->page;
    if (test_bit(PG_hwpoison, &pg->flags)) {
        ret = -EIO;
    } else {
        ret = mfill_atomic_install_pte(mm, pmd, vma, addr, pg, false, wp_copy);
    }
    folio_unlock(f);
    if (ret)
        folio_put(f);
    return ret;
}

int mfill_atomic_pte(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long dst_addr,
                     unsigned long src_addr, page **carried, mfill kind, bool wp_copy)
{
    if (kind == mfill::cont)
        return mfill_continue_pte(mm, pmd, vma, dst_addr, wp_copy);
    if (kind == mfill::copy)
        return mfill_atomic_pte_copy(mm, pmd, vma, dst_addr, src_addr, carried, wp_copy);
    return mfill_zeropage_pte(mm, pmd, vma, dst_addr);
}

// The area checks of a fill: 0, or -EINVAL.
int check_fill_area(vm_area_struct *vma, mfill kind, bool wp_copy)
{
    if (wp_copy && !(vma->vm_flags & VM_UFFD_WP))
        return -EINVAL;
    // FIXME: huge-TLB areas are filled huge page by huge page once huge-TLB
    // pages can be allocated for user areas.
    if (vma->vm_flags & VM_HUGETLB)
        return -EINVAL;
    // Decided before the private-only rules below, so continuing also works on shared areas.
    if (kind == mfill::cont)
        return vma_is_shmem(vma) ? 0 : -EINVAL;
    if (vma_is_anonymous(vma) && (vma->vm_flags & VM_SHARED)) {
        WARN_ON_ONCE(true);
        return -EINVAL;
    }
    if (!vma_is_anonymous(vma) && !vma_is_shmem(vma))
        return -EINVAL;
    // FIXME: shared shared-memory areas are filled by the page cache's own
    // atomic fill once it exists; only private areas are filled here.
    if (vma->vm_flags & VM_SHARED)
        return -EINVAL;
    return 0;
}

// Fills page by page and answers the bytes filled, or an error only if there were none. With 4 KiB
// pages, a three-page request whose second page is already present answers 4096, not -EEXIST; the
// caller has to resume from there to see the error.
ssize_t mfill_atomic(mm_struct *mm, unsigned long dst_start, unsigned long src_start, unsigned long len,
                     atomic_t *mmap_changing, mfill kind, bool wp_copy) __no_thread_safety_analysis
{
    BUG_ON(dst_start & ~PAGE_MASK);
    BUG_ON(len & ~PAGE_MASK);
    // Catches both a zero length and a range that wraps around.
    BUG_ON(dst_start + len <= dst_start);

    ssize_t copied = 0;
    long err;
    page *carried = nullptr;
    unsigned long dst_addr = dst_start, src_addr = src_start;

retry:
    mmap_read_lock(mm);
    err = -EAGAIN;
    // Looked at again after each retry, since the address space may have begun to change while the
    // lock was dropped.
    if (mmap_changing && atomic_read(mmap_changing))
        goto out_unlock;
    {
        err = -ENOENT;
        // Looked up for the whole original range even on a retry, while dst_addr and copied keep
        // their progress.
        vm_area_struct *vma = find_dst_vma(mm, dst_start, len);
        if (!vma)
            goto out_unlock;
        err = check_fill_area(vma, kind, wp_copy);
        if (err)
            goto out_unlock;
        err = -ENOMEM;
        // Private areas receive anonymous pages, whose reverse map needs the anon_vma in place
        // before the first install.
        if (!(vma->vm_flags & VM_SHARED) && anon_vma_prepare(vma))
            goto out_unlock;

        while (dst_addr < dst_start + len) {
            err = -ENOMEM;
            u64 *pmd = mm_alloc_pmd(mm, dst_addr);
            if (!pmd)
                break;
            u64 pmdval = READ_ONCE(*pmd);
            if (pmdval && !pmd_table(pmdval)) {
                err = -EEXIST;
                break;
            }
            // err is still -ENOMEM from the top of the loop, which is what a failed table
            // allocation reports.
            if (!pmdval && __pte_alloc(mm, pmd))
                break;
            if (!pmd_table(READ_ONCE(*pmd))) { // a huge mapping appeared meanwhile
                err = -EFAULT;
                break;
            }
            err = mfill_atomic_pte(mm, pmd, vma, dst_addr, src_addr, &carried, kind, wp_copy);
            cond_resched();

            // Only the copy kind answers -ENOENT here, and it does so with the page left in
            // carried.
            if (err == -ENOENT) {
                // the handler's buffer was not present: copy it with faults
                // allowed, then take the lock and the area again
                mmap_read_unlock(mm);
                BUG_ON(!carried);
                if (copy_from_user(page_address(carried), (const void __user *)src_addr, PAGE_SIZE)) {
                    err = -EFAULT;
                    goto out;
                }
                flush_dcache_page(carried);
                goto retry;
            }
            // Past this point a page must have been mapped or released; one still carried would be
            // taken for the next address's data.
            BUG_ON(carried);
            if (!err) {
                dst_addr += PAGE_SIZE;
                src_addr += PAGE_SIZE;
                copied += PAGE_SIZE;
                // Tested after the page has been counted, so a killed task still gets the bytes
                // already filled.
                if (fatal_signal_pending(current))
                    err = -EINTR;
            }
            if (err)
                break;
        }
    }
out_unlock:
    mmap_read_unlock(mm);
out:
    // A page is left over when the second copy failed, or when a check or table allocation after
    // the retry ended the fill before the page was used.
    if (carried)
        put_page(carried);
    return copied ? copied : err;
}

} // namespace

// Maps pg at addr if the slot is still empty. It never drops the caller's reference on failure, so
// each caller does that itself.
int mfill_atomic_install_pte(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long addr, page *pg,
                             bool newly_allocated, bool wp_copy)
{
    folio *f = page_folio(pg);
    bool page_in_cache = f->page.mapping && !mem_page_anon(pg);
    // A cache page in a private area stays read-only even if the area is writable, so that the
    // first write makes a private copy instead of changing the file's page. A requested write
    // protection also withholds the write bit.
    bool writable = (vma->vm_flags & VM_WRITE) && ((vma->vm_flags & VM_SHARED) || !page_in_cache) && !wp_copy;
    pte_t entry = pfn_pte(page_to_pfn(pg), vma->vm_page_prot);
    entry = pte_mkdirty(entry);
    if (writable)
        entry = pte_mkwrite(entry);

    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!pte)
        return -EFAULT;
    int ret = 0;
    // The file may have shrunk since the page was prepared, so its size is read again under the
    // page-table lock.
    if (vma_is_shmem(vma) && past_file_end(vma, addr)) {
        ret = -EFAULT;
    } else if (!pte_none(ptep_get(pte))) {
        ret = -EEXIST;
    } else {
        // Cache pages get a file reverse map and join the LRU only if new, as others are there
        // already. Every other page becomes a new anonymous one owned by this area.
        if (page_in_cache) {
            folio_add_file_rmap_pte(f, pg, vma);
            if (newly_allocated)
                folio_add_lru(f);
        } else {
            folio_add_new_anon_rmap(f, vma, addr);
            mem_lru_add(f, vma);
        }
        inc_mm_counter(mm, mm_counter(pg));
        set_pte_at(mm, addr, pte, entry);
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

ssize_t mcopy_atomic(mm_struct *mm, unsigned long dst_start, unsigned long src_start, unsigned long len,
                     atomic_t *mmap_changing, unsigned long mode)
{
    return mfill_atomic(mm, dst_start, src_start, len, mmap_changing, mfill::copy, mode & MCOPY_MODE_WP);
}

// The source address is passed as 0 because this kind never reads it.
ssize_t mfill_zeropage(mm_struct *mm, unsigned long start, unsigned long len, atomic_t *mmap_changing)
{
    return mfill_atomic(mm, start, 0, len, mmap_changing, mfill::zeropage, false);
}

ssize_t mcopy_continue(mm_struct *mm, unsigned long start, unsigned long len, atomic_t *mmap_changing)
{
    return mfill_atomic(mm, start, 0, len, mmap_changing, mfill::cont, false);
}

void uffd_wp_range(mm_struct *mm, vm_area_struct *vma, unsigned long start, unsigned long len, bool enable)
{
    // Enabling computes the protection as if the area were not writable; resolving goes back to
    // the area's own flags. The area's flags themselves are not changed.
    unsigned long flags = enable ? vma->vm_flags & ~VM_WRITE : vma->vm_flags;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    (void)change_protection(&tlb, vma, start, start + len, vm_get_page_prot(flags),
                            enable ? MM_CP_UFFD_WP : MM_CP_UFFD_WP_RESOLVE);
    // Completes the gather begun above, so stale writable translations are flushed before the
    // caller goes on.
    tlb_finish_mmu(&tlb);
}

// The range must lie in one registered anonymous area with VM_UFFD_WP; otherwise nothing is
// changed and -ENOENT is returned. -EAGAIN means the address space is changing and the caller may
// try again.
int mwriteprotect_range(mm_struct *mm, unsigned long start, unsigned long len, bool enable,
                        atomic_t *mmap_changing) __no_thread_safety_analysis
{
    BUG_ON(start & ~PAGE_MASK);
    BUG_ON(len & ~PAGE_MASK);
    BUG_ON(start + len <= start);

    mmap_read_lock(mm);
    int err = -EAGAIN;
    if (mmap_changing && atomic_read(mmap_changing))
        goto out;
    {
        err = -ENOENT;
        vm_area_struct *vma = find_dst_vma(mm, start, len);
        // FIXME: huge-TLB areas join once huge-TLB pages can back user areas.
        if (!vma || !(vma->vm_flags & VM_UFFD_WP) || !vma_is_anonymous(vma))
            goto out;
        uffd_wp_range(mm, vma, start, len, enable);
        err = 0;
    }
out:
    mmap_read_unlock(mm);
    return err;
}
