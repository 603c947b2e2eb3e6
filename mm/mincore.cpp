// mincore: one byte per page of a range of the caller's address space, 1 when
// the page is resident. For file pages the answer reveals page-cache state,
// so it is given only for anonymous areas and for files the caller owns or
// could open for writing; other areas read as all resident.
//
// The mmap lock is held for reading only while one page-sized buffer (4096
// pages) is filled, so other threads may change the address space between
// passes; the answer is a snapshot.
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/mount.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pagemap.h>
#include <ovrel/pagewalk.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <asm/pgtable.h>
#include "gup_internal.h"
#include "vma_internal.h"

// Whether the file page at index is in the page cache and up to date.
static unsigned char mincore_page(address_space *mapping, unsigned long index)
{
    folio *f = filemap_get_folio(mapping, index);
    if (!f)
        return 0;
    unsigned char present = folio_test_uptodate(f) ? 1 : 0;
    folio_put(f);
    return present;
}

// Bytes for [addr, end) with no page-table entry: the page cache's answer
// for a file area, 0 for anonymous memory.
static void mincore_unmapped_range(vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (vma->vm_file) {
        unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
    } else {
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = 0;
    }
}

struct mincore_walk {
    unsigned char *vec; // the byte of the walk's next page
};

static int mincore_hole(unsigned long addr, unsigned long next, int depth, page_walk *walk)
{
    mincore_walk *w = (mincore_walk *)walk->private_;
    mincore_unmapped_range(walk->vma, addr, next, w->vec);
    w->vec += (next - addr) >> PAGE_SHIFT;
    return 0;
}

static int mincore_pte(u64 *ptep, unsigned long addr, unsigned long next, page_walk *walk)
{
    mincore_walk *w = (mincore_walk *)walk->private_;
    pte_t pte = ptep_get(ptep);
    if (pte_none(pte))
        mincore_unmapped_range(walk->vma, addr, next, w->vec);
    else if (pte_present(pte))
        *w->vec = 1;
    else
        *w->vec = 0; // FIXME: a swap entry answers from the swap cache once swap exists
    w->vec++;
    return 0;
}

static const page_walk_ops mincore_walk_ops = {
    .pte_entry = mincore_pte,
    .pte_hole = mincore_hole,
};

// Whether the caller may learn the page-cache state of an area's file.
static bool can_do_mincore(vm_area_struct *vma)
{
    if (vma_is_anonymous(vma))
        return true;
    if (!vma->vm_file)
        return false;
    inode *ino = file_inode(vma->vm_file);
    user_namespace *ns = mnt_user_ns(vma->vm_file->f_path.mnt);
    return inode_owner_or_capable(ns, ino) || inode_permission(ns, ino, MAY_WRITE) == 0;
}

// Fills vec for up to pages pages from addr inside one area: the count, or
// -ENOMEM for a hole.
static long do_mincore(mm_struct *mm, unsigned long addr, unsigned long pages, unsigned char *vec)
    __requires_shared(mm->mmap_lock)
{
    vm_area_struct *vma = vma_lookup(mm, addr);
    if (!vma)
        return -ENOMEM;
    unsigned long end = vma->vm_end;
    if (pages < (end - addr) >> PAGE_SHIFT)
        end = addr + (pages << PAGE_SHIFT);
    unsigned long n = (end - addr) >> PAGE_SHIFT;
    if (!can_do_mincore(vma)) {
        for (unsigned long i = 0; i < n; i++)
            vec[i] = 1;
        return (long)n;
    }
    mincore_walk w = {vec};
    int err = walk_page_range(vma->vm_mm, addr, end, &mincore_walk_ops, &w);
    if (err)
        return err;
    return (long)n;
}

SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, unsigned char __user *, vec)
{
    start = gup_untag(start);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!__access_ok(start, len))
        return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    pages += (len & ~PAGE_MASK) != 0;
    if (!access_ok(vec, pages))
        return -EFAULT;
    unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
    if (!tmp)
        return -EAGAIN;
    long retval = 0;
    while (pages) {
        mm_struct *mm = current->mm;
        mmap_read_lock(mm);
        retval = do_mincore(mm, start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
        mmap_read_unlock(mm);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page((unsigned long)tmp);
    return retval;
}
