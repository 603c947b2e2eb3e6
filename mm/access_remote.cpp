// Reading and writing another address space (debugger peeks and pokes,
// per-process memory files, argument reads): pin one target page at a
// time and copy through the kernel's mapping of it; areas of raw frames
// use their own access operation. Also the lookups of the entry or frame
// behind a user address of such areas, without faulting.
//
// Locking: the target's mmap lock is held for reading across the whole
// transfer; each page is pinned while it is copied.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/io.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/minmax.h>
#include <asm/cacheflush.h>
#include "upt.h"

int __access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
    __no_thread_safety_analysis // the stack growth may release the lock on failure
{
    bool write = gup_flags & GUP_WRITE;
    void *old_buf = buf;

    if (mmap_read_lock_killable(mm))
        return 0;
    // the start must lie in an area, or the stack must be able to grow to it
    if (!vma_lookup(mm, addr) && !expand_stack(mm, addr))
        return 0; // the failed growth released the lock

    while (len) {
        vm_area_struct *vma = nullptr;
        page *pg = nullptr;
        int bytes, offset;
        long got = get_user_pages_remote(mm, addr, 1, gup_flags, &pg, &vma, nullptr);
        if (got <= 0) {
            // no pinnable page: the area's own access, if it has one
            vma = vma_lookup(mm, addr);
            if (!vma || !vma->vm_ops || !vma->vm_ops->access)
                break;
            bytes = vma->vm_ops->access(vma, addr, buf, len, write);
            if (bytes <= 0)
                break;
        } else {
            offset = (int)(addr & (PAGE_SIZE - 1));
            bytes = min(len, (int)PAGE_SIZE - offset);
            cond_resched();
            void *maddr = page_address(pg); // every page is in the linear map
            if (write) {
                copy_to_user_page(vma, pg, addr, (char *)maddr + offset, buf, (unsigned long)bytes);
                // FIXME: file pages are dirtied under their lock through the
                // page cache once it exists.
                set_bit(PG_dirty, &page_folio(pg)->page.flags);
            } else {
                memcpy(buf, (char *)maddr + offset, (size_t)bytes);
            }
            put_page(pg);
        }
        len -= bytes;
        buf = (char *)buf + bytes;
        addr += (unsigned long)bytes;
    }
    mmap_read_unlock(mm);
    return (int)((char *)buf - (char *)old_buf);
}

int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

int follow_pte(mm_struct *mm, unsigned long address, u64 **ptepp, spinlock **ptlp) __no_thread_safety_analysis // returns with the PTE lock held
{
    u64 pgd = READ_ONCE(*upgd_slot(mm, address));
    if (!uent_table(pgd))
        return -EINVAL;
    u64 pud = READ_ONCE(*upud_slot(pgd, address));
    if (!uent_table(pud))
        return -EINVAL;
    u64 *pmdp = upmd_slot(pud, address);
    u64 pmd = READ_ONCE(*pmdp);
    if (!uent_table(pmd))
        return -EINVAL;
    spinlock *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    u64 *ptep = upte_slot(pmd, address);
    if (!upte_present(READ_ONCE(*ptep))) {
        spin_unlock(ptl);
        return -EINVAL;
    }
    *ptepp = ptep;
    *ptlp = ptl;
    return 0;
}

int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn) __no_thread_safety_analysis // follow_pte's lock
{
    u64 *ptep;
    spinlock *ptl;
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
    if (ret)
        return ret;
    *pfn = upte_pfn(READ_ONCE(*ptep));
    spin_unlock(ptl);
    return 0;
}

int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
                phys_addr_t *phys) __no_thread_safety_analysis // follow_pte's lock
{
    u64 *ptep;
    spinlock *ptl;
    int ret = -EINVAL;
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
        return -EINVAL;
    u64 pte = READ_ONCE(*ptep);
    // a normal page is not a raw frame
    if (vm_normal_page(vma, address, pte))
        goto unlock;
    if ((flags & GUP_WRITE) && !upte_write(pte))
        goto unlock;
    *prot = (unsigned long)(pte & ~PTE_ADDR_MASK);
    *phys = (phys_addr_t)upte_pfn(pte) << PAGE_SHIFT;
    ret = 0;
unlock:
    spin_unlock(ptl);
    return ret;
}

int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
    __no_thread_safety_analysis // follow_pte's lock
{
    int offset = (int)(addr & (PAGE_SIZE - 1));
    u64 *ptep;
    spinlock *ptl;

    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
retry:
    if (follow_pte(vma->vm_mm, addr, &ptep, &ptl))
        return -EINVAL;
    u64 pte = READ_ONCE(*ptep);
    spin_unlock(ptl);
    if (write && !upte_write(pte))
        return -EINVAL;
    phys_addr_t phys_addr = (phys_addr_t)upte_pfn(pte) << PAGE_SHIFT;
    unsigned long prot = (unsigned long)(pte & ~PTE_ADDR_MASK);
    void __iomem *maddr = ioremap_prot(phys_addr, PAGE_ALIGN((unsigned long)(len + offset)), prot);
    if (!maddr)
        return -ENOMEM;
    if (follow_pte(vma->vm_mm, addr, &ptep, &ptl)) {
        iounmap(maddr);
        return -EINVAL;
    }
    if (READ_ONCE(*ptep) != pte) {
        // the mapping changed while the range was being mapped
        spin_unlock(ptl);
        iounmap(maddr);
        goto retry;
    }
    if (write)
        memcpy_toio((char __iomem *)maddr + offset, buf, (size_t)len);
    else
        memcpy_fromio(buf, (char __iomem *)maddr + offset, (size_t)len);
    spin_unlock(ptl);
    iounmap(maddr);
    return len;
}
