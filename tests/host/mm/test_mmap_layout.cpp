// Placement: top-down and bottom-up searches, alignment, the stack guard
// gap, hints, and the layout arithmetic.
#include "vma_fixture.h"

unsigned long mmap_base_for(unsigned long stack_top, unsigned long rlim_stack_cur, unsigned long random,
                            unsigned long stack_rnd_pages);
int cmdline_parse_stack_guard_gap(char *p);
static constexpr unsigned long A = 0x200000000UL;

TEST_F(VmaTest, TopDownFillsFromTheBase)
{
    long a = map(0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    long b = map(0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ((unsigned long)a, mm->mmap_base - P);
    EXPECT_EQ((unsigned long)b, mm->mmap_base - 3 * P);
    // 2^48 - 128 MiB: the minimum gap applies to an 8 MiB stack
    EXPECT_EQ(mm->mmap_base, (1UL << 48) - (128UL << 20));
}

TEST_F(VmaTest, GuardGapBelowAStack)
{
    unsigned long stack = mm->mmap_base - 16 * P;
    ASSERT_EQ(map(stack, 16 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN),
              (long)stack);
    long r = map(0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ((unsigned long)r, stack - stack_guard_gap - P);
    // a hint inside the gap is not taken either
    long h = map(stack - 2 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_NE((unsigned long)h, stack - 2 * P);
    EXPECT_LE((unsigned long)h + P, stack - stack_guard_gap);
}

TEST_F(VmaTest, BottomUpAndAlignment)
{
    ASSERT_EQ(map(A, 3 * P), (long)A);
    mmap_write_lock(mm);
    vm_unmapped_area_info info = {};
    info.length = 2 * P;
    info.low_limit = A;
    info.high_limit = A + 64 * P;
    EXPECT_EQ(mm_unmapped_area(mm, &info), A + 3 * P);
    // 16-page alignment with an offset of one page
    info.align_mask = 16 * P - 1;
    info.align_offset = P;
    EXPECT_EQ(mm_unmapped_area(mm, &info), A + 17 * P);
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    EXPECT_EQ(mm_unmapped_area(mm, &info), A + 49 * P);
    info.align_mask = 0;
    info.align_offset = 0;
    EXPECT_EQ(mm_unmapped_area(mm, &info), A + 62 * P);
    // no room
    info.length = 64 * P;
    EXPECT_EQ(mm_unmapped_area(mm, &info), (unsigned long)-ENOMEM);
    info.flags = 0;
    EXPECT_EQ(mm_unmapped_area(mm, &info), (unsigned long)-ENOMEM);
    mmap_write_unlock(mm);
}

TEST_F(VmaTest, HintsAndLimits)
{
    ASSERT_EQ(map(A, 4 * P), (long)A);
    // a colliding hint is moved, not refused
    long r = map(A + P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_GT(r, 0);
    EXPECT_NE((unsigned long)r, A + P);
    // a free hint is taken
    EXPECT_EQ(map(A + 8 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), (long)(A + 8 * P));
    // larger than the task can ever hold
    EXPECT_EQ(map(0, TASK_SIZE - mmap_min_addr + P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), -ENOMEM);
    EXPECT_EQ(map(A, 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE), -EEXIST);
}

TEST(MmapLayout, BaseArithmetic)
{
    unsigned long top = 1UL << 48;
    EXPECT_EQ(mmap_base_for(top, 8UL << 20, 0, 0), top - (128UL << 20));
    EXPECT_EQ(mmap_base_for(top, 1UL << 30, 0, 0), top - (1UL << 30) - stack_guard_gap);
    // a huge stack limit is capped at 5/6 of the top
    EXPECT_EQ(mmap_base_for(top, 0xe00000000000UL, 0, 0), PAGE_ALIGN(top - top / 6 * 5));
    // a pad that would wrap is not added
    EXPECT_EQ(mmap_base_for(top, ~0UL - 10, 0, 0), PAGE_ALIGN(top - top / 6 * 5));
    EXPECT_EQ(mmap_base_for(top, 8UL << 20, 5 * PAGE_SIZE, 0), top - (128UL << 20) - 5 * PAGE_SIZE);
}

TEST(MmapLayout, StackGuardGapOption)
{
    unsigned long saved = stack_guard_gap;
    char zero[] = "0", bad[] = "12k", ten[] = "10";
    EXPECT_EQ(cmdline_parse_stack_guard_gap(zero), 1);
    EXPECT_EQ(stack_guard_gap, 0UL);
    stack_guard_gap = saved;
    EXPECT_EQ(cmdline_parse_stack_guard_gap(bad), 0);
    EXPECT_EQ(stack_guard_gap, saved);
    EXPECT_EQ(cmdline_parse_stack_guard_gap(ten), 1);
    EXPECT_EQ(stack_guard_gap, 10 * PAGE_SIZE);
    stack_guard_gap = saved;
}

TEST(MmapLayout, RandomizePage)
{
    EXPECT_EQ(randomize_page(0x1000, 0x800), 0x1000UL); // less than a page
    EXPECT_EQ(randomize_page(0x1800, 0x1000), 0x2000UL); // rounded start leaves no page
    unsigned long r = randomize_page(0x10000, 1UL << 30);
    EXPECT_GE(r, 0x10000UL);
    EXPECT_LT(r, 0x10000UL + (1UL << 30));
    EXPECT_EQ(r & (PAGE_SIZE - 1), 0UL);
}
