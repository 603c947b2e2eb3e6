// TLB maintenance of user address spaces by address-space id, and storing
// user page-table entries.
//
// Every user translation is tagged with its address space's ASID; when the
// kernel is unmapped at EL0 the user view runs under the odd twin of that
// id, which is invalidated as well.
#include <asm/tlbflush.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <ovrel/mm.h>

unsigned long mm_asid(mm_struct *mm)
{
    unsigned long id = (unsigned long)atomic64_read(&mm->context.id);
    return id & ((1UL << asid_width()) - 1);
}

static bool kernel_unmapped_at_el0(void) { return system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0); }

// One invalidation by address and id, repeated for the user-view twin.
static void tlbi_user_va(bool last_level, unsigned long addr, unsigned long asid, int level)
{
    unsigned long arg = tlbi_user_arg(addr, asid);
    if (level && system_has_cap(ARM64_HAS_ARMv8_4_TTL))
        arg |= (unsigned long)(0x4 | (level & 3)) << 44; // 4 KB granule, level
    if (last_level)
        __asm__ __volatile__("tlbi vale1is, %0" ::"r"(arg) : "memory");
    else
        __asm__ __volatile__("tlbi vae1is, %0" ::"r"(arg) : "memory");
    if (kernel_unmapped_at_el0()) {
        arg |= 1UL << 48;
        if (last_level)
            __asm__ __volatile__("tlbi vale1is, %0" ::"r"(arg) : "memory");
        else
            __asm__ __volatile__("tlbi vae1is, %0" ::"r"(arg) : "memory");
    }
}

void flush_tlb_mm(mm_struct *mm)
{
    unsigned long arg = mm_asid(mm) << 48;
    dsb(ishst);
    __asm__ __volatile__("tlbi aside1is, %0" ::"r"(arg) : "memory");
    if (kernel_unmapped_at_el0())
        __asm__ __volatile__("tlbi aside1is, %0" ::"r"(arg | (1UL << 48)) : "memory");
    dsb(ish);
}

void flush_tlb_page(vm_area_struct *vma, unsigned long uaddr)
{
    dsb(ishst);
    tlbi_user_va(true, uaddr, mm_asid(vma->vm_mm), 0);
    dsb(ish);
}

void __flush_tlb_range(mm_struct *mm, unsigned long start, unsigned long end, unsigned long stride,
                       bool last_level, int level)
{
    start &= ~(stride - 1);
    end = (end + stride - 1) & ~(stride - 1);
    unsigned long pages = (end - start) >> PAGE_SHIFT;
    // too long to walk: the whole id is cheaper
    // FIXME: range invalidation (FEAT_TLBIRANGE) is not used yet; long
    // ranges take the whole-id form
    if ((end - start) / stride >= MAX_DVM_OPS || pages >= (1UL << 21)) {
        flush_tlb_mm(mm);
        return;
    }
    unsigned long asid = mm_asid(mm);
    dsb(ishst);
    for (unsigned long addr = start; addr < end; addr += stride)
        tlbi_user_va(last_level, addr, asid, level);
    dsb(ish);
}

void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    __flush_tlb_range(vma->vm_mm, start, end, PAGE_SIZE, false, 0);
}

void set_pte_at(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    if (pte_present(pte) && pte_user_exec(pte) && pte_user(pte) && !pte_special(pte))
        __sync_icache_dcache(pte);
    __atomic_store_n(ptep, pte, __ATOMIC_RELAXED);
    // order the new entry before a retried access or a later flush
    if (pte_valid(pte))
        dsb(ishst);
}
