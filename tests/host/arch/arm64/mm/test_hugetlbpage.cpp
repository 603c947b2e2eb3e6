// Huge-page entries in a user table built in a simulated arena: the walk to
// each size's entry, run reads that fold the hardware's state, rewrites by
// break-before-make, and the TLB invalidation plan of a user range.
#include <gtest/gtest.h>
#include <host/physmem.h>
#include <host/support.h>
#include <asm/hugetlb.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <ovrel/mm_types.h>
#include <ovrel/sprintf.h>
#include <string>
#include <vector>

namespace {

constexpr phys_addr_t ARENA = 0x80000000;
constexpr size_t ARENA_SIZE = 1 << 20;
char *arena;
unsigned tables_used;
int tables_left = -1; // allocations allowed before failing; -1: no limit

// What the environment saw, in order.
struct Event {
    enum { FLUSH, FLUSH_PAGE, ICACHE, ACCESS_FLAGS } kind;
    unsigned long a, b;
    // the entries of the watched run at the time of the event
    std::vector<u64> run;
};
std::vector<Event> events;
u64 *watched;
int watched_n;
std::vector<unsigned> hstate_orders;
int cma_order = -1;

std::vector<u64> watched_run() { return watched ? std::vector<u64>(watched, watched + watched_n) : std::vector<u64>{}; }

} // namespace

phys_addr_t huge_pgtable_alloc(mm_struct *mm, int shift)
{
    if (tables_left == 0)
        return 0;
    if (tables_left > 0)
        tables_left--;
    EXPECT_LT((tables_used + 1) * 4096UL, ARENA_SIZE);
    phys_addr_t p = ARENA + tables_used++ * 4096UL;
    memset(phys_to_virt(p), 0, 4096);
    return p;
}
void flush_tlb_user_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    events.push_back({Event::FLUSH, start, end, watched_run()});
}
void flush_tlb_user_page(mm_struct *mm, unsigned long addr)
{
    events.push_back({Event::FLUSH_PAGE, addr, 0, watched_run()});
}
void __sync_icache_dcache(u64 pte) { events.push_back({Event::ICACHE, pte, 0, {}}); }
bool ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry, int dirty)
{
    events.push_back({Event::ACCESS_FLAGS, address, entry, {}});
    *ptep = entry;
    return true;
}
void hugetlb_add_hstate(unsigned int order) { hstate_orders.push_back(order); }
void hugetlb_cma_reserve(int order) { cma_order = order; }

namespace {

// User read-write data: valid page, user, AF, inner shareable, not global,
// never executable, writable and (clean, so) read-only.
constexpr u64 USER_RW_CLEAN = 0x0068000000000fc3UL;

class HugeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        arena = (char *)aligned_alloc(4096, ARENA_SIZE);
        host_physmem_map(ARENA, arena, ARENA_SIZE);
        tables_used = 0;
        tables_left = -1;
        events.clear();
        watched = nullptr;
        mm.pgd = (u64 *)phys_to_virt(huge_pgtable_alloc(&mm, 0));
        vma.vm_mm = &mm;
        vma.vm_flags = VM_READ | VM_WRITE;
    }
    void TearDown() override
    {
        host_physmem_map(0, nullptr, 0);
        free(arena);
    }
    // A fresh entry of size sz for [addr, addr + sz) mapping phys.
    u64 *make(unsigned long addr, unsigned long sz, phys_addr_t phys, u64 prot = USER_RW_CLEAN)
    {
        u64 *ptep = huge_pte_alloc(&mm, &vma, addr, sz);
        EXPECT_NE(ptep, nullptr);
        u64 pte = arch_make_huge_pte(phys | prot, __builtin_ctzl(sz), vma.vm_flags);
        set_huge_pte_at(&mm, addr, ptep, pte, sz);
        return ptep;
    }
    void watch(u64 *p, int n)
    {
        watched = p;
        watched_n = n;
    }
    mm_struct mm{};
    vm_area_struct vma{};
};

TEST_F(HugeTest, AllocAndOffsetReachTheEntryOfEachSize)
{
    struct {
        unsigned long sz, addr;
        unsigned tables; // tables built: the first builds the level-1 table
    } cases[] = {
        {PUD_SIZE, 0x40000000UL, 1},
        {CONT_PMD_SIZE, 0x82000000UL, 1},
        {PMD_SIZE, 0x100200000UL, 1},
        {CONT_PTE_SIZE, 0x200010000UL, 2},
    };
    for (auto &c : cases) {
        unsigned before = tables_used;
        u64 *ptep = make(c.addr, c.sz, 0x40000000);
        EXPECT_EQ(tables_used - before, c.tables) << std::hex << c.sz;
        EXPECT_EQ(huge_pte_offset(&mm, c.addr, c.sz), ptep) << std::hex << c.sz;
        // a second allocation finds the same entry and builds nothing
        EXPECT_EQ(huge_pte_alloc(&mm, &vma, c.addr, c.sz), ptep);
        EXPECT_EQ(tables_used - before, c.tables);
    }
    // the middle of a 32 MB run is reached at its first entry
    u64 *run = huge_pte_offset(&mm, 0x82000000UL, CONT_PMD_SIZE);
    EXPECT_EQ(huge_pte_offset(&mm, 0x82000000UL + 5 * PMD_SIZE + 0x1234, CONT_PMD_SIZE), run);
    // 64 KB: the first page entry of the 64 KB the address lies in
    u64 *small = huge_pte_offset(&mm, 0x200010000UL, CONT_PTE_SIZE);
    EXPECT_EQ(huge_pte_offset(&mm, 0x200010000UL + 0x9000, CONT_PTE_SIZE), small);

    // holes: no top-level entry, an empty level-1 entry for a smaller size,
    // an empty level-2 entry for 64 KB
    EXPECT_EQ(huge_pte_offset(&mm, 0x8000000000UL, PMD_SIZE), nullptr);
    EXPECT_EQ(huge_pte_offset(&mm, 0x140000000UL, PMD_SIZE), nullptr);
    EXPECT_EQ(huge_pte_offset(&mm, 0x100600000UL, CONT_PTE_SIZE), nullptr);
    // an empty level-1 entry is the answer for a 1 GB size; a level-1 block
    // is the answer whatever size is asked
    EXPECT_NE(huge_pte_offset(&mm, 0x140000000UL, PUD_SIZE), nullptr);
    EXPECT_EQ(huge_pte_offset(&mm, 0x40200000UL, PMD_SIZE), huge_pte_offset(&mm, 0x40000000UL, PUD_SIZE));
    // unknown sizes build nothing
    EXPECT_EQ(huge_pte_alloc(&mm, &vma, 0x300000000UL, 4 * PMD_SIZE), nullptr);
}

TEST_F(HugeTest, AllocFailsCleanlyWithoutTables)
{
    tables_left = 1; // the level-1 table, then nothing
    EXPECT_EQ(huge_pte_alloc(&mm, &vma, 0x200000UL, PMD_SIZE), nullptr);
    EXPECT_NE(huge_pte_alloc(&mm, &vma, 0x40000000UL, PUD_SIZE), nullptr);
    EXPECT_EQ(huge_pte_alloc(&mm, &vma, 0x10000UL, CONT_PTE_SIZE), nullptr);
    // a misaligned run start warns but is served
    tables_left = -1;
    int warnings = host_warnings();
    EXPECT_NE(huge_pte_alloc(&mm, &vma, 0x2000000UL + PMD_SIZE, CONT_PMD_SIZE), nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);
}

TEST_F(HugeTest, RunWriteIsBreakBeforeMakeWithAdvancingFrames)
{
    struct {
        unsigned long sz, addr;
        size_t step;
    } cases[] = {{CONT_PTE_SIZE, 0x10000UL, PAGE_SIZE}, {CONT_PMD_SIZE, 0x2000000UL, PMD_SIZE}};
    for (auto &c : cases) {
        u64 *ptep = huge_pte_alloc(&mm, &vma, c.addr, c.sz);
        ASSERT_NE(ptep, nullptr);
        // an old run is in place: it must be gone when the TLB is invalidated
        for (int i = 0; i < 16; i++)
            ptep[i] = 0x70000000UL + i * c.step | USER_RW_CLEAN | PTE_CONT;
        watch(ptep, 16);
        events.clear();
        u64 pte = arch_make_huge_pte(0x40000000UL | USER_RW_CLEAN, __builtin_ctzl(c.sz), 0);
        set_huge_pte_at(&mm, c.addr, ptep, pte, c.sz);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Event::FLUSH);
        EXPECT_EQ(events[0].a, c.addr);
        EXPECT_EQ(events[0].b, c.addr + c.sz);
        EXPECT_EQ(events[0].run, std::vector<u64>(16, 0UL));
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(pte_phys_val(ptep[i]), 0x40000000UL + i * c.step) << i;
            EXPECT_EQ(ptep[i] & ~PTE_ADDR_MASK, pte & ~PTE_ADDR_MASK) << i;
        }
        EXPECT_EQ(ptep[0] & PTE_TYPE_MASK, c.sz == CONT_PTE_SIZE ? PTE_TYPE_PAGE : PMD_TYPE_SECT);
    }
}

TEST_F(HugeTest, SingleAndNonPresentWrites)
{
    // a 2 MB user-executable block: caches made coherent, one entry, no flush
    u64 exec = (USER_RW_CLEAN & ~PTE_UXN);
    u64 *pmdp = huge_pte_alloc(&mm, &vma, 0x600000UL, PMD_SIZE);
    events.clear();
    set_huge_pte_at(&mm, 0x600000UL, pmdp, arch_make_huge_pte(0x40000000UL | exec, PMD_SHIFT, 0), PMD_SIZE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::ICACHE);
    EXPECT_EQ(pmdp[1], 0UL);
    // a migration entry of a 64 KB page goes into all 16 entries, unchanged
    u64 *ptep = huge_pte_alloc(&mm, &vma, 0x10000UL, CONT_PTE_SIZE);
    const u64 swp = 0x1234500UL; // not valid, no marker
    set_huge_pte_at(&mm, 0x10000UL, ptep, swp, CONT_PTE_SIZE);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], swp);
    EXPECT_EQ(ptep[16], 0UL);
    huge_pte_clear(&mm, 0x10000UL, ptep, CONT_PTE_SIZE);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], 0UL);
}

TEST_F(HugeTest, ReadFoldsDirtyAndYoungAcrossTheRun)
{
    u64 *ptep = make(0x4000000UL, CONT_PMD_SIZE, 0x40000000, USER_RW_CLEAN & ~PTE_AF);
    EXPECT_FALSE(pte_dirty_val(huge_ptep_get(ptep)));
    EXPECT_FALSE(pte_young_val(huge_ptep_get(ptep)));
    // the hardware wrote through the third block only
    ptep[2] &= ~PTE_RDONLY;
    ptep[9] |= PTE_AF;
    u64 v = huge_ptep_get(ptep);
    EXPECT_TRUE(pte_dirty_val(v));
    EXPECT_TRUE(pte_young_val(v));
    EXPECT_EQ(pte_phys_val(v), 0x40000000UL);
    // get-and-clear answers the same fold and empties the run; no flush
    events.clear();
    u64 old = huge_ptep_get_and_clear(&mm, 0x4000000UL, ptep);
    EXPECT_TRUE(pte_dirty_val(old) && pte_young_val(old));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ptep[i], 0UL);
    EXPECT_TRUE(events.empty());
}

TEST_F(HugeTest, AccessFlagsOnARun)
{
    u64 *ptep = make(0x10000UL, CONT_PTE_SIZE, 0x40000000);
    u64 entry = huge_ptep_get(ptep);
    events.clear();
    // already young, same permission and state: nothing to do
    EXPECT_FALSE(huge_ptep_set_access_flags(&vma, 0x10000UL, ptep, entry, 0));
    EXPECT_TRUE(events.empty());
    // making it dirty rewrites the run after a flush, keeping the hardware's
    // young state of the old run
    ptep[4] |= PTE_AF;
    u64 want = pte_mkdirty_val(entry & ~PTE_AF);
    watch(ptep, 16);
    EXPECT_TRUE(huge_ptep_set_access_flags(&vma, 0x10000UL, ptep, want, 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::FLUSH);
    EXPECT_EQ(events[0].run, std::vector<u64>(16, 0UL));
    for (int i = 0; i < 16; i++) {
        EXPECT_TRUE(pte_dirty_val(ptep[i])) << i;
        EXPECT_TRUE(pte_young_val(ptep[i])) << i;
        EXPECT_EQ(pte_phys_val(ptep[i]), 0x40000000UL + i * PAGE_SIZE);
    }
    // a single block goes through the ordinary entry update
    u64 *pmdp = make(0x200000UL, PMD_SIZE, 0x40200000);
    events.clear();
    EXPECT_TRUE(huge_ptep_set_access_flags(&vma, 0x200000UL, pmdp, *pmdp | PTE_DIRTY, 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::ACCESS_FLAGS);
}

TEST_F(HugeTest, WriteProtectKeepsTheDirtyState)
{
    u64 *ptep = make(0x2000000UL, CONT_PMD_SIZE, 0x40000000);
    ptep[7] &= ~PTE_RDONLY; // written by the hardware
    events.clear();
    huge_ptep_set_wrprotect(&mm, 0x2000000UL, ptep);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::FLUSH);
    EXPECT_EQ(events[0].b - events[0].a, CONT_PMD_SIZE);
    for (int i = 0; i < 16; i++) {
        EXPECT_FALSE(pte_write_val(ptep[i]));
        EXPECT_TRUE(ptep[i] & PTE_RDONLY);
        EXPECT_TRUE(ptep[i] & PTE_DIRTY) << i;
        EXPECT_EQ(pte_phys_val(ptep[i]), 0x40000000UL + i * PMD_SIZE);
    }
    // a 1 GB block is protected in place, without a flush
    u64 *pudp = make(0x40000000UL, PUD_SIZE, 0x40000000);
    events.clear();
    huge_ptep_set_wrprotect(&mm, 0x40000000UL, pudp);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(*pudp & (PTE_WRITE | PTE_RDONLY | PTE_DIRTY), PTE_RDONLY);
}

TEST_F(HugeTest, ClearFlush)
{
    u64 *run = make(0x10000UL, CONT_PTE_SIZE, 0x40000000);
    run[15] &= ~PTE_RDONLY;
    events.clear();
    u64 old = huge_ptep_clear_flush(&vma, 0x10000UL, run);
    EXPECT_TRUE(pte_dirty_val(old));
    EXPECT_EQ(pte_phys_val(old), 0x40000000UL);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].a, 0x10000UL);
    EXPECT_EQ(events[0].b, 0x20000UL);
    u64 *pmdp = make(0x200000UL, PMD_SIZE, 0x40200000);
    u64 was = *pmdp;
    events.clear();
    EXPECT_EQ(huge_ptep_clear_flush(&vma, 0x200000UL, pmdp), was);
    EXPECT_EQ(*pmdp, 0UL);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::FLUSH_PAGE);
}

TEST(HugeSizes, SetUpMigrationAndEntries)
{
    hstate_orders.clear();
    hugetlbpage_init();
    EXPECT_EQ(hstate_orders, (std::vector<unsigned>{18, 13, 9, 4}));
    arm64_hugetlb_cma_reserve();
    EXPECT_EQ(cma_order, 18);
    for (unsigned long sz : {CONT_PTE_SIZE, PMD_SIZE, CONT_PMD_SIZE, PUD_SIZE})
        EXPECT_TRUE(arch_hugetlb_migration_supported_size(sz));
    host_log_take();
    EXPECT_FALSE(arch_hugetlb_migration_supported_size(4 * PMD_SIZE));
    EXPECT_NE(host_log_take().find("arch_hugetlb_migration_supported: unrecognized huge page size 0x800000\n"),
              std::string::npos);
    EXPECT_EQ(hugetlb_mask_last_page(CONT_PMD_SIZE), 0x3e000000UL);
    EXPECT_TRUE(pmd_huge(0x40000001UL));
    EXPECT_FALSE(pmd_huge(0x40000003UL));
    EXPECT_FALSE(pud_huge(0));
}

// ---- the range invalidation plan ----------------------------------------------------------

std::string plan(unsigned long start, unsigned long end, bool has_range, bool repeat)
{
    std::string out;
    auto emit = [](tlbi_kind kind, u64 arg, void *ctx) {
        static const char *names[] = {"st", "asid", "va", "range", "done"};
        char text[64];
        if (kind == TLBI_STORE_BARRIER || kind == TLBI_COMPLETE)
            snprintf(text, sizeof(text), "%s ", names[kind]);
        else
            snprintf(text, sizeof(text), "%s:%llx ", names[kind], (unsigned long long)arg);
        *(std::string *)ctx += text;
    };
    flush_tlb_range_plan(5, start, end, has_range, repeat, emit, &out);
    return out;
}

TEST(TlbRange, Plans)
{
    const u64 A = 5UL << 48;
    char buf[256];
    // without range instructions: one per page, rounded out to pages
    snprintf(buf, sizeof(buf), "st va:%llx va:%llx done ", (unsigned long long)(A | 0x10),
             (unsigned long long)(A | 0x11));
    EXPECT_EQ(plan(0x10800, 0x11800, false, false), buf);
    // 512 pages or more: the whole ASID
    snprintf(buf, sizeof(buf), "st asid:%llx done ", (unsigned long long)A);
    EXPECT_EQ(plan(0x200000, 0x400000, false, false), buf);
    EXPECT_EQ(plan(0, MAX_TLBI_RANGE_PAGES * PAGE_SIZE, true, false), buf);
    // repeated: each invalidation twice, a completion wait between
    snprintf(buf, sizeof(buf), "st asid:%llx done asid:%llx done ", (unsigned long long)A,
             (unsigned long long)A);
    EXPECT_EQ(plan(0x200000, 0x400000, false, true), buf);
    // range instructions, 8192 pages (a 32 MB run): one chunk of scale 2,
    // num 3 -> 4 << 11 pages
    snprintf(buf, sizeof(buf), "st range:%llx done ",
             (unsigned long long)tlbi_range_arg(5, 0x2000000, 2, 3));
    EXPECT_EQ(plan(0x2000000, 0x4000000, true, false), buf);
    // 67 pages: the odd page alone, then 2 pages at scale 0, then 64 at scale 1
    snprintf(buf, sizeof(buf), "st va:%llx range:%llx range:%llx done ",
             (unsigned long long)tlbi_page_arg(5, 0x100000),
             (unsigned long long)tlbi_range_arg(5, 0x101000, 0, 0),
             (unsigned long long)tlbi_range_arg(5, 0x103000, 1, 0));
    EXPECT_EQ(plan(0x100000, 0x100000 + 67 * PAGE_SIZE, true, false), buf);
}

TEST(TlbRange, OperandLayout)
{
    u64 arg = tlbi_range_arg(0x1234, 0x7fff12345000UL, 3, 31);
    EXPECT_EQ(arg & ((1UL << 37) - 1), 0x7fff12345UL);
    EXPECT_EQ((arg >> 37) & 3, 0UL); // no level hint
    EXPECT_EQ((arg >> 39) & 31, 31UL);
    EXPECT_EQ((arg >> 44) & 3, 3UL);
    EXPECT_EQ((arg >> 46) & 3, 1UL); // 4 KB granule
    EXPECT_EQ(arg >> 48, 0x1234UL);
}

} // namespace
