// Creating and removing mappings: mmap, munmap and the teardown of a whole
// address space, with the address-space limit checks.
#include <ovrel/mmu_notifier.h>
#include <ovrel/file.h>
#include <ovrel/shmem_fs.h> // tmpfs: shared anonymous memory
#include <ovrel/fdtable.h>
#include "vma_internal.h"
#include <ovrel/printk.h>
#include <ovrel/capability.h>
#include <ovrel/init.h>
#include <ovrel/syscalls.h>
#include <asm/cpufeature.h>
#if __has_include(<ovrel/tlb.h>)
#include <ovrel/tlb.h>
#define VMA_HAVE_TLB_GATHER 1
#endif


bool ignore_rlimit_data;
static int __init cmdline_parse_ignore_rlimit_data(char *s)
{
    ignore_rlimit_data = true;
    return 1;
}
__setup("ignore_rlimit_data", cmdline_parse_ignore_rlimit_data);

// ---- counters and limits -------------------------------------------------------------------

static bool is_exec_mapping(vm_flags_t flags) { return (flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC; }
static bool is_stack_mapping(vm_flags_t flags) { return (flags & VM_STACK) == VM_STACK; }
static bool is_data_mapping(vm_flags_t flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

void vm_stat_account(mm_struct *mm, vm_flags_t flags, long npages)
{
    WRITE_ONCE(mm->total_vm, READ_ONCE(mm->total_vm) + (unsigned long)npages);
    if (is_exec_mapping(flags))
        mm->exec_vm += (unsigned long)npages;
    else if (is_stack_mapping(flags))
        mm->stack_vm += (unsigned long)npages;
    else if (is_data_mapping(flags))
        mm->data_vm += (unsigned long)npages;
}

bool may_expand_vm(mm_struct *mm, vm_flags_t flags, unsigned long npages)
{
    if (mm->total_vm + npages > vma_rlimit(RLIMIT_AS) >> PAGE_SHIFT)
        return false;
    if (is_data_mapping(flags) && mm->data_vm + npages > vma_rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
        // a data limit of 0 with the whole use within the hard limit is allowed
        if (vma_rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= vma_rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, vma_rlimit(RLIMIT_DATA),
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        return ignore_rlimit_data;
    }
    return true;
}

int mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len)
{
    if (flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
        unsigned long lock_limit = vma_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }
    return 0;
}

unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end)
{
    unsigned long nr_pages = 0;
    vm_area_struct *vma;
    VMA_ITERATOR(vmi, mm, addr);
    for_each_vma_range(vmi, vma, end) {
        unsigned long vm_start = max(addr, vma->vm_start);
        unsigned long vm_end = min(end, vma->vm_end);
        nr_pages += (vm_end - vm_start) >> PAGE_SHIFT;
    }
    return nr_pages;
}

// Raises the resident-set peak to the current file + anonymous + shared pages.
static void vma_update_hiwater_rss(mm_struct *mm)
{
    long rss = 0;
    static const int kinds[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
    for (int i : kinds) {
        long v = get_mm_counter(mm, i);
        rss += v > 0 ? v : 0;
    }
    if (mm->hiwater_rss < (unsigned long)rss)
        mm->hiwater_rss = (unsigned long)rss;
}

// ---- removing areas --------------------------------------------------------------------------

void vma_close(vm_area_struct *vma)
{
    if (vma->vm_ops && vma->vm_ops->close) {
        vma->vm_ops->close(vma);
        // no hook of the area runs again
        vma->vm_ops = &vma_dummy_vm_ops;
    }
}

void remove_vma(vm_area_struct *vma)
{
    cond_resched();
    vma_close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    // FIXME: drop the NUMA policy once policies exist
    vm_area_free(vma);
}

void unmap_region(mm_struct *mm, maple_tree *mt, vm_area_struct *vma, vm_area_struct *prev,
                  vm_area_struct *next, unsigned long start, unsigned long end)
{
    // FIXME: drain the local LRU batch once reclaim keeps one
#ifdef VMA_HAVE_TLB_GATHER
    MA_STATE(mas, mt, vma->vm_start, vma->vm_start);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    vma_update_hiwater_rss(mm);
    unmap_vmas(&tlb, &mas, vma, start, end);
    mas_set(&mas, vma->vm_start);
    free_pgtables(&tlb, &mas, vma, prev ? prev->vm_end : 0UL, next ? next->vm_start : 0UL);
    tlb_finish_mmu(&tlb);
#else
    // FIXME: page tables are zapped and freed through the TLB gather once
    // it exists; until then only the reverse-map links go.
    MA_STATE(mas, mt, vma->vm_start, vma->vm_start);
    vm_area_struct *v;
    mas_for_each_vma(&mas, v, end - 1) unlink_anon_vmas(v);
    (void)mm;
    (void)prev;
    (void)next;
    (void)start;
#endif
}

// Detaches [start, end) from mm, splitting areas at the bounds, and frees
// the detached areas. Answers 0, 1 when the lock was downgraded to read, or
// an error (only splits are left behind then).
int do_mas_munmap(ma_state *mas, mm_struct *mm, unsigned long start, size_t len, list_head *uf,
                  bool downgrade) __no_thread_safety_analysis // may turn the caller's write hold into a read hold
{
    unsigned long task_size = mm_task_size(mm);
    if ((start & ~PAGE_MASK) || start > task_size || len > task_size - start)
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end == start)
        return -EINVAL;

    vm_area_struct *vma = find_vma_intersection(mm, start, end);
    if (!vma)
        return 0;

    int error;
    if (vma->vm_start < start) {
        // two splits would exceed the map-count limit
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        vma = find_vma(mm, start);
    }
    vm_area_struct *prev = start ? (vm_area_struct *)mt_prev(&mm->mm_mt, start, 0) : nullptr;

    // detach into a side tree
    maple_tree mt_detach;
    mt_init_flags(&mt_detach, MT_FLAGS_LOCK_EXTERN);
    MA_STATE(mas_detach, &mt_detach, 0, 0);
    int count = 0;
    unsigned long locked_vm = 0;
    vm_area_struct *next = vma;
    while (next && next->vm_start < end) {
        if (next->vm_end > end) {
            // the new lower piece is detached; the original stays above end
            unsigned long lower = next->vm_start;
            error = __split_vma(mm, next, end, 1);
            if (error)
                goto unwind;
            next = (vm_area_struct *)mtree_load(&mm->mm_mt, lower);
        }
        mas_set_range(&mas_detach, next->vm_start, next->vm_end - 1);
        error = mas_store_gfp(&mas_detach, next, GFP_KERNEL);
        if (error)
            goto unwind;
        if (next->vm_flags & VM_LOCKED)
            locked_vm += vma_pages(next);
        count++;
        next = vma_next_area(next);
    }
    next = find_vma(mm, end);

    // FIXME: prepare the userfaultfd contexts of the range once userfaultfd
    // exists
    (void)uf;

    // point of no return
    mas_set_range(mas, start, end - 1);
    if (mas_store_gfp(mas, nullptr, GFP_KERNEL | __GFP_NOFAIL)) {
        error = -ENOMEM;
        goto unwind;
    }
    mm->map_count -= count;
    mm->locked_vm -= locked_vm;

    if (downgrade) {
        if (next && (next->vm_flags & VM_GROWSDOWN))
            downgrade = false;
        else
            mmap_write_downgrade(mm);
    }

    {
        unsigned long idx = 0;
        vma = (vm_area_struct *)mt_find(&mt_detach, &idx, ~0UL);
    }
    unmap_region(mm, &mt_detach, vma, prev, next, start, end);

    {
        if (mm->total_vm > mm->hiwater_vm)
            mm->hiwater_vm = mm->total_vm;
        long nr_accounted = 0;
        MA_STATE(mas_free, &mt_detach, 0, 0);
        vm_area_struct *v;
        mas_for_each_vma(&mas_free, v, ~0UL) {
            long nrpages = (long)vma_pages(v);
            if (v->vm_flags & VM_ACCOUNT)
                nr_accounted += nrpages;
            vm_stat_account(mm, v->vm_flags, -nrpages);
            remove_vma(v);
        }
        vm_unacct_memory(nr_accounted);
    }
    __mt_destroy(&mt_detach);
    return downgrade ? 1 : 0;

unwind:
    __mt_destroy(&mt_detach);
    return error;
}

int do_munmap(mm_struct *mm, unsigned long start, size_t len, list_head *uf)
{
    MA_STATE(mas, &mm->mm_mt, start, start);
    return do_mas_munmap(&mas, mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool downgrade)
    __no_thread_safety_analysis // the unmap may downgrade the lock it releases
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    MA_STATE(mas, &mm->mm_mt, start, start);
    int ret = do_mas_munmap(&mas, mm, start, len, nullptr, downgrade);
    if (ret == 1) {
        mmap_read_unlock(mm);
        ret = 0;
    } else {
        mmap_write_unlock(mm);
    }
    // FIXME: complete the userfaultfd unmap list once userfaultfd exists
    return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

long ksys_munmap(unsigned long addr, size_t len)
{
    // the top byte is an address tag
    addr &= ~(0xffUL << 56);
    return __vm_munmap(addr, len, true);
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len) { return ksys_munmap(addr, len); }

// The deprecated page-remapping call, emulated by a fresh shared mapping of
// the same file over the range.
SYSCALL_DEFINE5(remap_file_pages, unsigned long, start, unsigned long, size, unsigned long, prot,
                unsigned long, pgoff, unsigned long, flags)
{
    mm_struct *mm = current->mm;
    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                 "Documentation/mm/remap_file_pages.rst.\n",
                 current->comm, current->pid);
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long ret = -EINVAL;
    unsigned long populate = 0;
    vm_area_struct *vma = vma_lookup(mm, start);
    if (vma && (vma->vm_flags & VM_SHARED)) {
        // the following areas must continue it without holes, same file, same flags
        bool ok = true;
        vm_area_struct *v = vma;
        while (ok && v->vm_end < start + size) {
            vm_area_struct *n = vma_next_area(v);
            ok = n && n->vm_start == v->vm_end && n->vm_file == vma->vm_file && n->vm_flags == vma->vm_flags;
            v = n;
        }
        if (ok) {
            unsigned long p = (vma->vm_flags & VM_READ ? PROT_READ : 0) |
                              (vma->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
                              (vma->vm_flags & VM_EXEC ? PROT_EXEC : 0);
            unsigned long f = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
            if (vma->vm_flags & VM_LOCKED)
                f |= MAP_LOCKED;
            // FIXME: hold a file reference and ask security_mmap_file once
            // files and the security framework exist
            unsigned long r = do_mmap(vma->vm_file, start, size, p, f, pgoff, &populate, nullptr);
            ret = IS_ERR_VALUE(r) ? (long)r : 0;
        }
    }
    mmap_write_unlock(mm);
    if (populate && !ret)
        (void)__mm_populate(start, populate, 1); // errors ignored: the mapping stands
    return ret;
}

// ---- creating mappings ---------------------------------------------------------------------

static bool accountable_mapping(file *filp, vm_flags_t vm_flags)
{
    // FIXME: huge-page files are never charged here, once they exist
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
                          unsigned long pgoff, list_head *uf)
{
    mm_struct *mm = current->mm;
    mmap_assert_write_locked(mm);
    unsigned long end = addr + len;
    unsigned long pglen = len >> PAGE_SHIFT;
    unsigned long charged = 0;
    vm_area_struct *vma = nullptr, *prev, *next;
    unsigned long merge_start = addr, merge_end = end, vm_pgoff;
    int error;
    bool writable_held = false; // a count on the file's writable mappings
    MA_STATE(mas, &mm->mm_mt, addr, end - 1);

    if (!may_expand_vm(mm, vm_flags, pglen)) {
        unsigned long nr_pages = count_vma_pages_range(mm, addr, end);
        if (!may_expand_vm(mm, vm_flags, pglen - nr_pages))
            return (unsigned long)-ENOMEM;
    }

    if (do_mas_munmap(&mas, mm, addr, len, uf, false))
        return (unsigned long)-ENOMEM;

    if (accountable_mapping(filp, vm_flags)) {
        charged = pglen;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return (unsigned long)-ENOMEM;
        vm_flags |= VM_ACCOUNT;
    }

    next = find_vma(mm, end);
    prev = addr ? (vm_area_struct *)mt_prev(&mm->mm_mt, addr, 0) : nullptr;
    if (prev && prev->vm_end > addr)
        prev = nullptr; // cannot happen after the unmap; be safe
    vm_pgoff = pgoff;

    // FIXME: file areas are not merged at creation yet (the merge paths
    // would have to move the area in the file's tree first)
    if (!(vm_flags & VM_SPECIAL) && !filp) {
        if (next && next->vm_start == end && !next->vm_policy &&
            can_vma_merge_before(next, vm_flags, nullptr, filp, pgoff + pglen, nullptr)) {
            merge_end = next->vm_end;
            vma = next;
            vm_pgoff = next->vm_pgoff - pglen;
        }
        if (prev && prev->vm_end == addr && !prev->vm_policy &&
            (vma ? can_vma_merge_after(prev, vm_flags, vma->anon_vma, filp, pgoff, vma->vm_userfaultfd_ctx)
                 : can_vma_merge_after(prev, vm_flags, nullptr, filp, pgoff, nullptr))) {
            merge_start = prev->vm_start;
            vma = prev;
            vm_pgoff = prev->vm_pgoff;
        }
        if (vma && !vma_expand(&mas, vma, merge_start, merge_end, vm_pgoff, next)) {
            // FIXME: tell the huge-page collapse daemon once it exists
            goto expanded;
        }
    }

    vma = vm_area_alloc(mm);
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma->vm_start = addr;
    vma->vm_end = end;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;

    if (filp) {
        vma->vm_file = get_file(filp);
        if ((vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) {
            // a write-sealed file keeps read-only shared mappings, which
            // must then never become writable
            writable_held = mapping_map_writable(filp->f_mapping);
            if (!writable_held) {
                error = -EPERM;
                if (vm_flags & VM_WRITE)
                    goto unmap_and_free_vma;
                vma->vm_flags &= ~VM_MAYWRITE;
            }
        }
        error = filp->f_op->mmap(filp, vma);
        if (error)
            goto unmap_and_free_vma;
        // FIXME: a driver that moved the area (its mmap changed vm_start)
        // is not followed yet; no such mmap exists
        WARN_ON_ONCE(addr != vma->vm_start);
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
        // shared anonymous memory is an unlinked tmpfs file
        error = shmem_zero_setup(vma);
        if (error)
            goto free_vma;
    } else {
        vma->vm_ops = nullptr; // plain anonymous
    }

    mas_set_range(&mas, vma->vm_start, vma->vm_end - 1);
    if (mas_preallocate(&mas, vma, GFP_KERNEL)) {
        error = -ENOMEM;
        // a file taken above, or the shared-memory file, goes too
        if (vma->vm_file)
            goto unmap_and_free_vma;
        goto free_vma;
    }
    vma_mas_store(vma, &mas);
    mas_destroy(&mas);
    vma_link_file(vma);
    if (writable_held)
        mapping_unmap_writable(filp->f_mapping);
    mm->map_count++;

expanded:
    // FIXME: report the mapping to performance events once they exist
    vm_stat_account(mm, vm_flags, (long)pglen);
    if (vm_flags & VM_LOCKED) {
        if ((vm_flags & VM_SPECIAL) || (vma->vm_flags & VM_HUGETLB))
            vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
        else
            mm->locked_vm += pglen;
    }
    vma_set_page_prot(vma);
    return addr;

unmap_and_free_vma:
    if (writable_held)
        mapping_unmap_writable(filp->f_mapping);
    fput(vma->vm_file);
    vma->vm_file = nullptr;
free_vma:
    vm_area_free(vma);
unacct_error:
    if (charged)
        vm_unacct_memory((long)charged);
    return (unsigned long)error;
}

unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long pgoff, unsigned long *populate, list_head *uf)
{
    mm_struct *mm = current->mm;
    mmap_assert_write_locked(mm);
    *populate = 0;
    if (!len)
        return (unsigned long)-EINVAL;

    // FIXME: a mount that forbids execution stops this once mounts exist
    if ((prot & PROT_READ) && vma_read_implies_exec())
        prot |= PROT_EXEC;

    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }

    len = PAGE_ALIGN(len);
    if (!len)
        return (unsigned long)-ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return (unsigned long)-EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return (unsigned long)-ENOMEM;

    addr = get_unmapped_area(filp, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;

    if (flags & MAP_FIXED_NOREPLACE) {
        if (find_vma_intersection(mm, addr, addr + len))
            return (unsigned long)-EEXIST;
    }

    vm_flags_t vm_flags = (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
                          (prot & PROT_EXEC ? VM_EXEC : 0) |
                          ((prot & PROT_BTI) && system_has_cap(ARM64_BTI) ? VM_ARCH_1 : 0) |
                          (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) |
                          (flags & MAP_SYNC ? VM_SYNC : 0) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
                          VM_MAYEXEC;

    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return (unsigned long)-EPERM;
    if (mlock_future_check(mm, vm_flags, len))
        return (unsigned long)-EAGAIN;

    if (filp) {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
        case MAP_SHARED_VALIDATE:
            if ((prot & PROT_WRITE) && !(filp->f_mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            if (!(filp->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            fallthrough;
        case MAP_PRIVATE:
            if (!(filp->f_mode & FMODE_READ))
                return (unsigned long)-EACCES;
            if (!filp->f_op->mmap)
                return (unsigned long)-ENODEV;
            if (vm_flags & VM_GROWSDOWN)
                return (unsigned long)-EINVAL;
            break;
        default:
            return (unsigned long)-EINVAL;
        }
        if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
            vm_flags |= VM_NORESERVE;
        addr = mmap_region(filp, addr, len, vm_flags, pgoff, uf);
        if (!IS_ERR_VALUE(addr) &&
            ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
            *populate = len;
        return addr;
    }
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN)
            return (unsigned long)-EINVAL;
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
    case MAP_PRIVATE:
        pgoff = addr >> PAGE_SHIFT;
        break;
    default:
        return (unsigned long)-EINVAL;
    }

    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(filp, addr, len, vm_flags, pgoff, uf);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    mm_struct *mm = current->mm;
    unsigned long populate;
    // FIXME: ask the security framework (security_mmap_file) once it exists
    if (mmap_write_lock_killable(mm))
        return (unsigned long)-EINTR;
    unsigned long ret = do_mmap(filp, addr, len, prot, flag, pgoff, &populate, nullptr);
    mmap_write_unlock(mm);
    // FIXME: complete the userfaultfd unmap list once userfaultfd exists
    if (populate)
        (void)__mm_populate(ret, populate, 1); // errors are ignored: the mapping stands
    return ret;
}

unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset)
{
    if (offset + PAGE_ALIGN(len) < offset)
        return (unsigned long)-EINVAL;
    if (offset & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    return vm_mmap_pgoff(filp, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff)
{
    if (!(flags & MAP_ANONYMOUS)) {
        // FIXME: huge-page files (MAP_HUGETLB on a hugetlbfs file) once
        // they exist
        file *filp = fget((unsigned int)fd);
        if (!filp)
            return -EBADF;
        long ret = (long)vm_mmap_pgoff(filp, addr, len, prot, flags, pgoff);
        fput(filp);
        return ret;
    }
    if (flags & MAP_HUGETLB) {
        // FIXME: anonymous huge-page files ("anon_hugepage") once huge-page
        // files exist
        return -EINVAL;
    }
    return (long)vm_mmap_pgoff(nullptr, addr, len, prot, flags, pgoff);
}

// ---- teardown -------------------------------------------------------------------------------

void exit_mmap(mm_struct *mm)
{
    // subscribers drop their translations before the pages go
    mmu_notifier_release(mm);
    mmap_read_lock(mm);
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    vm_area_struct *vma = (vm_area_struct *)mas_find(&mas, ~0UL);
    if (!vma) {
        mmap_read_unlock(mm);
        return;
    }
#ifdef VMA_HAVE_TLB_GATHER
    mmu_gather tlb;
    tlb_gather_mmu_fullmm(&tlb, mm);
    unmap_vmas(&tlb, &mas, vma, 0, ~0UL);
#endif
    mmap_read_unlock(mm);

    set_bit(MMF_OOM_SKIP, &mm->flags);
    mmap_write_lock(mm);
    mt_clear_in_rcu(&mm->mm_mt);
#ifdef VMA_HAVE_TLB_GATHER
    mas_set(&mas, vma->vm_end);
    free_pgtables(&tlb, &mas, vma, 0UL, 0UL);
    tlb_finish_mmu(&tlb);
#endif

    long nr_accounted = 0;
    int count = 0;
    mas_set(&mas, 0);
    mas_for_each_vma(&mas, vma, ~0UL) {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += (long)vma_pages(vma);
#ifndef VMA_HAVE_TLB_GATHER
        unlink_anon_vmas(vma);
#endif
        remove_vma(vma);
        count++;
        cond_resched();
    }
    WARN_ON_ONCE(count != mm->map_count);
    // FIXME: emit the exit_mmap trace event once trace events exist
    __mt_destroy(&mm->mm_mt);
    mm->map_count = 0;
    mmap_write_unlock(mm);
    vm_unacct_memory(nr_accounted);
}
