// User-page lookups under the mmap lock: turn a range of user addresses of
// an address space into its pages, faulting in what is missing, and hold
// each page with a reference or a pin (gup_pin.cpp).
//
// Locking: the request loop runs with the mmap lock held for reading; the
// fault handler may drop it (only when the caller passed a lock-held flag
// or asked for no waiting), which ends the request early with *locked = 0.
// Page-table entries are read under their page-table lock.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/minmax.h>
#include <ovrel/uaccess.h>
#include "upt.h"
#include "gup_internal.h"

#ifndef EHWPOISON
#define EHWPOISON 133
#endif

// State of one request: the page mask of the last huge mapping followed
// (0 for a page-table entry), used to step over the rest of it at once.
struct follow_page_context {
    unsigned int page_mask;
};

bool gup_fatal_signal_pending(void)
{
    return task_sigpending(current) && __fatal_signal_pending(current);
}

// Sets the address space's has-pinned flag once.
void mm_set_has_pinned_flag(mm_struct *mm)
{
    if (!test_bit(MMF_HAS_PINNED, &mm->flags))
        set_bit(MMF_HAS_PINNED, &mm->flags);
}

// ---- the page-table walk ----

// What a missing table means: a hole for a core dump of memory that was
// never touched, else "fault it in".
static page *no_page_table(vm_area_struct *vma, unsigned int flags)
{
    if ((flags & GUP_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
        return (page *)ERR_PTR(-EFAULT);
    return nullptr;
}

// A write through an entry that is not writable is followed only when the
// debugger forces it on a private copy-on-write page that is already ours.
static bool can_follow_write_pte(u64 pte, page *pg, vm_area_struct *vma, unsigned int flags)
{
    if (upte_write(pte))
        return true;
    if (!(flags & GUP_FORCE))
        return false;
    if (vma->vm_flags & VM_SHARED)
        return false;
    if (!(vma->vm_flags & VM_MAYWRITE) || (vma->vm_flags & VM_WRITE))
        return false;
    return pg && PageAnon(pg) && PageAnonExclusive(pg);
}

static page *follow_page_pte(vm_area_struct *vma, unsigned long address, u64 *pmdp, u64 pmdval,
                             unsigned int flags)
{
    mm_struct *mm = vma->vm_mm;
    page *pg;

    if (WARN_ON_ONCE(gup_flags_get_and_pin(flags)))
        return (page *)ERR_PTR(-EINVAL);
    // FIXME: huge-TLB areas are followed by the huge-page code once it exists.

    spinlock *ptl = pte_lockptr(mm, pmdval);
    spin_lock(ptl);
    u64 *ptep = upte_slot(pmdval, address);
    u64 pte = READ_ONCE(*ptep);
    if (!upte_present(pte)) {
        spin_unlock(ptl);
        // FIXME: migration entries are waited for once migration exists.
        return pte ? nullptr : no_page_table(vma, flags);
    }
    if (upte_protnone(pte) && !(flags & GUP_FORCE)) {
        pg = nullptr;
        goto out;
    }
    pg = vm_normal_page(vma, address, pte);
    if ((flags & GUP_WRITE) && !can_follow_write_pte(pte, pg, vma, flags)) {
        pg = nullptr; // a write fault breaks copy-on-write
        goto out;
    }
    if (!pg) {
        if (flags & GUP_DUMP) {
            pg = (page *)ERR_PTR(-EFAULT);
            goto out;
        }
        if (is_zero_pfn(upte_pfn(pte))) {
            pg = pfn_to_page(upte_pfn(pte));
        } else {
            if ((flags & GUP_TOUCH) && !upte_young(pte))
                set_pte_at(mm, address, ptep, pte | PTE_AF);
            pg = (page *)ERR_PTR(-EEXIST);
            goto out;
        }
    }
    // A read-only pin of a page that may be shared must unshare it first.
    if ((flags & GUP_PIN) && !(flags & GUP_WRITE) && !upte_write(pte) && PageAnon(pg) &&
        !PageAnonExclusive(pg)) {
        pg = (page *)ERR_PTR(-EMLINK);
        goto out;
    }
    if (unlikely(!try_grab_page(pg, flags))) {
        pg = (page *)ERR_PTR(-ENOMEM);
        goto out;
    }
    if (flags & GUP_TOUCH) {
        folio *f = page_folio(pg);
        // FIXME: file folios are dirtied through their mapping once the
        // page cache exists.
        if ((flags & GUP_WRITE) && !upte_dirty(pte) && !folio_test_dirty(f))
            set_bit(PG_dirty, &f->page.flags);
        folio_set_referenced(f);
    }
out:
    spin_unlock(ptl);
    return pg;
}

static page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int flags,
                              follow_page_context *ctx)
{
    mm_struct *mm = vma->vm_mm;
    ctx->page_mask = 0;

    u64 pgd = READ_ONCE(*upgd_slot(mm, address));
    if (!pgd || !uent_table(pgd))
        return no_page_table(vma, flags);
    u64 pud = READ_ONCE(*upud_slot(pgd, address));
    // FIXME: 1 GB huge-TLB entries are followed by the huge-page code.
    if (!pud || !uent_table(pud))
        return no_page_table(vma, flags);
    u64 *pmdp = upmd_slot(pud, address);
    u64 pmd = READ_ONCE(*pmdp);
    // FIXME: huge and migration middle entries are followed by the huge-page
    // and migration code; none are created in this configuration.
    if (!pmd || !uent_table(pmd))
        return no_page_table(vma, flags);
    return follow_page_pte(vma, address, pmdp, pmd, flags);
}

page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    follow_page_context ctx = {};
    if (flags & GUP_PIN)
        return nullptr;
    // FIXME: secret-memory areas answer null once they exist.
    return follow_page_mask(vma, address, flags, &ctx);
}

// ---- the request loop ----

static int check_vma_flags(vm_area_struct *vma, unsigned long gup_flags)
{
    vm_flags_t vm_flags = vma->vm_flags;
    bool write = gup_flags & GUP_WRITE;

    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((gup_flags & GUP_ANON) && !vma_is_anonymous(vma))
        return -EFAULT;
    // FIXME: secret-memory areas are refused once they exist.
    if (write) {
        if (!(vm_flags & VM_WRITE)) {
            if (!(gup_flags & GUP_FORCE))
                return -EFAULT;
            if (vm_flags & VM_HUGETLB)
                return -EFAULT;
            // only a private copy-on-write area may be written by force
            if (!(vm_flags & VM_MAYWRITE) || (vm_flags & VM_SHARED))
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(gup_flags & GUP_FORCE))
            return -EFAULT;
        if (!(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

// Faults one page in for the request. 0: handled, try again; -EBUSY: the
// lock was dropped (VM_FAULT_RETRY/COMPLETED); else an error.
static int faultin_page(vm_area_struct *vma, unsigned long address, unsigned int *flags, bool unshare,
                        int *locked) __no_thread_safety_analysis // the fault handler may drop the mmap lock
{
    unsigned int fault_flags = 0;

    if (*flags & GUP_WRITE)
        fault_flags |= FAULT_WRITE;
    if (*flags & GUP_REMOTE)
        fault_flags |= FAULT_REMOTE;
    if (locked)
        fault_flags |= FAULT_ALLOW_RETRY | FAULT_KILLABLE;
    if (*flags & GUP_NOWAIT)
        fault_flags |= FAULT_ALLOW_RETRY | FAULT_RETRY_NOWAIT;
    if (*flags & GUP_TRIED)
        fault_flags |= FAULT_TRIED;
    if (unshare)
        fault_flags |= FAULT_UNSHARE;

    vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    if (ret & VM_FAULT_COMPLETED) {
        // the handler finished and released the lock
        WARN_ON_ONCE(fault_flags & FAULT_RETRY_NOWAIT);
        if (locked)
            *locked = 0;
        return -EAGAIN;
    }
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_POISON | VM_FAULT_POISON_LARGE))
            return (*flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
        if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
        BUG();
    }
    if (ret & VM_FAULT_RETRY) {
        if (!(fault_flags & FAULT_RETRY_NOWAIT) && locked)
            *locked = 0;
        return -EBUSY;
    }
    return 0;
}

long __get_user_pages(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                      page **pages, vm_area_struct **vmas, int *locked) __no_thread_safety_analysis // may drop the mmap lock
{
    long ret = 0, i = 0;
    vm_area_struct *vma = nullptr;
    follow_page_context ctx = {};

    if (!nr_pages)
        return 0;
    start = gup_untag(start);

    do {
        page *pg;
        unsigned int foll_flags = gup_flags;
        unsigned long page_increm;

        if (!vma || start >= vma->vm_end) {
            // exact containment: the request never grows a stack
            vma = vma_lookup(mm, start);
            if (!vma) {
                ret = -EFAULT;
                goto out;
            }
            ret = check_vma_flags(vma, gup_flags);
            if (ret)
                goto out;
            // FIXME: huge-TLB areas are handed to the huge-page follower
            // once huge pages exist.
        }
retry:
        if (gup_fatal_signal_pending()) {
            ret = -EINTR;
            goto out;
        }
        cond_resched();

        pg = follow_page_mask(vma, start, foll_flags, &ctx);
        if (!pg || PTR_ERR(pg) == -EMLINK) {
            if (foll_flags & GUP_NOFAULT) {
                ret = -EFAULT;
                goto out;
            }
            ret = faultin_page(vma, start, &foll_flags, PTR_ERR(pg) == -EMLINK, locked);
            switch (ret) {
            case 0:
                goto retry;
            case -EBUSY:
            case -EAGAIN:
                ret = 0; // the lock was dropped: answer the pages done
                goto out;
            default:
                goto out;
            }
        } else if (PTR_ERR(pg) == -EEXIST) {
            // a present entry without a page descriptor
            if (pages) {
                ret = -EEXIST;
                goto out;
            }
        } else if (IS_ERR(pg)) {
            ret = PTR_ERR(pg);
            goto out;
        }
        if (pages && !IS_ERR(pg)) {
            pages[i] = pg;
            flush_dcache_page(pg);
            ctx.page_mask = 0;
        }
        if (vmas) {
            vmas[i] = vma;
            ctx.page_mask = 0;
        }
        page_increm = 1 + (~(start >> PAGE_SHIFT) & ctx.page_mask);
        if (page_increm > nr_pages)
            page_increm = nr_pages;
        i += (long)page_increm;
        start += page_increm * PAGE_SIZE;
        nr_pages -= page_increm;
    } while (nr_pages);
out:
    return i ? i : ret;
}

// The lock-dropping retry: runs the request, and when a fault dropped the
// mmap lock, takes it again and carries on from the page that faulted.
static long __get_user_pages_locked(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                    page **pages, vm_area_struct **vmas, int *locked,
                                    unsigned int flags) __no_thread_safety_analysis // drops and retakes the mmap lock
{
    long ret, pages_done = 0;
    bool lock_dropped = false;

    if (locked) {
        BUG_ON(vmas);
        BUG_ON(*locked != 1);
    }
    if (flags & GUP_PIN)
        mm_set_has_pinned_flag(mm);
    if (pages && !(flags & GUP_PIN))
        flags |= GUP_GET;

    for (;;) {
        ret = __get_user_pages(mm, start, nr_pages, flags, pages, vmas, locked);
        if (!locked)
            return ret; // the lock cannot have been dropped
        if (*locked) {
            if (!pages_done)
                pages_done = ret;
            else if (ret > 0)
                pages_done += ret;
            break;
        }
        // the lock was dropped: the loop answered a short count
        BUG_ON(ret < 0);
        BUG_ON((unsigned long)ret >= nr_pages);
        if (ret > 0) {
            nr_pages -= (unsigned long)ret;
            pages_done += ret;
            if (!nr_pages)
                break;
        }
        if (pages)
            pages += ret;
        start += (unsigned long)ret << PAGE_SHIFT;
        lock_dropped = true;

        // repeat the page that faulted, with the fault marked as retried
        for (;;) {
            if (gup_fatal_signal_pending()) {
                if (!pages_done)
                    pages_done = -EINTR;
                goto out;
            }
            ret = mmap_read_lock_killable(mm);
            if (ret) {
                BUG_ON(ret > 0);
                if (!pages_done)
                    pages_done = ret;
                goto out;
            }
            *locked = 1;
            ret = __get_user_pages(mm, start, 1, flags | GUP_TRIED, pages, nullptr, locked);
            if (!*locked) {
                BUG_ON(ret != 0);
                continue;
            }
            break;
        }
        if (ret != 1) {
            BUG_ON(ret > 1);
            if (!pages_done)
                pages_done = ret;
            break;
        }
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
out:
    if (lock_dropped && *locked) {
        // areas looked up earlier may be gone: make the caller see it
        mmap_read_unlock(mm);
        *locked = 0;
    }
    return pages_done;
}

// Long-term pins must not sit in memory that has to stay movable.
static long __gup_longterm_locked(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                  page **pages, vm_area_struct **vmas, unsigned int gup_flags)
    __no_thread_safety_analysis // the caller holds the mmap lock, which is never dropped here
{
    if (!(gup_flags & GUP_LONGTERM)) {
        if (gup_flags & GUP_PIN)
            mm_set_has_pinned_flag(mm);
        else if (pages)
            gup_flags |= GUP_GET;
        return __get_user_pages(mm, start, nr_pages, gup_flags, pages, vmas, nullptr);
    }
    if (WARN_ON_ONCE(!(gup_flags & GUP_PIN)))
        return -EINVAL;

    unsigned int old = current->flags & PF_MEMALLOC_PIN;
    current->flags |= PF_MEMALLOC_PIN;
    mm_set_has_pinned_flag(mm);
    long rc = __get_user_pages(mm, start, nr_pages, gup_flags, pages, vmas, nullptr);
    if (rc > 0 && pages) {
        bool movable = false;
        for (long i = 0; i < rc; i++)
            if (!gup_page_longterm_pinnable(pages[i]))
                movable = true;
        if (movable) {
            // FIXME: pages in movable memory are migrated out before a
            // long-term pin once page migration exists; until then such a
            // pin is refused and nothing stays pinned.
            unpin_user_pages(pages, (unsigned long)rc);
            for (long i = 0; i < rc; i++)
                pages[i] = nullptr;
            rc = -ENOMEM;
        }
    }
    current->flags = (current->flags & ~PF_MEMALLOC_PIN) | old;
    return rc;
}

static long __get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                    unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked)
{
    if (gup_flags & GUP_LONGTERM) {
        // a long-term pin never drops the mmap lock
        if (WARN_ON_ONCE(locked))
            return -EINVAL;
        return __gup_longterm_locked(mm, start, nr_pages, pages, vmas, gup_flags | GUP_TOUCH | GUP_REMOTE);
    }
    return __get_user_pages_locked(mm, start, nr_pages, pages, vmas, locked,
                                   gup_flags | GUP_TOUCH | GUP_REMOTE);
}

long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked)
{
    int err = gup_check_get_flags(gup_flags);
    if (err)
        return err;
    return __get_user_pages_remote(mm, start, nr_pages, gup_flags, pages, vmas, locked);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas)
{
    int err = gup_check_get_flags(gup_flags);
    if (err)
        return err;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, vmas, nullptr, gup_flags | GUP_TOUCH);
}

long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked)
{
    int err = gup_check_pin_flags(gup_flags, pages);
    if (err)
        return err;
    return __get_user_pages_remote(mm, start, nr_pages, gup_flags | GUP_PIN, pages, vmas, locked);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas)
{
    int err = gup_check_pin_flags(gup_flags, pages);
    if (err)
        return err;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, vmas, gup_flags | GUP_PIN);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags)
    __no_thread_safety_analysis // the retry may leave the lock released
{
    mm_struct *mm = current->mm;
    int locked = 1;

    if (WARN_ON_ONCE(gup_flags & GUP_LONGTERM))
        return -EINVAL;
    mmap_read_lock(mm);
    long ret = __get_user_pages_locked(mm, start, nr_pages, pages, nullptr, &locked, gup_flags | GUP_TOUCH);
    if (locked)
        mmap_read_unlock(mm);
    return ret;
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags)
{
    int err = gup_check_pin_flags(gup_flags, pages);
    if (err)
        return err;
    return get_user_pages_unlocked(start, nr_pages, pages, gup_flags | GUP_PIN);
}

// ---- faults on behalf of other code ----

int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
    __no_thread_safety_analysis // the fault handler may drop and this retakes the mmap lock
{
    address = gup_untag(address);
    if (unlocked)
        fault_flags |= FAULT_ALLOW_RETRY | FAULT_KILLABLE;
retry:
    vm_area_struct *vma = vma_lookup(mm, address);
    if (!vma)
        return -EFAULT;
    if (!(vma->vm_flags & ((fault_flags & FAULT_WRITE) ? VM_WRITE : VM_READ)))
        return -EFAULT;
    if ((fault_flags & FAULT_KILLABLE) && gup_fatal_signal_pending())
        return -EINTR;

    vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    if (ret & VM_FAULT_COMPLETED) {
        mmap_read_lock(mm);
        *unlocked = true;
        return 0;
    }
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_POISON | VM_FAULT_POISON_LARGE | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
        BUG();
    }
    if (ret & VM_FAULT_RETRY) {
        mmap_read_lock(mm);
        *unlocked = true;
        fault_flags |= FAULT_TRIED;
        goto retry;
    }
    return 0;
}

// Bytes from `start` to `reached`, as the number of bytes left of `size`.
static size_t fault_in_left(unsigned long start, unsigned long reached, size_t size)
{
    size_t done = reached - start;
    return done < size ? size - done : 0;
}

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
    unsigned long start = (unsigned long)uaddr, end;
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    char c;
    if (copy_from_user(&c, uaddr, 1))
        return size;
    end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0; // wrapped
    for (unsigned long a = (start & PAGE_MASK) + PAGE_SIZE; a != end; a += PAGE_SIZE)
        if (copy_from_user(&c, (const char __user *)a, 1))
            return fault_in_left(start, a, size);
    return 0;
}

size_t fault_in_writeable(char __user *uaddr, size_t size)
{
    unsigned long start = (unsigned long)uaddr, end;
    const char zero = 0;
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    if (copy_to_user(uaddr, &zero, 1))
        return size;
    end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0;
    for (unsigned long a = (start & PAGE_MASK) + PAGE_SIZE; a != end; a += PAGE_SIZE)
        if (copy_to_user((char __user *)a, &zero, 1))
            return fault_in_left(start, a, size);
    return 0;
}

size_t fault_in_subpage_writeable(char __user *uaddr, size_t size) { return fault_in_writeable(uaddr, size); }

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) __no_thread_safety_analysis // fixup_user_fault may drop and retake the lock
{
    unsigned long start = (unsigned long)uaddr, end;
    mm_struct *mm = current->mm;
    bool unlocked = false;

    if (!size)
        return 0;
    end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0;
    mmap_read_lock(mm);
    unsigned long a = start;
    do {
        if (fixup_user_fault(mm, a, FAULT_WRITE, &unlocked))
            break;
        a = (a & PAGE_MASK) + PAGE_SIZE;
    } while (a != end);
    mmap_read_unlock(mm);
    if (a == end)
        return 0;
    return fault_in_left(start, a, size);
}

page *get_dump_page(unsigned long addr) __no_thread_safety_analysis // the retry may leave the lock released
{
    mm_struct *mm = current->mm;
    page *pg = nullptr;
    int locked = 0;

    if (mmap_read_lock_killable(mm))
        return nullptr;
    locked = 1;
    long ret = __get_user_pages_locked(mm, addr, 1, &pg, nullptr, &locked, GUP_GET | GUP_DUMP | GUP_FORCE);
    if (locked)
        mmap_read_unlock(mm);
    return ret == 1 ? pg : nullptr;
}

// ---- populating ----

long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned int gup_flags;

    if (vma->vm_flags & VM_LOCKONFAULT)
        return (long)nr_pages;
    gup_flags = GUP_TOUCH;
    // break copy-on-write in advance
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= GUP_WRITE;
    // so that mlock succeeds on every area but a no-access one
    if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        gup_flags |= GUP_FORCE;
    // FIXME: the local LRU batch is drained here once the LRU lists exist.
    return __get_user_pages(mm, start, nr_pages, gup_flags, nullptr, nullptr, locked);
}

long faultin_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, bool write,
                            int *locked)
{
    unsigned int gup_flags = GUP_TOUCH | GUP_HWPOISON;
    if (write)
        gup_flags |= GUP_WRITE;
    if (check_vma_flags(vma, gup_flags))
        return -EINVAL;
    return __get_user_pages(vma->vm_mm, start, (end - start) / PAGE_SIZE, gup_flags, nullptr, nullptr, locked);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
    __no_thread_safety_analysis // populating may drop the lock; it is retaken per area
{
    mm_struct *mm = current->mm;
    unsigned long end = start + len, nstart, nend;
    int locked = 0;
    long ret = 0;

    for (nstart = start; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            mmap_read_lock(mm);
        }
        vm_area_struct *vma = find_vma_intersection(mm, nstart, end);
        if (!vma)
            break;
        nend = min(end, vma->vm_end);
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            break;
        }
        nend = nstart + (unsigned long)ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        mmap_read_unlock(mm);
    return (int)ret;
}
