// The rules of the area tree: which neighbours merge, how splits and
// resizes keep the tree and the counters in step, and what unmapping does at
// the map-count limit.
#include "vma_fixture.h"

using Areas = std::vector<std::pair<unsigned long, unsigned long>>;
// Tests write addresses as whole pages from this base, so expected area lists read as page
// arithmetic.
static constexpr unsigned long A = 0x200000000UL;

TEST_F(VmaTest, AdjacentAnonymousMappingsMerge)
{
    ASSERT_EQ(map(A, 2 * P), (long)A);
    ASSERT_EQ(map(A + 2 * P, 2 * P), (long)(A + 2 * P)); // after: extends
    ASSERT_EQ(map(A - 2 * P, 2 * P), (long)(A - 2 * P)); // before: extends the next one down
    EXPECT_EQ(areas(), (Areas{{A - 2 * P, A + 4 * P}}));
    // Leaves a two-page hole at A + 4 * P, so the next mapping touches an area on both sides.
    ASSERT_EQ(map(A + 6 * P, 2 * P), (long)(A + 6 * P));
    ASSERT_EQ(map(A + 4 * P, 2 * P), (long)(A + 4 * P)); // fills the gap: one area
    EXPECT_EQ(areas(), (Areas{{A - 2 * P, A + 8 * P}}));
    // The area runs from page -2 to page 8, ten pages in all. Merging changes the number of areas,
    // not the pages counted or charged.
    EXPECT_EQ(mm->total_vm, 10UL);
    EXPECT_EQ(vma_host_committed, 10);
}

TEST_F(VmaTest, DifferentFlagsDoNotMerge)
{
    // The three mappings touch each other, so only their differing flags keep them apart.
    ASSERT_EQ(map(A, 2 * P), (long)A);
    ASSERT_EQ(map(A + 2 * P, 2 * P, PROT_READ), (long)(A + 2 * P));
    ASSERT_EQ(map(A + 4 * P, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_LOCKED),
              (long)(A + 4 * P));
    EXPECT_EQ(areas().size(), 3u);
    EXPECT_EQ(mm->locked_vm, 2UL);
    // read-only private memory is not charged
    EXPECT_EQ(vma_host_committed, 4);
}

namespace {
int closes;
void count_close(vm_area_struct *) { closes++; }
const vm_operations_struct closing_ops = {.close = count_close};
} // namespace

TEST_F(VmaTest, AreaWithCloseNeverMerges)
{
    ASSERT_EQ(map(A, P), (long)A);
    mmap_write_lock(mm);
    vm_area_struct *v = vm_area_alloc(mm);
    v->vm_start = A + P;
    v->vm_end = A + 2 * P;
    v->vm_flags = find_vma(mm, A)->vm_flags & ~VM_ACCOUNT;
    v->vm_ops = &closing_ops;
    // For private anonymous memory the offset follows the address, so the offsets run on across
    // all three areas.
    v->vm_pgoff = (A + P) >> PAGE_SHIFT;
    // After insertion the area belongs to the address space, and the unmap below disposes of it.
    ASSERT_EQ(insert_vm_struct(mm, v), 0);
    mmap_write_unlock(mm);
    ASSERT_EQ(map(A + 2 * P, P), (long)(A + 2 * P));
    EXPECT_EQ(areas().size(), 3u);
    closes = 0;
    EXPECT_EQ(vm_munmap(A, 3 * P), 0);
    // One unmap removes three areas, but only the middle one has a close callback.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(areas().empty());
}

TEST_F(VmaTest, MergeHandsHeadOrTailToNeighbour)
{
    ASSERT_EQ(map(A, 4 * P), (long)A);
    ASSERT_EQ(map(A + 4 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_LOCKED),
              (long)(A + 4 * P));
    mmap_write_lock(mm);
    vm_area_struct *prev = find_vma(mm, A), *next = find_vma(mm, A + 4 * P);
    // Despite its name, ro holds the flags of the locked area, which is still writable.
    unsigned long rw = prev->vm_flags, ro = next->vm_flags;
    // the tail of prev becomes locked (as mlock does): it joins next
    vm_area_struct *r = vma_merge(mm, prev, A + 3 * P, A + 4 * P, ro, nullptr, nullptr,
                                  (A + 3 * P) >> PAGE_SHIFT, nullptr, nullptr);
    // vma_merge returns the area that now covers the given range. Here only the border moves: prev
    // shrinks to three pages and next grows to five.
    EXPECT_EQ(r, next);
    EXPECT_EQ(prev->vm_end, A + 3 * P);
    EXPECT_EQ(next->vm_start, A + 3 * P);
    // When the start moves down a page the offset must move with it, or the pages behind every
    // address would shift.
    EXPECT_EQ(next->vm_pgoff, (A + 3 * P) >> PAGE_SHIFT);
    // the head of next is unlocked again: prev takes it back and more
    r = vma_merge(mm, prev, A + 3 * P, A + 5 * P, rw, nullptr, nullptr, (A + 3 * P) >> PAGE_SHIFT, nullptr,
                  nullptr);
    EXPECT_EQ(r, prev);
    EXPECT_EQ(prev->vm_end, A + 5 * P);
    EXPECT_EQ(next->vm_start, A + 5 * P);
    EXPECT_EQ(next->vm_pgoff, (A + 5 * P) >> PAGE_SHIFT);
    // the rest of next is unlocked: one area
    r = vma_merge(mm, prev, A + 5 * P, A + 8 * P, rw, nullptr, nullptr, (A + 5 * P) >> PAGE_SHIFT, nullptr,
                  nullptr);
    // The range covers what was left of next, so that area is gone and its pointer must not be
    // used from here on.
    EXPECT_EQ(r, prev);
    mmap_write_unlock(mm);
    EXPECT_EQ(areas(), (Areas{{A, A + 8 * P}}));
}

TEST_F(VmaTest, SplitKeepsTreeAndOffsets)
{
    ASSERT_EQ(map(A, 8 * P), (long)A);
    mmap_write_lock(mm);
    vm_area_struct *v = find_vma(mm, A);
    // With a last argument of 0 the new area is the upper part and v keeps the lower one.
    ASSERT_EQ(split_vma(mm, v, A + 3 * P, 0), 0);
    vm_area_struct *upper = find_vma(mm, A + 3 * P);
    EXPECT_NE(upper, v);
    EXPECT_EQ(upper->vm_pgoff, (A + 3 * P) >> PAGE_SHIFT);
    // With 1 the new area is the lower part, so upper keeps the top and its start and offset move
    // up to page 5.
    ASSERT_EQ(split_vma(mm, upper, A + 5 * P, 1), 0);
    vm_area_struct *mid = find_vma(mm, A + 3 * P);
    EXPECT_EQ(mid->vm_end, A + 5 * P);
    EXPECT_EQ(find_vma(mm, A + 5 * P), upper);
    EXPECT_EQ(upper->vm_pgoff, (A + 5 * P) >> PAGE_SHIFT);
    // at the limit split_vma refuses, __split_vma does not
    int saved = sysctl_max_map_count;
    // The limit is set to the current count, so one more area would exceed it.
    sysctl_max_map_count = mm->map_count;
    EXPECT_EQ(split_vma(mm, upper, A + 6 * P, 0), -ENOMEM);
    EXPECT_EQ(__split_vma(mm, upper, A + 6 * P, 0), 0);
    // The limit is global and must be restored for later tests.
    sysctl_max_map_count = saved;
    mmap_write_unlock(mm);
    EXPECT_EQ(areas(), (Areas{{A, A + 3 * P}, {A + 3 * P, A + 5 * P}, {A + 5 * P, A + 6 * P}, {A + 6 * P, A + 8 * P}}));
}

TEST_F(VmaTest, MunmapAtTheMapCountLimit)
{
    ASSERT_EQ(map(A, 8 * P), (long)A);
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = 1;
    // Removing a middle page would leave two areas where one is allowed. The refusal comes before
    // any change, as the unchanged list shows.
    EXPECT_EQ(vm_munmap(A + 2 * P, P), -ENOMEM); // two splits
    EXPECT_EQ(areas(), (Areas{{A, A + 8 * P}}));
    // Trimming an end leaves the number of areas as it was, so it works even at the limit.
    EXPECT_EQ(vm_munmap(A + 7 * P, P), 0); // tail
    EXPECT_EQ(vm_munmap(A, P), 0);         // head
    sysctl_max_map_count = saved;
    EXPECT_EQ(areas(), (Areas{{A + P, A + 7 * P}}));
    EXPECT_EQ(mm->total_vm, 6UL);
    EXPECT_EQ(vma_host_committed, 6);
}

TEST_F(VmaTest, MunmapAcrossSeveralAreas)
{
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(map(A + (unsigned long)i * 4 * P, 2 * P), (long)(A + (unsigned long)i * 4 * P));
    // The range runs from page 1 to page 17: it cuts the first and last areas in half and removes
    // the three between, leaving two of ten pages.
    EXPECT_EQ(vm_munmap(A + P, 16 * P), 0);
    EXPECT_EQ(areas(), (Areas{{A, A + P}, {A + 17 * P, A + 18 * P}}));
    EXPECT_EQ(mm->total_vm, 2UL);
}

TEST_F(VmaTest, BrkGrowsAndShrinksTheHeap)
{
    unsigned long base = mm->start_brk;
    EXPECT_EQ(ksys_brk(base + 5 * P), base + 5 * P);
    // The break keeps its exact byte while the area is rounded up to whole pages: 2 pages and 1
    // byte occupy 3 pages.
    EXPECT_EQ(ksys_brk(base + 2 * P + 1), base + 2 * P + 1);
    EXPECT_EQ(areas(), (Areas{{base, base + 3 * P}}));
    EXPECT_EQ(mm->data_vm, 3UL);
    // the data limit is checked against heap plus data
    EXPECT_EQ(ksys_brk(0), base + 2 * P + 1);
}

TEST_F(VmaTest, ExpandDownwardsKeepsTheGuardGap)
{
    unsigned long top = 0x300000000UL;
    ASSERT_EQ(map(top - 4 * P, 4 * P, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN),
              (long)(top - 4 * P));
    // The page mapped here ends the guard gap plus three pages below the stack. Growing the stack
    // by two pages therefore still leaves the gap plus one page.
    unsigned long below = top - 4 * P - stack_guard_gap - 4 * P;
    ASSERT_EQ(map(below, P), (long)below);
    mmap_write_lock(mm);
    vm_area_struct *stack = find_vma(mm, top - P);
    EXPECT_EQ(expand_downwards(stack, top - 6 * P), 0);
    EXPECT_EQ(stack->vm_start, top - 6 * P);
    EXPECT_EQ(mm->stack_vm, 6UL);
    // closer than the gap to an accessible area: refused
    EXPECT_EQ(expand_downwards(stack, below + P + stack_guard_gap - P), -ENOMEM);
    EXPECT_EQ(expand_downwards(stack, 0), -EPERM);
    vm_area_struct *plain = find_vma(mm, below);
    // The lower area was not mapped to grow down, and the two entry points report that with
    // different errors.
    EXPECT_EQ(expand_stack_locked(plain, below - P), -EINVAL);
    EXPECT_EQ(expand_downwards(plain, below - P), -EFAULT);
    mmap_write_unlock(mm);
}
