// User protections, physical-mapping attributes and huge-page entries.
#include <gtest/gtest.h>
#include <host/support.h>
#include <asm/pgprot.h>
#include <asm/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>

namespace {

// Checks how arm64 page-table attributes are derived from VM flags, physical addresses and
// huge-page sizes. Tests that depend on what counts as RAM share a fixture that rebuilds the
// global memblock from the snapshot taken here and puts the snapshot back afterwards. The
// protection-map test saves and restores its own global table, while the huge-page tests work on
// literals and local arrays. Warnings are compared with a count read earlier in the same test, so
// those of earlier tests do not matter.
const memblock_state pristine_state = memblock;

TEST(PgprotTest, ProtectionMap)
{
    struct {
        unsigned long flags;
        u64 prot;
    } cases[] = {
        {0, 0x0460000000000f82UL},
        {VM_SHARED, 0x0460000000000f82UL},
        {VM_READ, 0x0060000000000fc3UL},
        {VM_WRITE, 0x0060000000000fc3UL}, // private write: copy on write
        {VM_READ | VM_WRITE, 0x0060000000000fc3UL},
        {VM_READ | VM_SHARED, 0x0060000000000fc3UL},
        {VM_EXEC, 0x0020000000000fc3UL},
        {VM_READ | VM_WRITE | VM_EXEC, 0x0020000000000fc3UL},
        {VM_EXEC | VM_SHARED, 0x0020000000000fc3UL},
        {VM_WRITE | VM_SHARED, 0x0068000000000fc3UL},
        {VM_READ | VM_WRITE | VM_SHARED, 0x0068000000000fc3UL},
        {VM_READ | VM_WRITE | VM_EXEC | VM_SHARED, 0x0028000000000fc3UL},
        {VM_READ | VM_ARM64_BTI, 0x0060000000000fc3UL | PTE_GP},
    };
    for (auto &c : cases)
        EXPECT_EQ(vm_get_page_prot(c.flags), c.prot) << std::hex << c.flags;

    u64 saved[16];
    // adjust_protection_map edits this global table in place, so the 16 entries are copied back at
    // the end; otherwise later users would see the execute-only entries.
    memcpy(saved, protection_map, sizeof(saved));
    adjust_protection_map(false);
    EXPECT_EQ(vm_get_page_prot(VM_EXEC), 0x0020000000000fc3UL);
    // Only bit 0x40 goes, turning 0xfc3 into 0xf83, and only for execute without read: VM_READ |
    // VM_EXEC below keeps its value.
    adjust_protection_map(true);
    EXPECT_EQ(vm_get_page_prot(VM_EXEC), 0x0020000000000f83UL); // execute-only
    EXPECT_EQ(vm_get_page_prot(VM_EXEC | VM_SHARED), 0x0020000000000f83UL);
    EXPECT_EQ(vm_get_page_prot(VM_READ | VM_EXEC), 0x0020000000000fc3UL);
    memcpy(protection_map, saved, sizeof(saved));
}

// RAM runs from 0x40000000 up to 0x80000000, with the first 2 MiB marked no-map. With 4 KiB pages,
// frame 0x9000 is therefore outside RAM, 0x40000 is no-map and 0x50000 is ordinary RAM.
class PhysMappingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memblock = pristine_state;
        // Both tables start from one explicit empty region, so the layout holds just what is added
        // below.
        memblock.memory.regions[0] = {0, 0, 0, MAX_NUMNODES};
        memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};
        memblock_add(0x40000000, 0x40000000);
        memblock_mark_nomap(0x40000000, 0x200000); // firmware's
    }
    void TearDown() override { memblock = pristine_state; }
};

TEST_F(PhysMappingTest, MemoryDeviceAttributes)
{
    const u64 prot = 0x0060000000000fc3UL; // normal, user read-only
    // not linear-mapped RAM: device memory, never executable
    u64 dev = phys_mem_access_prot_flags(0, 0x9000, 4096, prot);
    EXPECT_EQ(dev & PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_DEVICE_nGnRnE));
    EXPECT_TRUE((dev & PTE_PXN) && (dev & PTE_UXN));
    EXPECT_EQ(phys_mem_access_prot_flags(0, 0x40000, 4096, prot) & PTE_ATTRINDX_MASK,
              PTE_ATTRINDX(MT_DEVICE_nGnRnE)); // no-map memory counts as not RAM
    // RAM opened for synchronous writes: non-cacheable
    EXPECT_EQ(phys_mem_access_prot_flags(O_DSYNC_SYNC_FLAGS, 0x50000, 4096, prot) & PTE_ATTRINDX_MASK,
              PTE_ATTRINDX(MT_NORMAL_NC));
    EXPECT_EQ(phys_mem_access_prot_flags(0, 0x50000, 4096, prot), prot);
}

TEST_F(PhysMappingTest, RemappingChecks)
{
    int warnings = host_warnings();
    EXPECT_TRUE(ioremap_allowed(0x9000000, 0x1000, 0));
    EXPECT_TRUE(ioremap_allowed(0x40000000, 0x1000, 0)); // no-map: firmware memory
    // Ordinary RAM is refused with a warning. The count is taken before the two allowed calls too,
    // so the single increment also shows that they were silent.
    EXPECT_FALSE(ioremap_allowed(0x50000000, 0x1000, 0));
    EXPECT_EQ(host_warnings(), warnings + 1);
    // The first page is the last one below 2^48; the second lies beyond it.
    EXPECT_FALSE(ioremap_allowed(0xfffffffff000ULL, 0x2000, 0)); // past 48 bits
    EXPECT_TRUE(arch_memremap_can_ram_remap(0x50000000, 0x1000, 0));
    EXPECT_FALSE(arch_memremap_can_ram_remap(0x9000000, 0x1000, 0));
    EXPECT_TRUE(valid_phys_addr_range(0x50000000, 0x1000));
    EXPECT_FALSE(valid_phys_addr_range(0x40000000, 0x1000));  // no-map
    EXPECT_FALSE(valid_phys_addr_range(0x7ffff000, 0x2000)); // runs out of memory
    // Frame 0xfffffffff starts at 0xfffffffff000. Adding 0xfff stays one byte short of 2^48, while
    // adding 0x1000 reaches it and is refused.
    EXPECT_TRUE(valid_mmap_phys_addr_range(0xfffffffffUL, 0xfff));
    EXPECT_FALSE(valid_mmap_phys_addr_range(0xfffffffffUL, 0x1000));
    EXPECT_FALSE(pfn_is_map_memory(1UL << 40));
}

TEST(HugePageTest, SizesAndRuns)
{
    struct {
        unsigned long size;
        bool valid;
        // For a valid size, count times pgsize gives the size back: 16 entries of 2 MiB make 32
        // MiB. For an invalid one the count is 0 and pgsize is the size passed in.
        int count;
        size_t pgsize;
        // Span of the enclosing table minus the page size: for 32 MiB runs within 1 GiB,
        // 0x40000000 - 0x2000000 = 0x3e000000.
        unsigned long last_mask;
    } cases[] = {
        {PUD_SIZE, true, 1, PUD_SIZE, (1UL << 39) - PUD_SIZE},
        {CONT_PMD_SIZE, true, 16, PMD_SIZE, 0x3e000000},
        {PMD_SIZE, true, 1, PMD_SIZE, PUD_SIZE - PMD_SIZE},
        {CONT_PTE_SIZE, true, 16, 4096, PMD_SIZE - CONT_PTE_SIZE},
        {4096, false, 0, 4096, 0},
        {16UL << 20, false, 0, 16UL << 20, 0},
    };
    for (auto &c : cases) {
        size_t pgsize;
        EXPECT_EQ(arch_hugetlb_valid_size(c.size), c.valid) << std::hex << c.size;
        EXPECT_EQ(num_contig_ptes(c.size, &pgsize), c.count) << std::hex << c.size;
        EXPECT_EQ(pgsize, c.pgsize);
        EXPECT_EQ(hugetlb_mask_last_page_size(c.size), c.last_mask);
    }
}

TEST(HugePageTest, MakeHugeEntry)
{
    const u64 page = 0x40000000 | 0x0060000000000fc3UL;
    // The second argument is the size as a shift, here 1 GiB. Low bits 3 mark a page and 1 a
    // block, so 0xfc3 becomes 0xfc1.
    EXPECT_EQ(arch_make_huge_pte(page, 30, 0), (page & ~3UL) | 1);
    EXPECT_EQ(arch_make_huge_pte(page, 21, 0), (page & ~3UL) | 1);
    EXPECT_EQ(arch_make_huge_pte(page, 25, 0), (page & ~3UL) | 1 | PTE_CONT);
    // A 64 KiB run consists of ordinary page entries, so the low bits stay 3 and only PTE_CONT is
    // added.
    EXPECT_EQ(arch_make_huge_pte(page, 16, 0), page | PTE_CONT);
    int warnings = host_warnings();
    // A shift of 22 (4 MiB) matches no supported size: the entry still comes back as a plain
    // block, with one warning.
    EXPECT_EQ(arch_make_huge_pte(page, 22, 0), (page & ~3UL) | 1);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("arch_make_huge_pte: unrecognized huge page size 0x400000"),
              std::string::npos);
}

TEST(HugePageTest, ContiguousRuns)
{
    u64 run[16] = {};
    u64 entry = 0x40000000 | PAGE_KERNEL | PTE_CONT;
    // With both bits cleared, the folded result can be young or dirty only through a later change
    // to some entry.
    entry &= ~(PTE_AF | PTE_DIRTY);
    contig_ptep_set(run, 16, 4096, entry);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(run[i], (0x40000000 + i * 4096UL) | (entry & ~PTE_ADDR_MASK)) << i;
    EXPECT_FALSE(pte_young_val(contig_ptep_get(run, 16)));

    // the hardware wrote through the third entry only: the page is dirty
    u64 blocks[16] = {};
    u64 ro = (0x80000000 | mk_sect_prot(PAGE_KERNEL_RO) | PTE_CONT) & ~PTE_DIRTY;
    contig_ptep_set(blocks, 16, PMD_SIZE, ro);
    EXPECT_FALSE(pte_dirty_val(contig_ptep_get(blocks, 16)));
    blocks[2] |= PTE_DIRTY | PTE_AF;
    u64 folded = contig_ptep_get(blocks, 16);
    EXPECT_TRUE(pte_dirty_val(folded));
    EXPECT_TRUE(pte_young_val(folded));
    // Only the flags are gathered from the run; the address remains that of the first entry, not
    // of the third, 0x80400000.
    EXPECT_EQ(pte_phys_val(folded), 0x80000000u);

    u64 old = contig_ptep_get_and_clear(blocks, 16);
    EXPECT_TRUE(pte_dirty_val(old));
    for (u64 v : blocks)
        EXPECT_EQ(v, 0u);
}

} // namespace

// Files of the memory device: only their open flags matter here.
struct file {
    unsigned int f_flags;
};
unsigned int file_flags(const file *f) { return f->f_flags; }

namespace {
TEST_F(PhysMappingTest, MemoryDeviceAttributesFollowTheFile)
{
    const u64 prot = 0x0060000000000fc3UL;
    // dsync differs from plain by bit 0x1000 alone, which is enough to make the mapping
    // non-cacheable.
    file plain = {0x2}, dsync = {0x1000 | 0x2}, sync = {O_DSYNC_SYNC_FLAGS};
    EXPECT_EQ(phys_mem_access_prot(&plain, 0x50000, 4096, prot), prot);
    for (file *f : {&dsync, &sync}) {
        u64 v = phys_mem_access_prot(f, 0x50000, 4096, prot);
        EXPECT_EQ(v & PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_NORMAL_NC)) << f->f_flags;
        // prot already carries both no-execute bits, so this checks that changing the memory type
        // keeps them.
        EXPECT_TRUE((v & PTE_PXN) && (v & PTE_UXN));
    }
    // outside the linear map the file does not matter: device memory
    EXPECT_EQ(phys_mem_access_prot(&plain, 0x9000, 4096, prot) & PTE_ATTRINDX_MASK,
              PTE_ATTRINDX(MT_DEVICE_nGnRnE));
}
} // namespace
