/*
 * Gives each test an address space of its own and checks afterwards that nothing leaked. SetUp
 * points current->mm and current->signal at fixture objects, so memory code that works on the
 * current task reaches them. Tests create areas through map() and compare the result of areas(),
 * and TearDown empties the space before it checks the two host counters and restores the saved
 * pointers.
 */
#pragma once
// An address space for the area tests: an empty tree, a top-down layout
// without randomisation, installed as the current task's.
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>

extern int vma_host_live_areas;
extern long vma_host_committed;
void arch_pick_mmap_layout_for(mm_struct *mm, unsigned long rlim_stack_cur, bool randomize, bool compat,
                               bool legacy_personality);
unsigned long mm_unmapped_area(mm_struct *mm, vm_unmapped_area_info *info);

class VmaTest : public ::testing::Test {
protected:
    mm_struct *mm;
    mm_struct *saved;
    signal_struct *saved_signal;
    signal_struct sig{}; // unlimited resource limits
    void SetUp() override
    {
        vma_host_live_areas = 0;
        vma_host_committed = 0;
        // sig starts zeroed, which would mean limits of 0, so they are raised before any mapping
        // is made.
        for (auto &r : sig.rlim)
            r.rlim_cur = r.rlim_max = RLIM_INFINITY;
        saved_signal = current->signal;
        current->signal = &sig;
        mm = new mm_struct{};
        mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN);
        mmap_init_lock(mm);
        spin_lock_init(&mm->page_table_lock);
        mm->start_brk = mm->brk = 0x10000000UL;
        arch_pick_mmap_layout_for(mm, 8UL << 20, false, false, false);
        saved = current->mm;
        current->mm = mm;
    }
    void TearDown() override
    {
        exit_mmap(mm);
        EXPECT_EQ(vma_host_live_areas, 0);
        EXPECT_EQ(vma_host_committed, 0);
        current->mm = saved;
        current->signal = saved_signal;
        delete mm;
    }
    static constexpr unsigned long P = PAGE_SIZE;
    // The default flags include MAP_FIXED, so addr is used exactly and existing mappings there are
    // replaced. The cast to long makes an error code show up as a negative number.
    long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
             unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED)
    {
        return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
    }
    // [start, end) of every area in order
    std::vector<std::pair<unsigned long, unsigned long>> areas()
    {
        std::vector<std::pair<unsigned long, unsigned long>> out;
        mmap_read_lock(mm);
        vm_area_struct *v;
        VMA_ITERATOR(vmi, mm, 0);
        for_each_vma(vmi, v) out.push_back({v->vm_start, v->vm_end});
        mmap_read_unlock(mm);
        EXPECT_EQ((int)out.size(), mm->map_count);
        return out;
    }
};
