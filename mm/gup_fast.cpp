// Fast user-page lookups of the current address space: walk its page
// tables without the mmap lock and without page-table locks, with local
// interrupts masked so that no table can be freed under the walk (freeing
// waits for every CPU to take an interrupt or a grace period), and take
// references or pins speculatively. What the walk cannot take goes to the
// locked path unless the caller asked for the walk alone.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/irqflags.h>
#include <ovrel/uaccess.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/sparse.h>
#include "upt.h"
#include "gup_internal.h"

// A read-only pin of an anonymous page that may be shared must go through
// the locked path, which unshares it first.
static bool gup_must_unshare(unsigned int flags, u64 pte, page *pg)
{
    if ((flags & (GUP_PIN | GUP_WRITE)) != GUP_PIN)
        return false;
    if (upte_write(pte))
        return false;
    return PageAnon(pg) && !PageAnonExclusive(pg);
}

static bool gup_pte_range(u64 pmd, u64 *pmdp, unsigned long addr, unsigned long end, unsigned int flags,
                          page **pages, int *nr)
{
    u64 *ptep = upte_slot(pmd, addr);
    do {
        u64 pte = READ_ONCE(*ptep);
        if (upte_protnone(pte) && !(flags & GUP_FORCE))
            return false;
        if (!upte_access_permitted(pte, flags & GUP_WRITE))
            return false;
        // FIXME: device-mapped entries stop the walk once device memory can
        // be mapped (giving back this table's pages without GUP_LONGTERM).
        unsigned long pfn = upte_pfn(pte);
        if (!pfn_valid(pfn))
            return false; // special: no page descriptor
        page *pg = pfn_to_page(pfn);
        folio *f = try_grab_folio(pg, 1, flags);
        if (!f)
            return false;
        // FIXME: pages of secret-memory files are given back here once they exist.
        if (READ_ONCE(*pmdp) != pmd || READ_ONCE(*ptep) != pte || gup_must_unshare(flags, pte, pg)) {
            gup_put_folio(f, 1, flags);
            return false;
        }
        folio_set_referenced(f);
        pages[(*nr)++] = pg;
    } while (ptep++, addr += PAGE_SIZE, addr != end);
    return true;
}

static bool gup_pmd_range(u64 pud, unsigned long addr, unsigned long end, unsigned int flags, page **pages,
                          int *nr)
{
    u64 *pmdp = upmd_slot(pud, addr);
    do {
        u64 pmd = READ_ONCE(*pmdp);
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 >= end - 1)
            next = end;
        // FIXME: transparent-huge, huge-TLB and device PMDs are taken whole
        // once huge pages exist; none is created today.
        if (!uent_table(pmd))
            return false;
        if (!gup_pte_range(pmd, pmdp, addr, next, flags, pages, nr))
            return false;
        addr = next;
    } while (pmdp++, addr != end);
    return true;
}

static void gup_pgd_range(unsigned long addr, unsigned long end, unsigned int flags, page **pages, int *nr)
{
    mm_struct *mm = current->mm;
    do {
        u64 pgd = READ_ONCE(*upgd_slot(mm, addr));
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        if (!pgd || !uent_table(pgd))
            return;
        unsigned long pa = addr;
        u64 *pudp = upud_slot(pgd, pa);
        do {
            u64 pud = READ_ONCE(*pudp);
            unsigned long pnext = (pa + PUD_SIZE) & PUD_MASK;
            if (pnext - 1 >= next - 1)
                pnext = next;
            // FIXME: 1 GB huge entries are taken whole once huge pages exist.
            if (!pud || !uent_table(pud))
                return;
            if (!gup_pmd_range(pud, pa, pnext, flags, pages, nr))
                return;
            pa = pnext;
        } while (pudp++, pa != next);
        addr = next;
    } while (addr != end);
}

// The lockless part: the number of pages taken.
static unsigned long lockless_pages_from_mm(unsigned long start, unsigned long end, unsigned int gup_flags,
                                            page **pages)
{
    mm_struct *mm = current->mm;
    unsigned int seq = 0;
    int nr_pinned = 0;

    if (gup_flags & GUP_PIN) {
        // fork is write-protecting the address space: take the locked path
        seq = __atomic_load_n(&mm->write_protect_seq, __ATOMIC_ACQUIRE);
        if (seq & 1)
            return 0;
    }
    unsigned long irqflags;
    local_irq_save(irqflags);
    gup_pgd_range(start, end, gup_flags, pages, &nr_pinned);
    local_irq_restore(irqflags);

    if (gup_flags & GUP_PIN) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&mm->write_protect_seq, __ATOMIC_RELAXED) != seq) {
            // raced with fork: every pin just taken goes back
            unpin_user_pages(pages, (unsigned long)nr_pinned);
            return 0;
        }
    }
    return (unsigned long)nr_pinned;
}

static int internal_get_user_pages_fast(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                                        page **pages) __no_thread_safety_analysis // the locked part takes the mmap lock itself
{
    if (WARN_ON_ONCE(gup_flags & ~GUP_FAST_ACCEPTED))
        return -EINVAL;
    if (gup_flags & GUP_PIN)
        mm_set_has_pinned_flag(current->mm);

    start = gup_untag(start) & PAGE_MASK;
    unsigned long len = nr_pages << PAGE_SHIFT;
    unsigned long end;
    if (__builtin_add_overflow(start, len, &end))
        return 0;
    if (!__access_ok(start, len))
        return -EFAULT;
    if (!nr_pages)
        return 0;

    unsigned long nr_pinned = lockless_pages_from_mm(start, end, gup_flags, pages);
    if (nr_pinned == nr_pages || (gup_flags & GUP_FAST_ONLY))
        return (int)nr_pinned;

    // the missing tail goes to the locked path
    start += nr_pinned << PAGE_SHIFT;
    pages += nr_pinned;
    long ret;
    if (gup_flags & GUP_LONGTERM) {
        mm_struct *mm = current->mm;
        mmap_read_lock(mm);
        ret = __get_user_pages(mm, start, nr_pages - nr_pinned, gup_flags, pages, nullptr, nullptr);
        // FIXME: long-term pins of movable memory are refused rather than
        // migrated until page migration exists (see the locked path).
        mmap_read_unlock(mm);
    } else {
        ret = get_user_pages_unlocked(start, nr_pages - nr_pinned, pages, gup_flags);
    }
    if (ret < 0) {
        // the caller must be able to release what the lockless part took
        if (nr_pinned)
            return (int)nr_pinned;
        return (int)ret;
    }
    return (int)(ret + (long)nr_pinned);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    int nr = internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags | GUP_GET | GUP_FAST_ONLY, pages);
    return nr < 0 ? 0 : nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    int err = gup_check_get_flags(gup_flags);
    if (err)
        return err;
    return internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags | GUP_GET, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    int err = gup_check_pin_flags(gup_flags, pages);
    if (err)
        return err;
    return internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags | GUP_PIN, pages);
}

int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    if (gup_check_pin_flags(gup_flags, pages))
        return 0;
    int nr = internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags | GUP_PIN | GUP_FAST_ONLY, pages);
    return nr < 0 ? 0 : nr;
}
