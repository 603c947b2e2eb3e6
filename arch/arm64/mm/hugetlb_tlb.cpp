// The kernel's side of the huge-page operations: user page-table pages from
// the page allocator, and TLB invalidation of user ranges by ASID.
#include <asm/hugetlb.h>
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <ovrel/gfp.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>

phys_addr_t huge_pgtable_alloc(mm_struct *mm, int shift)
{
    void *table = (void *)__get_free_page(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT);
    return table ? __pa(table) : 0;
}

static u64 mm_asid(mm_struct *mm) { return (u64)atomic64_read(&mm->context.id) & 0xffff; }

static void emit_tlbi(tlbi_kind kind, u64 arg, void *ctx)
{
    // with the kernel unmapped at user level the user view has its own
    // (odd) ASID, whose entries go as well
    bool user_too = system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0);
    u64 user_arg = arg | (1UL << 48);
    switch (kind) {
    case TLBI_STORE_BARRIER:
        dsb(ishst);
        break;
    case TLBI_COMPLETE:
        dsb(ish);
        break;
    case TLBI_ASID:
        __asm__ volatile("tlbi aside1is, %0" ::"r"(arg) : "memory");
        if (user_too)
            __asm__ volatile("tlbi aside1is, %0" ::"r"(user_arg) : "memory");
        break;
    case TLBI_VALE1:
        __asm__ volatile("tlbi vale1is, %0" ::"r"(arg) : "memory");
        if (user_too)
            __asm__ volatile("tlbi vale1is, %0" ::"r"(user_arg) : "memory");
        break;
    case TLBI_RVALE1:
        __asm__ volatile(".arch_extension tlb-rmi\n\ttlbi rvale1is, %0" ::"r"(arg) : "memory");
        if (user_too)
            __asm__ volatile(".arch_extension tlb-rmi\n\ttlbi rvale1is, %0" ::"r"(user_arg)
                             : "memory");
        break;
    }
}

void flush_tlb_user_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    flush_tlb_range_plan(mm_asid(mm), start, end, system_has_cap(ARM64_HAS_TLB_RANGE),
                         system_has_cap(ARM64_WORKAROUND_REPEAT_TLBI), emit_tlbi, nullptr);
}

void flush_tlb_user_page(mm_struct *mm, unsigned long addr)
{
    flush_tlb_range_plan(mm_asid(mm), addr, addr + PAGE_SIZE, false,
                         system_has_cap(ARM64_WORKAROUND_REPEAT_TLBI), emit_tlbi, nullptr);
}

static int __init hugetlbpage_initcall(void)
{
    hugetlbpage_init();
    return 0;
}
arch_initcall(hugetlbpage_initcall);
