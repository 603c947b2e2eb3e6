// mprotect: changing the access rights of a range of the current address
// space. Areas are split or merged so the range gets exactly the new flags,
// a private area that first becomes writable is charged as committed memory,
// and the page-table entries of the range are rewritten (change_protection).
//
// Locking: mprotect holds the mmap lock for writing throughout; each PTE
// table is changed under its own lock, entries cleared and rewritten
// atomically so hardware access and dirty updates in between are kept.
// TLB invalidation is batched: one range flush per area.
#include <ovrel/mmu_notifier.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/personality.h>
#include <ovrel/pgtable.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>
#include <ovrel/syscalls.h>
#include <ovrel/tlb.h>
#include <asm/cpufeature.h>
#include <asm/pgprot.h>
#include "gup_internal.h"
#include "memory_internal.h"

// Whether an anonymous page belongs to this address space alone, so a
// write needs no copy.
static bool mprotect_page_exclusive(vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    page *pg = vm_normal_page(vma, addr, pte);
    return pg && mem_page_anon(pg) && mem_page_anon_exclusive(pg);
}

static long change_pte_range(mmu_gather *tlb, vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
                             unsigned long end, u64 newprot, unsigned long cp_flags)
{
    mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    long pages = 0;
    pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    pte_t *pte = start_pte;
    bool shared = (vma->vm_flags & VM_SHARED) != 0;
    do {
        pte_t old = ptep_get(pte);
        if (!pte_present(old))
            continue; // FIXME: migration entries are made read-only once page migration exists
        old = ptep_get_and_clear(mm, addr, pte);
        pte_t ptent = pte_modify(old, newprot);
        if (cp_flags & MM_CP_UFFD_WP)
            ptent = pte_wrprotect(ptent);
        else if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !pte_write(ptent) && pte_dirty(ptent) &&
                 !pte_protnone(ptent) && (shared || mprotect_page_exclusive(vma, addr, ptent)))
            ptent = pte_mkwrite(ptent);
        set_pte_at(mm, addr, pte, ptent);
        tlb_remove_tlb_entry(tlb, addr);
        pages++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    pte_unmap_unlock(start_pte, ptl);
    return pages;
}

static long change_pmd_range(mmu_gather *tlb, vm_area_struct *vma, pud_t *pud, unsigned long addr,
                             unsigned long end, u64 newprot, unsigned long cp_flags)
{
    long pages = 0;
    pmd_t *pmd = pmd_offset(pud, addr);
    // started at the first populated table only: empty ranges cost nothing
    mmu_notifier_range range;
    bool started = false;
    do {
        unsigned long next = pmd_addr_end(addr, end);
        pmd_t val = READ_ONCE(*pmd);
        // FIXME: huge middle entries are changed whole (or split) once
        // transparent huge pages exist; none can be created yet
        if (!pmd_none(val) && pmd_table(val)) {
            if (!started) {
                started = true;
                mmu_notifier_range_init(&range, EVENT_PROTECT_AREA, 0, vma, vma->vm_mm, addr, end);
                mmu_notifier_invalidate_range_start(&range);
            }
            pages += change_pte_range(tlb, vma, pmd, addr, next, newprot, cp_flags);
        }
        (void)__cond_resched();
        addr = next;
    } while (pmd++, addr != end);
    if (started)
        mmu_notifier_invalidate_range_end(&range);
    return pages;
}

static long change_pud_range(mmu_gather *tlb, vm_area_struct *vma, pgd_t *pgd, unsigned long addr,
                             unsigned long end, u64 newprot, unsigned long cp_flags)
{
    long pages = 0;
    pud_t *pud = pud_offset(pgd, addr);
    do {
        unsigned long next = pud_addr_end(addr, end);
        if (!pud_none_or_clear_bad(pud))
            pages += change_pmd_range(tlb, vma, pud, addr, next, newprot, cp_flags);
        addr = next;
    } while (pud++, addr != end);
    return pages;
}

long change_protection(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                       u64 newprot, unsigned long cp_flags)
{
    if (WARN_ON_ONCE((cp_flags & MM_CP_UFFD_WP_ALL) == MM_CP_UFFD_WP_ALL))
        return 0;
    // FIXME: huge-page areas are changed by the huge-page code once it exists
    if (vma->vm_flags & VM_HUGETLB)
        return 0;
    // FIXME: the NUMA-hinting pass comes with NUMA balancing
    if (cp_flags & MM_CP_PROT_NUMA)
        return 0;
    long pages = 0;
    tlb_start_vma(tlb, vma);
    pgd_t *pgd = pgd_offset(vma->vm_mm, start);
    unsigned long addr = start;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(pgd))
            pages += change_pud_range(tlb, vma, pgd, addr, next, newprot, cp_flags);
        addr = next;
    } while (pgd++, addr != end);
    tlb_end_vma(tlb, vma);
    return pages;
}

// The flags that ask for committed-memory accounting when write is added.
#define MPROTECT_NO_CHARGE (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE)

int mprotect_fixup(mmu_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
    __no_thread_safety_analysis // the caller holds vma->vm_mm's lock for writing; the alias is not visible here
{
    mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        if (!may_expand_vm(mm, newflags, (unsigned long)nrpages) && may_expand_vm(mm, oldflags, (unsigned long)nrpages))
            return -ENOMEM;
        if (!(oldflags & MPROTECT_NO_CHARGE)) {
            charged = (unsigned long)nrpages;
            if (security_vm_enough_memory_mm(mm, (long)charged))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    }

    int err;
    {
        vm_area_struct *res = vma_modify_flags(*pprev, vma, start, end, newflags);
        *pprev = IS_ERR(res) ? vma : res;
        if (IS_ERR(res)) {
            err = (int)PTR_ERR(res);
            goto fail;
        }
        vma = res;
    }

    // vm_flags and vm_page_prot change together under the mmap lock
    WRITE_ONCE(vma->vm_flags, newflags);
    {
        bool dirty_accountable = (vma->vm_flags & VM_SHARED) ? vma_wants_writenotify(vma, vma->vm_page_prot)
                                                             : (newflags & VM_WRITE) != 0;
        vma_set_page_prot(vma);
        (void)change_protection(tlb, vma, start, end, vma->vm_page_prot,
                                dirty_accountable ? MM_CP_TRY_CHANGE_WRITABLE : 0);
    }
    // a locked private read-only area made writable: copy now, not at the
    // first write
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        (void)populate_vma_page_range(vma, start, end, nullptr); // best effort, as mlock's own populate
    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;

fail:
    if (charged)
        vm_unacct_memory((long)charged);
    return err;
}

// The protection bits accepted: PROT_BTI only where the processor has it.
static unsigned long mprotect_valid_bits(void)
{
    unsigned long bits = PROT_READ | PROT_WRITE | PROT_EXEC | 0x8; // 0x8 is accepted and ignored
    if (system_has_cap(ARM64_BTI))
        bits |= PROT_BTI;
    return bits;
}

// The area flags of a protection request.
static unsigned long mprotect_vm_flags(unsigned long prot)
{
    unsigned long f = 0;
    if (prot & PROT_READ)
        f |= VM_READ;
    if (prot & PROT_WRITE)
        f |= VM_WRITE;
    if (prot & PROT_EXEC)
        f |= VM_EXEC;
    if (prot & PROT_BTI)
        f |= VM_ARCH_1;
    return f;
}

static int do_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    mm_struct *mm = current->mm;
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    start = gup_untag(start);
    prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~mprotect_valid_bits())
        return -EINVAL;
    const unsigned long reqprot = prot;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int error = -ENOMEM;
    vm_area_struct *prev = nullptr;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    mmu_gather tlb;
    unsigned long nstart, tmp;
    if (!vma)
        goto out;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
        start = vma->vm_start;
    } else {
        if (vma->vm_start > start)
            goto out;
        error = -EINVAL;
        if (grows & PROT_GROWSUP)
            goto out; // no area grows up here
    }
    if (start > vma->vm_start)
        prev = vma;

    tlb_gather_mmu(&tlb, mm);
    nstart = start;
    tmp = vma->vm_start;
    for (;;) {
        // readable implies executable for this personality where exec is allowed
        if ((current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ) && (vma->vm_flags & VM_MAYEXEC))
            prot |= PROT_EXEC;
        unsigned long newflags = mprotect_vm_flags(prot) | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC | VM_ARCH_1));
        // each requested right needs its "may" flag
        if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
            error = -EACCES;
            break;
        }
        error = security_file_mprotect(vma, reqprot, prot);
        if (error)
            break;
        tmp = vma->vm_end;
        if (tmp > end)
            tmp = end;
        if (vma->vm_ops && vma->vm_ops->mprotect) {
            error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
            if (error)
                break;
        }
        error = mprotect_fixup(&tlb, vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = prev->vm_end > tmp ? prev->vm_end : tmp;
        if (nstart >= end)
            break; // error is 0
        vma = find_vma(mm, prev->vm_end);
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
        prot = reqprot;
    }
    tlb_finish_mmu(&tlb);
out:
    mmap_write_unlock(mm);
    return error;
}

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
    return do_mprotect(start, len, prot);
}
