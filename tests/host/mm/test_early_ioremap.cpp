// Early remapping: slot choice, page counts and misuse reports, with the
// fixed window recorded instead of mapped.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/early_ioremap.h>
#include <ovrel/init.h>
#include <asm/fixmap.h>
#include <map>

namespace {
// Stands in for the fixed-map writer, so a test can read back which entries early remapping
// filled, with which physical page and protection. A mapping call ends in __set_fixmap, which
// records one entry per page here, and an unmap with the same address and size takes those entries
// out again. The fixture puts the system into boot state, clears this map and runs
// early_ioremap_init before each test, and the tests then compare the map, the returned address
// and the reports.
std::map<int, std::pair<phys_addr_t, u64>> fixmap; // slot -> (phys, prot)
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
    // A zero protection means the entry is being cleared. Erasing it lets fixmap.empty() mean that
    // everything has been unmapped.
    if (prot)
        fixmap[idx] = {phys, prot};
    else
        fixmap.erase(idx);
}

namespace {

// Slots lie NR_FIX_BTMAPS entries apart and count down from FIX_BTMAP_BEGIN, so slot 1 starts 65
// entries lower. Virtual addresses rise as the index falls.
unsigned long slot_base(int slot) { return fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot); }

class EarlyIoremapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // early remapping is a boot-time service
        saved_state = system_state;
        system_state = SYSTEM_BOOTING;
        fixmap.clear();
        early_ioremap_init();
        host_log_take();
    }
    void TearDown() override { system_state = saved_state; }
    system_states saved_state;
};

TEST_F(EarlyIoremapTest, PagesSpannedDecideTheEntries)
{
    // one byte at the end of a page: one entry
    void *p = early_memremap(0x40000fff, 1);
    // The offset in the page is carried over, 0xfff = 4095, while the recorded physical address is
    // rounded down to 0x40000000.
    EXPECT_EQ((unsigned long)p, slot_base(0) + 4095);
    EXPECT_EQ(fixmap.size(), 1u);
    EXPECT_EQ(fixmap[FIX_BTMAP_BEGIN], (std::pair<phys_addr_t, u64>{0x40000000, FIXMAP_PAGE_NORMAL}));
    // eight bytes across a boundary: two entries, descending slots
    void __iomem *q = early_ioremap(0x9000ffc, 8);
    // The range ends at 0x9001004, so it needs the pages at 0x9000000 and 0x9001000. Slot 0 is
    // still held, which puts it in slot 1.
    EXPECT_EQ((unsigned long)q, slot_base(1) + 0xffc);
    EXPECT_EQ(fixmap[FIX_BTMAP_BEGIN - 65], (std::pair<phys_addr_t, u64>{0x9000000, FIXMAP_PAGE_IO}));
    EXPECT_EQ(fixmap[FIX_BTMAP_BEGIN - 66], (std::pair<phys_addr_t, u64>{0x9001000, FIXMAP_PAGE_IO}));
    EXPECT_EQ(fixmap.size(), 3u);

    early_memunmap(p, 1);
    early_iounmap(q, 8);
    EXPECT_TRUE(fixmap.empty());
    EXPECT_EQ(check_early_ioremap_leak(), 0);
}

TEST_F(EarlyIoremapTest, SixtyFivePagesAtMost)
{
    int warnings = host_warnings();
    void *p = early_memremap_ro(0x40000000, 65 * 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fixmap.size(), 65u);
    EXPECT_EQ(fixmap.begin()->second.second, (u64)FIXMAP_PAGE_RO);
    // One byte more needs a 66th page, which no slot can hold.
    EXPECT_EQ(early_memremap(0x50000000, 65 * 4096 + 1), nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);
    early_memunmap(p, 65 * 4096);
    EXPECT_TRUE(fixmap.empty());
}

TEST_F(EarlyIoremapTest, EighthMappingFindsNoSlot)
{
    void *maps[7];
    for (int i = 0; i < 7; i++)
        ASSERT_NE(maps[i] = early_memremap(0x40000000 + i * 0x1000, 16), nullptr);
    EXPECT_EQ(early_memremap(0x48000000, 16), nullptr);
    EXPECT_NE(host_log_take().find("__early_ioremap(0x0000000048000000, 00000010) not found slot"),
              std::string::npos);
    for (int i = 0; i < 7; i++)
        early_memunmap(maps[i], 16);
    EXPECT_EQ(check_early_ioremap_leak(), 0);
}

TEST_F(EarlyIoremapTest, MisuseIsReportedAndChangesNothing)
{
    int warnings = host_warnings();
    EXPECT_EQ(early_memremap(0x1000, 0), nullptr);
    EXPECT_EQ(early_memremap(~0ULL - 10, 100), nullptr); // wraps
    void *p = early_memremap(0x40000000, 0x2000);
    early_memunmap(p, 0x1000); // size differs: stays mapped
    EXPECT_EQ(fixmap.size(), 2u);
    early_memunmap((char *)p + 8, 0x2000); // not an address handed out
    // One warning each for the zero size, the wrapping range, the wrong size and the wrong
    // address.
    EXPECT_EQ(host_warnings(), warnings + 4);
    EXPECT_NE(host_log_take().find("size not consistent 00002000"), std::string::npos);
    // reported as a leak at the end of boot
    EXPECT_EQ(check_early_ioremap_leak(), 1);
    EXPECT_NE(host_log_take().find("Debug warning: early ioremap leak of 1 areas detected."),
              std::string::npos);
    // The refused calls left the slot in use, so the correct pair still releases it.
    early_memunmap(p, 0x2000);
    EXPECT_TRUE(fixmap.empty());
}

} // namespace
