#pragma once
// A hand-built user address space for in-kernel tests and figures of the
// page-table and fault code: areas placed directly in the area tree, a
// kernel thread that adopts the address space and touches it through the
// user-copy functions (so every access takes the real abort path), and the
// teardown exit runs.
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/maple_tree.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pgtable.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/tlb.h>
#include <ovrel/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/pgprot.h>
#include <asm/sysreg.h>

extern "C" u64 reserved_pg_dir[];
void arch_pick_mmap_layout_for(mm_struct *mm, unsigned long rlim_stack_cur, bool randomize, bool compat,
                               bool legacy_personality);

// The test thread runs on a fresh address space (made by mm_alloc, laid out
// as a 64-bit process with an 8 MB stack limit), loaded, for the case.
struct ktest_live_mm {
    mm_struct *mm, *old_mm = nullptr, *old_active = nullptr;
    ktest_live_mm()
    {
        mm = mm_alloc();
        if (!mm)
            return;
        arch_pick_mmap_layout_for(mm, 8UL << 20, false, false, false);
        local_irq_disable();
        old_mm = current->mm;
        old_active = current->active_mm;
        current->mm = mm;
        current->active_mm = mm;
        check_and_switch_context(mm);
        local_irq_enable();
    }
    ~ktest_live_mm()
    {
        if (!mm)
            return;
        local_irq_disable();
        current->mm = old_mm;
        current->active_mm = old_active ? old_active : &init_mm;
        sync_mm_rss(mm);
        write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
        __asm__ __volatile__("isb" ::: "memory");
        local_irq_enable();
        mmput(mm);
    }
    ktest_live_mm(const ktest_live_mm &) = delete;
    ktest_live_mm &operator=(const ktest_live_mm &) = delete;
};

// The test thread owns a fresh address space for the duration of a case,
// without loading it (walks and reverse-map cases reach it through the
// tables, not through user accesses).
struct adopted_mm {
    adopted_mm(const adopted_mm &) = delete;
    adopted_mm &operator=(const adopted_mm &) = delete;
    mm_struct *mm;
    mm_struct *old_mm, *old_active;
    adopted_mm()
    {
        mm = mm_alloc();
        if (!mm)
            return;
        arch_pick_mmap_layout_for(mm, 8UL << 20, false, false, false);
        local_irq_disable();
        old_mm = current->mm;
        old_active = current->active_mm;
        current->mm = mm;
        local_irq_enable();
    }
    ~adopted_mm()
    {
        if (!mm)
            return;
        local_irq_disable();
        current->mm = old_mm;
        current->active_mm = old_active ? old_active : &init_mm;
        sync_mm_rss(mm);
        write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
        __asm__ __volatile__("isb" ::: "memory");
        local_irq_enable();
        mmput(mm);
    }
};

// ---- fixture: an address space with hand-placed areas ----
static inline mm_struct *ft_mm_new(void)
{
    auto *mm = (mm_struct *)kzalloc(sizeof(mm_struct), GFP_KERNEL);
    if (!mm)
        return nullptr;
    mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE);
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        kfree(mm);
        return nullptr;
    }
    spin_lock_init(&mm->page_table_lock);
    mmap_init_lock(mm);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->task_size = 1UL << 48;
    return mm;
}

static inline vm_area_struct *ft_area(mm_struct *mm, unsigned long start, unsigned long pages,
                               unsigned long flags)
{
    auto *vma = (vm_area_struct *)kzalloc(sizeof(vm_area_struct), GFP_KERNEL);
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_start = start;
    vma->vm_end = start + pages * PAGE_SIZE;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma->vm_pgoff = start >> PAGE_SHIFT;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    if (mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL)) {
        kfree(vma);
        return nullptr;
    }
    return vma;
}

#define FT_ANON (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE)

// The running kernel thread takes the address space as its own.
static mm_struct *ft_saved_active;
static inline void ft_use(mm_struct *mm)
{
    ft_saved_active = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    check_and_switch_context(mm);
}
static inline void ft_unuse(mm_struct *mm)
{
    sync_mm_rss(mm);
    current->mm = nullptr;
    current->active_mm = ft_saved_active;
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
}

// Unmaps every area and frees every table, as exit does; answers the page
// table bytes left (0 when all went).
static inline long ft_teardown(mm_struct *mm) __no_thread_safety_analysis // the test owns the lock
{
    mmap_write_lock(mm);
    mmu_gather tlb;
    tlb_gather_mmu_fullmm(&tlb, mm);
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    auto *vma = (vm_area_struct *)mas_find(&mas, ~0UL);
    if (vma) {
        unmap_vmas(&tlb, &mas, vma, 0, ~0UL);
        mas_set(&mas, vma->vm_end);
        free_pgtables(&tlb, &mas, vma, 0, 0);
    }
    tlb_finish_mmu(&tlb);
    mmap_write_unlock(mm);
    return atomic_long_read(&mm->pgtables_bytes);
}

static inline void ft_mm_free(mm_struct *mm)
{
    flush_tlb_mm(mm);
    unsigned long index = 0;
    void *entry;
    mt_for_each(&mm->mm_mt, entry, index, ~0UL)
        kfree(entry);
    mtree_destroy(&mm->mm_mt);
    pgd_free(mm, mm->pgd);
    kfree(mm);
}

// The PTE of addr, or 0 where a level is missing.
static inline u64 ft_pte(mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pmd_table(*pgd))
        return 0;
    pud_t *pud = pud_offset(pgd, addr);
    if (!pmd_table(*pud))
        return 0;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (!pmd_table(*pmd))
        return 0;
    return *pte_offset_kernel(pmd, addr);
}

static inline int ft_read(unsigned long addr, unsigned long *val)
{
    return get_user(*val, (unsigned long __user *)addr);
}
static inline int ft_write(unsigned long addr, unsigned long val)
{
    return put_user(val, (unsigned long __user *)addr);
}

