// Growth without mmap: the heap moved by brk (and by program loading through
// vm_brk_flags) and stack areas that grow down on a fault below them.
#include "vma_internal.h"

// Heap area flags: read, write and the may-bits (exec with read-implies-exec).
static unsigned long brk_flags(mm_struct *mm, unsigned long flags)
{
    unsigned long f = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags | flags;
    if (vma_read_implies_exec())
        f |= VM_EXEC;
    return f;
}

// MAP_FIXED makes the placement code hand addr back after its range, alignment and minimum-address
// checks, so this validates a position instead of choosing one. The result is 0 or a negative
// errno; the lock limit is tested last.
static int check_brk_limits(unsigned long addr, unsigned long len)
{
    unsigned long mapped_addr = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(mapped_addr))
        return (int)(long)mapped_addr;
    return mlock_future_check(current->mm, current->mm->def_flags, len);
}

// Maps [addr, addr + len) as heap memory, extending vma when it ends at addr
// and is compatible. 0 or -ENOMEM.
static int do_brk_flags(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long len,
                        unsigned long flags) __requires(mm->mmap_lock)
{
    flags = brk_flags(mm, flags);
    unsigned long npages = len >> PAGE_SHIFT;
    // These tests run before the charge below, so their failures have nothing to undo. Once the
    // charge has succeeded, each later failure must give npages back with vm_unacct_memory.
    if (!may_expand_vm(mm, flags, npages))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, (long)npages))
        return -ENOMEM;

    MA_STATE(mas, &mm->mm_mt, addr, addr + len - 1);
    // Extension needs an area ending exactly at addr, with no memory policy and with matching
    // flags. The offset passed is addr >> PAGE_SHIFT, the same rule the new-area branch uses for
    // vm_pgoff, so a heap built in steps stays one area.
    if (vma && vma->vm_end == addr && !vma->vm_policy &&
        can_vma_merge_after(vma, flags, nullptr, nullptr, addr >> PAGE_SHIFT, nullptr)) {
        mas_set_range(&mas, vma->vm_start, addr + len - 1);
        // Tree nodes are reserved before vm_end changes, so running out of memory is reported
        // while the area is still untouched.
        if (mas_preallocate(&mas, vma, GFP_KERNEL)) {
            vm_unacct_memory((long)npages);
            return -ENOMEM;
        }
        anon_vma *anon = vma->anon_vma;
        // An area without an anon_vma is in no interval tree and needs no lock. Otherwise it must
        // leave the tree before vm_end moves and re-enter afterwards, because the tree is ordered
        // by the range that vm_end helps define.
        if (anon) {
            anon_vma_lock_write(anon);
            anon_vma_interval_tree_pre_update_vma(vma);
        }
        vma->vm_end = addr + len;
        vma_mas_store(vma, &mas);
        mas_destroy(&mas);
        if (anon) {
            anon_vma_interval_tree_post_update_vma(vma);
            anon_vma_unlock_write(anon);
        }
        // FIXME: tell the huge-page collapse daemon once it exists
    } else {
        vma = vm_area_alloc(mm);
        if (!vma) {
            vm_unacct_memory((long)npages);
            return -ENOMEM;
        }
        vma->vm_ops = nullptr;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        mas_set_range(&mas, vma->vm_start, vma->vm_end - 1);
        if (mas_store_gfp(&mas, vma, GFP_KERNEL)) {
            // The area was not stored in the tree, so it is still owned here and must be freed
            // along with the charge.
            vm_area_free(vma);
            vm_unacct_memory((long)npages);
            return -ENOMEM;
        }
        // Extending an existing area leaves the number of areas unchanged, so this branch alone
        // counts one.
        mm->map_count++;
    }
    // FIXME: report the mapping to performance events once they exist
    mm->total_vm += npages;
    mm->data_vm += npages;
    if (flags & VM_LOCKED)
        mm->locked_vm += npages;
    return 0;
}

// Success returns the requested break, and refusal returns the old one, so a caller detects
// failure by comparing. The exception is a fatal signal while waiting for the lock, which gives
// -EINTR.
unsigned long ksys_brk(unsigned long brk) __no_thread_safety_analysis // a shrink may downgrade the lock
{
    mm_struct *mm = current->mm;
    bool populate = false, downgraded = false;
    if (mmap_write_lock_killable(mm))
        return (unsigned long)-EINTR;
    unsigned long origbrk = mm->brk;
    unsigned long min_brk = mm->start_brk;
    unsigned long newbrk, oldbrk;
    vm_area_struct *brkvma, *next;

    if (brk < min_brk)
        goto out;
    // the data size: heap plus initialised data
    if (vma_rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
        brk - mm->start_brk + (mm->end_data - mm->start_data) > vma_rlimit(RLIMIT_DATA))
        goto out;

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    // The break is kept to the byte while areas are whole pages. With 4 KiB pages, moving from
    // 0x10800 to 0x10c00 rounds to 0x11000 both times, so recording the new value is enough.
    if (oldbrk == newbrk) {
        mm->brk = brk;
        goto success;
    }

    if (brk <= mm->brk) {
        // shrinking: the heap area must reach into [newbrk, oldbrk)
        brkvma = find_vma_intersection(mm, newbrk, oldbrk);
        if (!brkvma || brkvma->vm_start >= oldbrk)
            goto out;
        // The new break is stored before the unmap because the unmap may return with the lock
        // downgraded to read, too late to write mm->brk. On failure the old value is restored
        // below.
        mm->brk = brk;
        MA_STATE(mas, &mm->mm_mt, newbrk, newbrk);
        int ret = do_mas_munmap(&mas, mm, newbrk, oldbrk - newbrk, nullptr, true);
        // A result of 1 means the write lock was downgraded, so the exit path has to release a
        // read lock instead.
        if (ret == 1) {
            downgraded = true;
            goto success;
        } else if (!ret) {
            goto success;
        }
        mm->brk = origbrk;
        goto out;
    }

    if (check_brk_limits(oldbrk, newbrk - oldbrk))
        goto out;
    // keep a page and the guard gap between the heap and the next area
    next = find_vma(mm, oldbrk);
    // With a 1 MiB guard gap and newbrk 0x20000, a grows-down area at 0x120000 has its gap start
    // at 0x20000, below newbrk plus a page, so the request is refused. At 0x121000 it passes. An
    // ordinary area needs just the one free page.
    if (next && next->vm_start <= newbrk - 1 + PAGE_SIZE + stack_guard_gap &&
        newbrk + PAGE_SIZE > vm_start_gap(next))
        goto out;
    // The search stops at start_brk, so an area lying wholly below the heap is not offered for
    // extension.
    brkvma = oldbrk ? (vm_area_struct *)mt_prev(&mm->mm_mt, oldbrk, mm->start_brk) : nullptr;
    if (brkvma && brkvma->vm_start >= oldbrk)
        brkvma = nullptr;
    if (do_brk_flags(mm, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
        goto out;
    mm->brk = brk;
    // Read while the lock is held, since the population happens after it is dropped.
    populate = (mm->def_flags & VM_LOCKED) != 0;

success:
    if (downgraded)
        mmap_read_unlock(mm);
    else
        mmap_write_unlock(mm);
    // FIXME: complete the userfaultfd unmap list once userfaultfd exists
    if (populate)
        (void)__mm_populate(oldbrk, newbrk - oldbrk, 1); // errors ignored: the heap stands
    return brk;

out:
    mmap_write_unlock(mm);
    return origbrk;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct *mm = current->mm;
    // Rounding up can wrap to a small value for a request near the top of the number range; the
    // comparison catches that.
    unsigned long len = PAGE_ALIGN(request);
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (flags & ~VM_EXEC)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = check_brk_limits(addr, len);
    // Whatever is mapped in the range is removed first, so the new area cannot overlap an old one.
    // The limits are checked before this, so a range they refuse keeps its mappings.
    if (!ret)
        ret = do_munmap(mm, addr, len, nullptr);
    if (!ret) {
        vm_area_struct *prev = addr ? (vm_area_struct *)mt_prev(&mm->mm_mt, addr, 0) : nullptr;
        ret = do_brk_flags(mm, prev, addr, len, flags);
    }
    bool populate = (mm->def_flags & VM_LOCKED) != 0;
    mmap_write_unlock(mm);
    if (!ret && populate)
        (void)__mm_populate(addr, len, 1); // errors ignored: the mapping stands
    return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

// ---- stacks ------------------------------------------------------------------------------------

int expand_downwards(vm_area_struct *vma, unsigned long address)
{
    mm_struct *mm = vma->vm_mm;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EFAULT;
    address &= PAGE_MASK;
    if (address < mmap_min_addr)
        return -EPERM;

    vm_area_struct *prev = vma_prev_area(vma);
    // The guard gap is demanded against an accessible neighbour that does not itself grow down.
    // With 256 pages of 4 KiB, a neighbour ending at 0x100000 stops growth below 0x200000.
    if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS)) {
        if (address - prev->vm_end < stack_guard_gap)
            return -ENOMEM;
    }

    MA_STATE(mas, &mm->mm_mt, vma->vm_start, vma->vm_start);
    // This allocation may sleep, so it comes before the spin lock is taken.
    if (mas_preallocate(&mas, vma, GFP_KERNEL))
        return -ENOMEM;
    // A stack that has not been touched may lack an anon_vma; one must exist before its lock can
    // be taken below.
    if (__anon_vma_prepare(vma)) {
        mas_destroy(&mas);
        return -ENOMEM;
    }

    int error = 0;
    anon_vma_lock_write(vma->anon_vma);
    // If the area already covers the address there is nothing to grow, and error stays 0.
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        // The offset falls by the same page count as the start, so it must not go below zero.
        // Growing from 0x7000 at offset 7 to 0x5000 gives offset 5, and the page at 0x7000 still
        // has offset 5 + 2 = 7.
        if (grow <= vma->vm_pgoff) {
            // the stack tests: address-space size, stack limit, lock limit, charge
            bool ok = may_expand_vm(mm, vma->vm_flags, grow) && size <= vma_rlimit(RLIMIT_STACK) &&
                      !mlock_future_check(mm, vma->vm_flags, grow << PAGE_SHIFT) &&
                      !security_vm_enough_memory_mm(mm, (long)grow);
            // The memory charge is the last test in the chain, so a refusal by an earlier one
            // leaves no charge to return.
            if (ok) {
                spin_lock(&mm->page_table_lock);
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, (long)grow);
                anon_vma_interval_tree_pre_update_vma(vma);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                // The store runs under a spin lock and therefore uses an atomic allocation that
                // may not sleep.
                mas_set_range(&mas, vma->vm_start, vma->vm_end - 1);
                if (mas_store_gfp(&mas, vma, GFP_ATOMIC | __GFP_NOFAIL))
                    WARN_ON_ONCE(1);
                anon_vma_interval_tree_post_update_vma(vma);
                spin_unlock(&mm->page_table_lock);
                // FIXME: report the mapping to performance events once they exist
                error = 0;
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    mas_destroy(&mas);
    return error;
}

int expand_stack_locked(vm_area_struct *vma, unsigned long address)
{
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EINVAL;
    return expand_downwards(vma, address);
}

// Returns the area containing addr, growing a stack down to it when addr falls below. Null means
// no area ends above addr, or the growth was refused.
vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr)
{
    mmap_assert_locked(mm);
    addr &= PAGE_MASK;
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    // The old start is saved because expansion moves vm_start; just the newly added part, [addr,
    // start), is populated.
    unsigned long start = vma->vm_start;
    if (expand_stack_locked(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED) {
        int locked = 1;
        (void)populate_vma_page_range(vma, addr, start, &locked); // a locked stack is faulted in eagerly
    }
    return vma;
}

// On success the caller holds the lock for reading again; on a null return it holds no lock at all
// and must not unlock.
vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr) __no_thread_safety_analysis // trades the read hold for a write hold and back
{
    mmap_read_unlock(mm);
    if (mmap_write_lock_killable(mm))
        return nullptr;
    // The lock was free for a moment, so earlier lookups are stale. Another thread may have grown
    // the stack meanwhile, in which case the area already covers addr.
    vm_area_struct *vma = find_vma(mm, addr);
    if (vma && (vma->vm_start <= addr || !expand_stack_locked(vma, addr))) {
        mmap_write_downgrade(mm);
        return vma;
    }
    mmap_write_unlock(mm);
    return nullptr;
}
