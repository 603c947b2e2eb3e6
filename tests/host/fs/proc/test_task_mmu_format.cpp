// Host tests of the memory-map files' layouts: the area line, the smaps
// counter block and flag mnemonics, the pagemap word.
#include <gtest/gtest.h>
#include <string>
#include "../../../../fs/proc/task_mmu_format.h"

namespace {

std::string header(const map_line_header &h)
{
    char buf[MAP_LINE_HEADER_MAX];
    size_t len = format_map_line_header(buf, sizeof(buf), &h);
    return std::string(buf, len);
}

TEST(TaskMmuFormat, AreaLinePrefix)
{
    struct {
        map_line_header h;
        const char *want;
    } cases[] = {
        // an anonymous private writable area: no file, offset and device 0
        {{0x7f0000, 0x7f2000, 0x3, 0, 0, 0, 0}, "007f0000-007f2000 rw-p 00000000 00:00 0 "},
        // a shared executable file area: at least 8 hexadecimal digits each
        {{0xffffa9c38000UL, 0xffffa9c39000UL, 0x1 | 0x4 | 0x80, 0x1b9000, 0x103, 0x2a, 123456},
         "ffffa9c38000-ffffa9c39000 r-xs 001b9000 103:2a 123456 "},
        {{0x400000, 0x452000, 0, 0, 0, 1, 16}, "00400000-00452000 ---p 00000000 00:01 16 "},
    };
    for (auto &c : cases)
        EXPECT_EQ(header(c.h), c.want);
}

TEST(TaskMmuFormat, ProportionalShares)
{
    // a page shared by three address spaces: 1 kB (rounded down) each
    u64 pss = smaps_pss_share(4096, 3);
    EXPECT_EQ((pss >> PSS_SHIFT) >> 10, 1u);
    EXPECT_EQ(smaps_pss_share(4096, 1), (u64)4096 << PSS_SHIFT);
    EXPECT_EQ(smaps_pss_share(4096, 0), (u64)4096 << PSS_SHIFT);
    EXPECT_EQ(smaps_pss_share(4096, 2), (u64)2048 << PSS_SHIFT);
}

TEST(TaskMmuFormat, CounterBlock)
{
    mem_use_counters mss = {};
    mss.resident = 8192;
    mss.pss = (u64)4096 << PSS_SHIFT;
    mss.pss_anon = (u64)4096 << PSS_SHIFT;
    mss.private_hugetlb = 12345 * 1024UL;
    char buf[1024];
    std::string area(buf, format_smap_counters(buf, sizeof(buf), &mss, false));
    EXPECT_EQ(area.find("Rss:                   8 kB\nPss:                   4 kB\nPss_Dirty:             0 kB\n"
                        "Shared_Clean:"),
              0u);
    EXPECT_EQ(area.find("Pss_Anon:"), std::string::npos);
    // the one label that fills its 16 columns gets a space and 7 columns
    EXPECT_NE(area.find("\nPrivate_Hugetlb:   12345 kB\n"), std::string::npos);
    EXPECT_EQ(area.substr(area.size() - 29), "\nLocked:                0 kB\n");

    std::string rollup(buf, format_smap_counters(buf, sizeof(buf), &mss, true));
    EXPECT_NE(rollup.find("Pss_Dirty:             0 kB\nPss_Anon:              4 kB\nPss_File:              0 kB\n"
                          "Pss_Shmem:             0 kB\nShared_Clean:"),
              std::string::npos);
}

TEST(TaskMmuFormat, FlagMnemonics)
{
    char buf[256];
    struct {
        unsigned long flags;
        const char *want;
    } cases[] = {
        {(1UL << 0) | (1UL << 1) | (1UL << 4) | (1UL << 5) | (1UL << 20), "VmFlags: rd wr mr mw ac \n"},
        {0, "VmFlags: \n"},
        // bits without a mnemonic
        {(1UL << 11) | (1UL << 37) | (1UL << 63), "VmFlags: ?? ui ?? \n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(std::string(buf, format_vma_flags(buf, sizeof(buf), c.flags)), c.want);
}

TEST(TaskMmuFormat, PagemapWord)
{
    pagemap_entry_input anon = {};
    anon.present = true;
    anon.exclusive = true;
    anon.pfn = 0x12345;
    EXPECT_EQ(make_pagemap_entry(&anon, true), PM_PRESENT | PM_MMAP_EXCLUSIVE | 0x12345);
    // without the administration capability the frame number reads 0
    EXPECT_EQ(make_pagemap_entry(&anon, false), PM_PRESENT | PM_MMAP_EXCLUSIVE);

    pagemap_entry_input file = anon;
    file.file = true;
    file.exclusive = false;
    EXPECT_EQ(make_pagemap_entry(&file, false), 0x8000000000000000ULL | (1ULL << 61));

    pagemap_entry_input swapped = {};
    swapped.swapped = true;
    swapped.swap_type = 3;
    swapped.swap_offset = 0x100;
    EXPECT_EQ(make_pagemap_entry(&swapped, true), PM_SWAP | 3 | (0x100ULL << 5));
    EXPECT_EQ(make_pagemap_entry(&swapped, false), PM_SWAP);

    pagemap_entry_input hole = {};
    EXPECT_EQ(make_pagemap_entry(&hole, true), 0u);
}

} // namespace
