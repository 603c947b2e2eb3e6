// Kernel mapping construction, the safety rule for live entries, the
// page-table dump and the zone limits, over tables in a simulated arena.
#include <gtest/gtest.h>
#include <host/physmem.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <host/support.h>
#include <asm/pgtable.h>
#include <asm/zone_limits.h>
#include <asm/trans_pgd.h>
#include <ovrel/memblock.h>
#include <string>
#include <ovrel/errno.h>

// The builder's environment: tables are reached directly in the arena.
u64 *pgtable_map_table(pgtable_slot slot, phys_addr_t table) { return (u64 *)phys_to_virt(table); }
// Tables are reached through the arena's standing mapping, so there is nothing to undo here.
void pgtable_unmap_table(pgtable_slot slot) {}
void pgtable_write_top(u64 *pgdp, u64 val) { *pgdp = val; }
// No hardware walks these tables, so a new entry needs no barrier before it is used.
void pgtable_sync_kernel_entry(void) {}

namespace {

// Tables live in 4 MB of host memory standing for physical 0x80000000.
constexpr phys_addr_t TABLES = 0x80000000;
constexpr size_t TABLES_SIZE = 4 << 20;
char *tables;
unsigned tables_used;

// Hands out arena pages in sequence and never takes one back; SetUp() restarts the count. The page
// is cleared because the walks read a zero entry as empty. The size check only records a failure
// and does not stop the allocation, so a test that trips it goes on to write at or past the
// arena's end.
phys_addr_t test_alloc(int shift)
{
    EXPECT_LT((tables_used + 1) * 4096UL, TABLES_SIZE);
    phys_addr_t p = TABLES + tables_used++ * 4096UL;
    memset(phys_to_virt(p), 0, 4096);
    return p;
}

constexpr unsigned long KVA = 0xffff000000000000UL; // linear-map base

class PgtableTest : public ::testing::Test {
protected:
    // The arena must be mapped before the first allocation, which clears its page through
    // phys_to_virt(). The top table is that first allocation, so tables_used is already 1 when a
    // test body starts.
    void SetUp() override
    {
        tables = (char *)aligned_alloc(4096, TABLES_SIZE);
        host_physmem_map(TABLES, tables, TABLES_SIZE);
        tables_used = 0;
        pgd = (u64 *)phys_to_virt(test_alloc(0));
    }
    // The translation is removed before the memory is freed, so phys_to_virt() is not left
    // pointing at a released arena.
    void TearDown() override
    {
        host_physmem_map(0, nullptr, 0);
        free(tables);
    }
    // The entry at `level` (1: 1 GB, 2: 2 MB, 3: 4 KB) that maps va, or
    // null when a table on the way is missing.
    u64 *entry(unsigned long va, int level)
    {
        // At the top of each round v is the descriptor read one level up. For KVA + 0x400000 at
        // level 3 the walk takes index 0 at level 1, index 2 at level 2 and index 0 at level 3.
        u64 *t = pgd;
        u64 v = t[pgd_index(va)];
        static const unsigned shifts[] = {0, PUD_SHIFT, PMD_SHIFT, 12};
        for (int l = 1; l <= level; l++) {
            // A block on the way is not a table either, so asking for a level below a block also
            // gives null. The entry finally returned may itself be empty.
            if (!pmd_table_val(v))
                return nullptr;
            t = (u64 *)phys_to_virt(pte_phys_val(v));
            u64 *e = &t[(va >> shifts[l]) & 511];
            if (l == level)
                return e;
            v = *e;
        }
        return nullptr;
    }
    void map(phys_addr_t phys, unsigned long va, phys_addr_t size, u64 prot, int flags)
    {
        __create_pgd_mapping(pgd, phys, va, size, prot, test_alloc, flags);
    }
    u64 *pgd;
};

TEST_F(PgtableTest, ThirtyTwoMegabyteAlignedRangeGetsContiguousBlocks)
{
    // Both addresses are multiples of 32 MB, which a contiguous run of sixteen 2 MB blocks
    // requires. 64 MB therefore makes two full runs, 32 entries in all.
    map(0x42000000, KVA + 0x2000000, 64 << 20, PAGE_KERNEL, 0);
    for (unsigned i = 0; i < 32; i++) {
        u64 *e = entry(KVA + 0x2000000 + i * PMD_SIZE, 2);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(pmd_sect_val(*e)) << i;
        EXPECT_TRUE(*e & PTE_CONT) << i;
        EXPECT_EQ(pte_phys_val(*e), 0x42000000 + i * PMD_SIZE);
    }
    EXPECT_EQ(tables_used, 3u); // top, upper, middle: no last-level table
}

TEST_F(PgtableTest, BlockPlusOnePage)
{
    map(0x40200000, KVA + 0x200000, SZ_2M + 4096, PAGE_KERNEL, 0);
    u64 *blk = entry(KVA + 0x200000, 2);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(pmd_sect_val(*blk));
    // A single 2 MB block is far short of the 32 MB a contiguous run needs.
    EXPECT_FALSE(*blk & PTE_CONT);
    EXPECT_EQ(*blk, 0x40200000 | mk_sect_prot(PAGE_KERNEL));
    u64 *pte = entry(KVA + 0x400000, 3);
    ASSERT_NE(pte, nullptr);
    EXPECT_EQ(*pte, 0x40400000 | PAGE_KERNEL);
    EXPECT_EQ(pte[1], 0u);
    // Top, upper and middle tables plus one last-level table for the odd page.
    EXPECT_EQ(tables_used, 4u);
}

TEST_F(PgtableTest, GigabyteBlocksNeverCarryTheContiguousBit)
{
    // Start and length are multiples of 1 GB on both sides, so two level-1 entries cover the
    // range.
    map(0x40000000, KVA + 0x40000000, 2UL << 30, PAGE_KERNEL, 0);
    for (int i = 0; i < 2; i++) {
        u64 *e = entry(KVA + 0x40000000 + i * PUD_SIZE, 1);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(pmd_sect_val(*e));
        EXPECT_FALSE(*e & PTE_CONT);
        EXPECT_EQ(pte_phys_val(*e), 0x40000000 + i * PUD_SIZE);
    }
}

TEST_F(PgtableTest, RestrictionsChooseTheGranule)
{
    struct {
        int flags;
        bool block, cont;
    } cases[] = {
        {0, true, true},
        {NO_CONT_MAPPINGS, true, false},
        {NO_BLOCK_MAPPINGS, false, true},
        {NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS, false, false},
    };
    for (auto &c : cases) {
        // Each case needs empty tables. Otherwise the builder would meet the previous case's live
        // entries, and changing their size or contiguous bit is not a permitted update.
        TearDown();
        SetUp();
        map(0x40000000, KVA + 0x40000000, 32 << 20, PAGE_KERNEL, c.flags);
        u64 *pmd = entry(KVA + 0x40000000, 2);
        ASSERT_NE(pmd, nullptr);
        EXPECT_EQ(pmd_sect_val(*pmd), c.block) << c.flags;
        // Offset 0x13000 is page 19, inside the second 64 KB run (pages 16 to 31), so this also
        // checks that runs after the first are marked and that frames advance with the address.
        u64 v = c.block ? *pmd : *entry(KVA + 0x40000000 + 0x13000, 3);
        EXPECT_EQ(!!(v & PTE_CONT), c.cont) << c.flags;
        if (!c.block)
            EXPECT_EQ(pte_phys_val(v), 0x40013000u);
    }
}

TEST_F(PgtableTest, UnalignedPagesGetNoContiguousRun)
{
    // 64 KB at a 4 KB offset: no run is 64 KB aligned
    map(0x40001000, KVA + 0x1000, 0x10000, PAGE_KERNEL, 0);
    // The pages run from 0x1000 up to 0x11000. The 64 KB boundary at 0x10000 splits them into 15
    // pages and 1 page, and neither part fills an aligned run.
    for (unsigned i = 0; i < 16; i++)
        EXPECT_FALSE(*entry(KVA + 0x1000 + i * 4096, 3) & PTE_CONT) << i;
    EXPECT_EQ(*entry(KVA + 0x11000, 3) & PTE_VALID, 0u);
}

TEST_F(PgtableTest, TableDescriptorsCarryTheExecuteRestrictions)
{
    map(0x40000000, KVA, 4096, PAGE_KERNEL, NO_EXEC_MAPPINGS);
    u64 top = pgd[pgd_index(KVA)];
    EXPECT_TRUE(top & PMD_TABLE_UXN);
    EXPECT_TRUE(top & PMD_TABLE_PXN);
    // An offset of 1 << 39 is 512 GB, one top-level slot further on. The builder has to create a
    // new top entry there instead of reusing the one that already carries the kernel execute
    // restriction.
    map(0x50000000, KVA + (1UL << 39), 4096, PAGE_KERNEL_ROX, 0);
    top = pgd[pgd_index(KVA + (1UL << 39))];
    EXPECT_TRUE(top & PMD_TABLE_UXN);
    EXPECT_FALSE(top & PMD_TABLE_PXN);
}

TEST(PgattrTest, SafeChangesOfLiveEntries)
{
    const u64 page = 0x40000000 | PAGE_KERNEL;
    // Creating or removing an entry is allowed, and so is changing permissions on the same frame.
    // A contiguous bit in either value rules a change out, as does a new frame. Some rules have a
    // direction: global may become not-global, but not the reverse.
    struct {
        u64 old_val, new_val;
        bool safe;
    } cases[] = {
        {0, page, true},
        {page, 0, true},
        {page, page, true},
        {page, 0x40000000 | PAGE_KERNEL_RO, true},
        {page, 0x40000000 | PAGE_KERNEL_EXEC, true},
        {page, 0x40000000 | PAGE_KERNEL_TAGGED, true},          // normal <-> tagged
        {page, 0x40001000 | PAGE_KERNEL, false},                // another frame
        {page | PTE_CONT, (page | PTE_CONT) | PTE_RDONLY, false}, // contiguous run
        {page, page | PTE_CONT, false},
        {page, page | PTE_NG, true},
        {page | PTE_NG, page, false}, // not-global to global
        {page, (page & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_DEVICE_nGnRE), false},
        {page | PTE_USER, page, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(pgattr_change_is_safe(c.old_val, c.new_val), c.safe)
            << std::hex << c.old_val << " -> " << c.new_val;
}

TEST_F(PgtableTest, LiveBlocksChangeOnlyPermissions)
{
    map(0x40200000, KVA + 0x200000, SZ_2M, PAGE_KERNEL, NO_CONT_MAPPINGS);
    u64 *e = entry(KVA + 0x200000, 2);
    u64 before = *e;
    // another physical address is refused and leaves the entry alone
    EXPECT_EQ(pmd_set_huge(e, 0x40400000, PAGE_KERNEL), 0);
    EXPECT_EQ(*e, before);
    // a permission change goes through the builder
    map(0x40200000, KVA + 0x200000, SZ_2M, PAGE_KERNEL_RO, NO_CONT_MAPPINGS);
    // The pointer taken before the change still finds the block, so the builder rewrote the live
    // entry in place and kept its size.
    EXPECT_EQ(*e, 0x40200000 | mk_sect_prot(PAGE_KERNEL_RO));
    // The answer is 1 when a block was removed and 0 when the entry was already empty, as the
    // second call shows.
    EXPECT_EQ(pmd_clear_huge(e), 1);
    EXPECT_EQ(*e, 0u);
    EXPECT_EQ(pmd_clear_huge(e), 0);
}

// --- the dump and the W+X check ---

std::string dump_text;
void collect(const char *s) { dump_text += s; }

// The list ends with an entry that has the highest address and no name.
const ptdump_marker markers[] = {{KVA, "Linear Mapping start"}, {~0UL, nullptr}};

// Runs one dump from a fresh state and returns it, so the page counts belong to this walk alone.
// Level -1 means that no level has been seen yet. The W+X check is on in both modes; with print
// false there is no output function and dump_text stays empty.
ptdump_state walk(u64 *pgd, bool print)
{
    ptdump_init();
    ptdump_state st = {};
    st.level = -1;
    st.check_wx = true;
    st.print = print ? collect : nullptr;
    dump_text.clear();
    ptdump_walk(&st, markers, pgd, KVA, 0);
    return st;
}

TEST_F(PgtableTest, CheckPassesForReadOnlyTextAndNonExecutableData)
{
    map(0x40000000, KVA + 0x10000000, 0x10000, PAGE_KERNEL_ROX, 0);
    map(0x40010000, KVA + 0x10010000, 0x30000, PAGE_KERNEL, 0);
    ptdump_state st = walk(pgd, false);
    EXPECT_EQ(st.wx_pages, 0u);
    EXPECT_EQ(st.uxn_pages, 0u);
}

TEST_F(PgtableTest, CheckCountsWritableExecutablePages)
{
    map(0x40000000, KVA + 0x10000000, 0x10000, PAGE_KERNEL_ROX, 0);
    map(0x40010000, KVA + 0x10010000, 0x1000, PAGE_KERNEL_EXEC, 0);
    // user-executable kernel pages are reported separately
    map(0x40020000, KVA + 0x10020000, 0x2000, PAGE_KERNEL & ~PTE_UXN, 0);
    int warnings = host_warnings();
    ptdump_state st = walk(pgd, false);
    EXPECT_EQ(st.wx_pages, 1u);
    EXPECT_EQ(st.uxn_pages, 2u);
    // One warning for each kind of problem, not for each page: three bad pages raise two warnings.
    EXPECT_EQ(host_warnings(), warnings + 2);
}

TEST_F(PgtableTest, DumpDescribesRuns)
{
    // Two 2 MB blocks with equal attributes, which the dump must join into a single 4M line.
    map(0x40000000, KVA, 4 << 20, PAGE_KERNEL, NO_CONT_MAPPINGS);
    // Two pages use 2 of the 512 entries in their last-level table. The other 510 form the hole
    // expected below: 510 * 4 KB = 2040K.
    map(0x40400000, KVA + (4 << 20), 8192, PAGE_KERNEL_RO, 0);
    walk(pgd, true);
    EXPECT_NE(dump_text.find("---[ Linear Mapping start ]---\n"), std::string::npos);
    EXPECT_NE(dump_text.find("0xffff000000000000-0xffff000000400000           4M PMD       RW NX "
                             "SHD AF        BLK UXN    MEM/NORMAL\n"),
              std::string::npos)
        << dump_text;
    // holes are runs without attributes
    EXPECT_NE(dump_text.find("0xffff000000402000-0xffff000000600000        2040K PTE\n"),
              std::string::npos);
    EXPECT_NE(dump_text.find("0xffff000000400000-0xffff000000402000           8K PTE       ro NX "
                             "SHD AF            UXN    MEM/NORMAL\n"),
              std::string::npos)
        << dump_text;
}

// --- transitional tables ---

int trans_pages_left = 1 << 20;
// Gives out trans_pages_left zeroed pages and then null on every later call, so a test can choose
// which allocation fails. With 2, the first two calls succeed and the third does not.
void *trans_page(void *arg)
{
    if (trans_pages_left-- <= 0)
        return nullptr;
    return phys_to_virt(test_alloc(0));
}

TEST_F(PgtableTest, TransitionalCopyIsWritable)
{
    map(0x40000000, KVA, SZ_2M, PAGE_KERNEL_RO, NO_CONT_MAPPINGS);       // a block
    map(0x40200000, KVA + SZ_2M, 0x2000, PAGE_KERNEL_RO, 0);             // dirty pages
    // The same read-only protection without the dirty bit, so that the copy can be compared for
    // dirty and clean pages.
    map(0x40202000, KVA + SZ_2M + 0x2000, 0x1000, PAGE_KERNEL_RO & ~PTE_DIRTY, 0);
    trans_pgd_info info = {trans_page, nullptr};
    trans_pages_left = 1 << 20;
    u64 *copy = nullptr;
    // The range is 8 MB although little more than 4 MB is mapped, so the copy must also get past
    // empty entries.
    ASSERT_EQ(trans_pgd_copy_from(&info, pgd, &copy, KVA, KVA + 4 * SZ_2M), 0);
    ASSERT_NE(copy, nullptr);
    // entry() starts from the pgd member, so the copy is swapped in for the checks. The source has
    // to be put back afterwards because the later copies read from it.
    u64 *saved = pgd;
    pgd = copy;
    u64 *blk = entry(KVA, 2);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(*blk, (0x40000000 | mk_sect_prot(PAGE_KERNEL_RO)) & ~PTE_RDONLY);
    u64 *pte = entry(KVA + SZ_2M, 3);
    ASSERT_NE(pte, nullptr);
    EXPECT_TRUE(pte[0] & PTE_WRITE);
    EXPECT_FALSE(pte[0] & PTE_RDONLY); // software-dirty: writable at once
    EXPECT_TRUE(pte[2] & PTE_WRITE);
    EXPECT_TRUE(pte[2] & PTE_RDONLY);  // clean: stays read-only until dirtied
    EXPECT_EQ(pte[3], 0u);             // nothing there, nothing copied
    // upper levels: no kernel execution below levels 0 and 1, none at user level below 2
    EXPECT_TRUE(copy[pgd_index(KVA)] & PMD_TABLE_PXN);
    pgd = saved;

    // the first allocation failing is reported
    trans_pages_left = 0;
    // Drops earlier messages, so the text found below can only come from this failure.
    host_log_take();
    EXPECT_EQ(trans_pgd_copy_from(&info, pgd, &copy, KVA, KVA + SZ_2M), -ENOMEM);
    EXPECT_NE(host_log_take().find("Failed to allocate memory for temporary page tables."),
              std::string::npos);
    // The copy needs at least three tables to reach the 2 MB block, so two pages make it fail part
    // of the way down, and the error has to travel back up.
    trans_pages_left = 2;
    EXPECT_EQ(trans_pgd_copy_from(&info, pgd, &copy, KVA, KVA + 4 * SZ_2M), -ENOMEM);
}

TEST_F(PgtableTest, TransitionalIdentityPage)
{
    trans_pgd_info info = {trans_page, nullptr};
    trans_pages_left = 1 << 20;
    unsigned before = tables_used;
    // The address only has to translate within the arena. It lies 0x123000 bytes in, far beyond
    // the few tables this test allocates.
    void *page = phys_to_virt(0x80123000); // inside the arena
    phys_addr_t ttbr0;
    unsigned long t0sz;
    ASSERT_EQ(trans_pgd_idmap_page(&info, &ttbr0, &t0sz, page), 0);
    // One new table for each of the four levels.
    EXPECT_EQ(tables_used - before, 4u);
    // T0SZ is 64 minus the number of address bits, so 16 stands for the 48 bits that four levels
    // cover.
    EXPECT_EQ(t0sz, 16u);
    // walk it: 0x80123000 maps to itself, read-only executable
    u64 *t = (u64 *)phys_to_virt(ttbr0);
    // The indexes for 0x80123000 are 0, 2, 0 and 0x123 from the top level down.
    u64 v = t[pgd_index(0x80123000)];
    v = ((u64 *)phys_to_virt(pte_phys_val(v)))[pud_index(0x80123000)];
    v = ((u64 *)phys_to_virt(pte_phys_val(v)))[pmd_index(0x80123000)];
    // The level-2 entry is a table and not a block, so just this one 4 KB page is mapped, not the
    // 2 MB around it.
    EXPECT_EQ(v & PTE_TYPE_MASK, PMD_TYPE_TABLE);
    v = ((u64 *)phys_to_virt(pte_phys_val(v)))[pte_index(0x80123000)];
    EXPECT_EQ(v, 0x80123000 | PAGE_KERNEL_ROX);
    // One page fewer than the four tables needed, so the last allocation fails.
    trans_pages_left = 3;
    EXPECT_EQ(trans_pgd_idmap_page(&info, &ttbr0, &t0sz, page), -ENOMEM);
}

TEST(ZoneLimitsTest, DmaZoneEnds)
{
    // max_zone_phys() reads the global memory map, so the map is saved here and put back after the
    // cases.
    memblock_state saved = memblock;
    // In the second case memory ends at 0x140000000 and is cut to 4 GB. In the fourth, memory
    // starts at 1 GB, outside a 30-bit zone, so the limit widens to 4 GB. In the last it starts at
    // 0 and the 30-bit limit of 0x40000000 holds.
    struct {
        phys_addr_t start, size;
        unsigned bits;
        phys_addr_t want;
    } cases[] = {
        {0x40000000, 0x40000000, 32, 0x80000000},                 // all below 4 GB
        {0x40000000, 0x100000000ULL, 32, 0x100000000ULL},         // capped at 4 GB
        {0x800000000ULL, 0x40000000, 32, 0x840000000ULL},         // only above 4 GB: everything
        {0x40000000, 0x100000000ULL, 30, 0x100000000ULL},         // start above 1 GB: 4 GB
        {0x0, 0x100000000ULL, 30, 0x40000000},
    };
    for (auto &c : cases) {
        memblock.memory.used_entries = 1;
        memblock_entry e = {c.start, c.size, 0, MAX_NUMNODES};
        // The map now points at a variable of this loop round, so it must not be used after the
        // loop until the saved state is back.
        memblock.memory.regions = &e;
        EXPECT_EQ(max_zone_phys(c.bits), c.want) << std::hex << c.start << " " << c.bits;
    }
    memblock = saved;
    // The narrower of the two limits decides, with 32 bits as the ceiling: 0x3fffffff needs 30
    // bits and 0xffffff needs 24.
    EXPECT_EQ(arm64_dma_zone_bits(~0ULL, ~0ULL), 32u);
    EXPECT_EQ(arm64_dma_zone_bits(0x3fffffff, ~0ULL), 30u);
    EXPECT_EQ(arm64_dma_zone_bits(~0ULL, 0xffffff), 24u);
}

} // namespace
