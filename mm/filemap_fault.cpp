// Faults on memory-mapped page-cache files: filemap_fault finds or reads
// the folio of the faulting page and returns it locked; filemap_map_pages
// maps the cached, up-to-date neighbours in one pass (fault-around);
// filemap_page_mkwrite prepares a shared page for its first write.
//
// The fault runs with the mmap lock held for reading. It may release it
// once (for I/O or a lock wait) and must then answer VM_FAULT_RETRY; the
// file is pinned by a reference across that window.
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/fcntl.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pgtable.h>
#include <ovrel/vmstat.h>
#include <ovrel/sched.h>
#include <ovrel/rcupdate.h>
#include "filemap_internal.h"

#define MMAP_LOTSAMISS 100

// Drops the mmap lock for I/O when this fault may be retried: answers the
// pinned file (the caller's to release), or null when the lock is kept.
static file *maybe_unlock_mmap_for_io(vm_fault *vmf, file *fpin) __no_thread_safety_analysis // conditional release of the caller's lock
{
    if (fpin)
        return fpin;
    unsigned int flags = vmf->flags;
    if ((flags & (FAULT_ALLOW_RETRY | FAULT_RETRY_NOWAIT)) == FAULT_ALLOW_RETRY && !(flags & FAULT_TRIED)) {
        fpin = get_file(vmf->vma->vm_file);
        mmap_read_unlock(vmf->vma->vm_mm);
    }
    return fpin;
}

// Locks the folio for the fault: 1 when locked (the lock may have been
// dropped for the wait: *fpin says), 0 for a retry.
static int lock_folio_maybe_drop_mmap(vm_fault *vmf, folio *f, file **fpin) __no_thread_safety_analysis // conditional release of the caller's lock
{
    if (folio_trylock(f))
        return 1;
    // with FAULT_RETRY_NOWAIT the caller retries with the mmap lock held
    if (vmf->flags & FAULT_RETRY_NOWAIT)
        return 0;
    *fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
    if (vmf->flags & FAULT_KILLABLE) {
        if (__folio_lock_killable(f)) {
            // a fatal signal: give the lock up if still held, and retry
            if (*fpin == nullptr)
                mmap_read_unlock(vmf->vma->vm_mm);
            return 0;
        }
    } else {
        __folio_lock(f);
    }
    return 1;
}

// Readahead of a fault that found nothing: answers the pinned file when the
// mmap lock was dropped.
static file *do_sync_mmap_readahead(vm_fault *vmf)
{
    file *filp = vmf->vma->vm_file;
    file_ra_state *ra = &filp->f_ra;
    address_space *mapping = filp->f_mapping;
    vm_flags_t vm_flags = vmf->vma->vm_flags;
    file *fpin = nullptr;

    // FIXME: huge-page advice (order-9 readahead) comes with transparent
    // huge pages of the page cache
    if ((vm_flags & VM_RAND_READ) || !ra->max_pages)
        return fpin;
    if (vm_flags & VM_SEQ_READ) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_sync_ra(ra, filp, mapping, vmf->pgoff, ra->max_pages);
        return fpin;
    }
    unsigned int mmap_miss = READ_ONCE(ra->mmap_misses);
    if (mmap_miss < MMAP_LOTSAMISS * 10)
        WRITE_ONCE(ra->mmap_misses, ++mmap_miss);
    // read at random through the mapping: only the faulting page
    if (mmap_miss > MMAP_LOTSAMISS)
        return fpin;

    // read around the fault
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    unsigned long start = vmf->pgoff > ra->max_pages / 2 ? vmf->pgoff - ra->max_pages / 2 : 0;
    ra->start = start;
    ra->size = ra->max_pages;
    ra->lookahead = ra->max_pages / 4;
    page_cache_sync_ra(ra, filp, mapping, start, ra->size);
    return fpin;
}

// Readahead of a fault that found its folio: the pinned file when the mmap
// lock was dropped.
static file *do_async_mmap_readahead(vm_fault *vmf, folio *f)
{
    file *filp = vmf->vma->vm_file;
    file_ra_state *ra = &filp->f_ra;
    file *fpin = nullptr;
    if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->max_pages)
        return fpin;
    unsigned int mmap_miss = READ_ONCE(ra->mmap_misses);
    if (mmap_miss)
        WRITE_ONCE(ra->mmap_misses, --mmap_miss);
    if (folio_test_readahead(f)) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_async_ra(ra, filp, filp->f_mapping, f, f->page.index, ra->max_pages);
    }
    return fpin;
}

vm_fault_t filemap_fault(vm_fault *vmf)
{
    int error;
    file *filp = vmf->vma->vm_file;
    file *fpin = nullptr;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    unsigned long max_idx, index = vmf->pgoff;
    folio *f;
    vm_fault_t ret = 0;
    bool mapping_locked = false;

    max_idx = (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (unlikely(index >= max_idx))
        return VM_FAULT_SIGBUS;

    f = filemap_get_folio(mapping, index);
    if (likely(f)) {
        if (!(vmf->flags & FAULT_TRIED))
            fpin = do_async_mmap_readahead(vmf, f);
        if (unlikely(!folio_test_uptodate(f))) {
            filemap_invalidate_lock_shared(mapping);
            mapping_locked = true;
        }
    } else {
        count_vm_event(PGMAJFAULT);
        // FIXME: the memory cgroup's "pgmajfault" comes with memory cgroups
        ret = VM_FAULT_MAJOR;
        fpin = do_sync_mmap_readahead(vmf);
    retry_find:
        if (!mapping_locked) {
            filemap_invalidate_lock_shared(mapping);
            mapping_locked = true;
        }
        f = __filemap_get_folio(mapping, index, GETF_CREATE | GETF_FOR_MMAP, vmf->gfp_mask);
        if (!f) {
            if (fpin)
                goto out_retry;
            filemap_invalidate_unlock_shared(mapping);
            return VM_FAULT_OOM;
        }
    }

    if (!lock_folio_maybe_drop_mmap(vmf, f, &fpin))
        goto out_retry;

    // truncated while we waited
    if (unlikely(f->page.mapping != mapping)) {
        folio_unlock(f);
        folio_put(f);
        goto retry_find;
    }
    WARN_ON_ONCE(!folio_contains(f, index));

    if (unlikely(!folio_test_uptodate(f))) {
        // created or re-read folios need invalidate_lock against truncation
        if (!mapping_locked) {
            folio_unlock(f);
            folio_put(f);
            goto retry_find;
        }
        goto page_not_uptodate;
    }

    // the mmap lock was dropped for I/O: the area may have changed
    if (fpin) {
        folio_unlock(f);
        goto out_retry;
    }
    if (mapping_locked)
        filemap_invalidate_unlock_shared(mapping);

    // the size again, under the folio lock
    max_idx = (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (unlikely(index >= max_idx)) {
        folio_unlock(f);
        folio_put(f);
        return VM_FAULT_SIGBUS;
    }
    vmf->page = folio_page(f, index - f->page.index);
    return ret | VM_FAULT_LOCKED;

page_not_uptodate:
    // read it once more, synchronously
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    folio_clear_error(f);
    error = mapping->aops->read_folio(filp, f);
    if (!error) {
        error = folio_wait_locked_killable(f);
        if (!error && !folio_test_uptodate(f))
            error = -EIO;
    }
    if (fpin)
        goto out_retry;
    folio_put(f);
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;
    filemap_invalidate_unlock_shared(mapping);
    return VM_FAULT_SIGBUS;

out_retry:
    // the page cache keeps what was read: the retry finds it
    if (f)
        folio_put(f);
    if (mapping_locked)
        filemap_invalidate_unlock_shared(mapping);
    if (fpin)
        fput(fpin);
    return ret | VM_FAULT_RETRY;
}

// The next folio fault-around may map, starting with the entry f at the
// cursor: present, unlocked, up to date, not marked for readahead, locked
// by us, still in the mapping and below the end of file. Answers it locked
// with a reference, or null.
static folio *next_uptodate_folio(folio *f, xa_state *xas, address_space *mapping, unsigned long end_pgoff)
{
    unsigned long max_idx;
    do {
        if (!f)
            return nullptr;
        if (xas_retry(xas, f))
            continue;
        if (xa_is_value(f))
            continue;
        if (folio_test_locked(f))
            continue;
        if (!folio_try_get(f))
            continue;
        if (unlikely(f != xas_reload(xas)))
            goto skip;
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            goto skip;
        if (!folio_trylock(f))
            goto skip;
        if (f->page.mapping != mapping)
            goto unlock;
        if (!folio_test_uptodate(f))
            goto unlock;
        max_idx = (unsigned long)((i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (xas->index >= max_idx)
            goto unlock;
        return f;
    unlock:
        folio_unlock(f);
    skip:
        folio_put(f);
    } while ((f = (folio *)xas_next(xas)) != nullptr && xas->index <= end_pgoff);
    return nullptr;
}

vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    vm_area_struct *vma = vmf->vma;
    file *filp = vma->vm_file;
    address_space *mapping = filp->f_mapping;
    unsigned long last_pgoff = start_pgoff;
    unsigned long addr;
    XA_STATE(xas, &mapping->folio_tree, start_pgoff);
    folio *f;
    vm_fault_t ret = 0;
    unsigned int mmap_miss = READ_ONCE(filp->f_ra.mmap_misses);

    rcu_read_lock();
    f = next_uptodate_folio((folio *)xas_find(&xas, end_pgoff), &xas, mapping, end_pgoff);
    if (!f)
        goto out;

    // FIXME: mapping a large folio whole at the middle level comes with
    // transparent huge pages of the page cache
    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        if (vmf->prealloc_pte)
            pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
        else
            goto fail;
    }
    {
        pmd_t pmd = READ_ONCE(*vmf->pmd);
        if (pmd_devmap(pmd) || !pmd_table(pmd))
            goto fail;
    }

    addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
    if (!vmf->pte)
        goto fail;
    {
        unsigned long file_end = (unsigned long)((i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT) - 1;
        if (end_pgoff > file_end)
            end_pgoff = file_end;
    }
    do {
    again:
        page *pg = folio_page(f, xas.index - f->page.index);
        if (PageHWPoison(pg))
            goto unlock;
        if (mmap_miss > 0)
            mmap_miss--;
        addr += (xas.index - last_pgoff) << PAGE_SHIFT;
        vmf->pte += xas.index - last_pgoff;
        last_pgoff = xas.index;
        if (!pte_none(ptep_get(vmf->pte)))
            goto unlock;
        if (vmf->address == addr)
            ret = VM_FAULT_NOPAGE;
        // the mapping keeps the walk's reference
        do_set_pte(vmf, pg, addr);
        if (folio_next_index(f) - 1 > xas.index && xas.index < end_pgoff) {
            xas.index++;
            folio_ref_add(f, 1);
            goto again;
        }
        folio_unlock(f);
        continue;
    unlock:
        if (folio_next_index(f) - 1 > xas.index && xas.index < end_pgoff) {
            xas.index++;
            goto again;
        }
        folio_unlock(f);
        folio_put(f);
    } while (xas.index < end_pgoff && (f = next_uptodate_folio((folio *)xas_next(&xas), &xas, mapping, end_pgoff)) != nullptr);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
out:
    rcu_read_unlock();
    WRITE_ONCE(filp->f_ra.mmap_misses, mmap_miss);
    return ret;
fail:
    folio_unlock(f);
    folio_put(f);
    rcu_read_unlock();
    return VM_FAULT_NOPAGE;
}

vm_fault_t filemap_page_mkwrite(vm_fault *vmf)
{
    address_space *mapping = vmf->vma->vm_file->f_mapping;
    folio *f = page_folio(vmf->page);
    vm_fault_t ret = VM_FAULT_LOCKED;

    sb_start_pagefault(mapping->host->i_sb);
    (void)file_update_time(vmf->vma->vm_file); // a time that cannot be stored does not stop the write
    folio_lock(f);
    if (f->page.mapping != mapping) {
        folio_unlock(f);
        ret = VM_FAULT_NOPAGE;
        goto out;
    }
    // dirty now, so that a freeze in progress sees it and write-protects it
    (void)folio_mark_dirty(f);
    folio_wait_stable(f);
out:
    sb_end_pagefault(mapping->host->i_sb);
    return ret;
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *filp, vm_area_struct *vma)
{
    address_space *mapping = filp->f_mapping;
    if (!mapping->aops->read_folio)
        return -ENOEXEC;
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file *filp, vm_area_struct *vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(filp, vma);
}
