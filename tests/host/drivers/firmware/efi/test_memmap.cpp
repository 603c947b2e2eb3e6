// The UEFI memory map: boot memory built from it, lookups, formatting and
// the Memory Attributes table, over hand-built maps.
#include "efi_fixture.h"

using namespace efi_test;

// Shared by the whole test program, so a test that sets it has to put it back.
extern bool mirrored_kernelcore;

namespace {

constexpr u64 WB = EFI_MEMORY_WB, WT = EFI_MEMORY_WT, WC = EFI_MEMORY_WC, UC = EFI_MEMORY_UC;
constexpr u64 RUN = EFI_MEMORY_RUNTIME, SP = EFI_MEMORY_SP, MR = EFI_MEMORY_MORE_RELIABLE;
// Descriptors count 4 KB pages while expected ranges count bytes, hence two units: 1 MB is 256
// pages.
constexpr u64 MB = 1 << 20, PAGES_PER_MB = MB >> EFI_PAGE_SHIFT;

// One map exercising every decision, built with and without padding after
// each descriptor record.
class ReserveRegions : public EfiTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReserveRegions, MemoryComesFromTheMapAlone)
{
    // what the device tree said is replaced
    memblock_add(0x40000000, 0x40000000);
    memmap_builder m(GetParam());
    m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, 4 * PAGES_PER_MB, WB)
        .add(EFI_BOOT_SERVICES_DATA, 0x40400000, 1 * PAGES_PER_MB, WB)  // merges with the above
        .add(EFI_RUNTIME_SERVICES_CODE, 0x40500000, 1 * PAGES_PER_MB, WB | RUN)
        .add(EFI_ACPI_RECLAIM_MEMORY, 0x40600000, 1 * PAGES_PER_MB, WB)
        .add(EFI_CONVENTIONAL_MEMORY, 0x40700000, 1 * PAGES_PER_MB, WT)   // memory, but not WB
        .add(EFI_CONVENTIONAL_MEMORY, 0x40800000, 1 * PAGES_PER_MB, WB | SP)
        .add(EFI_MEMORY_MAPPED_IO, 0x04000000, 64 * PAGES_PER_MB, WC | RUN) // flash: memory, no map
        .add(EFI_MEMORY_MAPPED_IO, 0x09000000, 1, UC | RUN)                 // device: not memory
        .add(EFI_RESERVED_TYPE, 0x40900000, 1 * PAGES_PER_MB, WB)
        .add(EFI_PERSISTENT_MEMORY, 0x50000000, 1 * PAGES_PER_MB, WB);
    m.install();
    // The count stays 10 for each record size, as it comes from the map's length divided by the
    // record size.
    EXPECT_EQ(efi.memmap.nr_map, 10);
    efi_reserve_regions();

    // The result is in address order whatever the order of the descriptors. Neighbours join only
    // when their flags agree: 4 MB and 1 MB become 5 MB, while the ACPI range stays apart between
    // two unmapped ones.
    std::vector<range> want = {
        {0x04000000, 64 * MB, MEMBLOCK_NOMAP},
        {0x40000000, 5 * MB, MEMBLOCK_NONE},
        {0x40500000, 1 * MB, MEMBLOCK_NOMAP},
        {0x40600000, 1 * MB, MEMBLOCK_NONE},
        {0x40700000, 1 * MB, MEMBLOCK_NOMAP},
        // 0x40800000: specific-purpose memory stays out
        {0x40900000, 1 * MB, MEMBLOCK_NOMAP},
        {0x50000000, 1 * MB, MEMBLOCK_NONE},
    };
    EXPECT_EQ(entries(memblock.memory), want);
    // ACPI tables stay mapped like normal memory but must not be handed out, so this range is also
    // reserved.
    EXPECT_EQ(entries(memblock.reserved), (std::vector<range>{{0x40600000, 1 * MB, 0}}));
}

// A descriptor has 40 bytes of fields. With 48 or 64 the walk must step by the size the map
// reports, or it would read padding as the next record.
INSTANTIATE_TEST_SUITE_P(DescriptorSizes, ReserveRegions, ::testing::Values(40, 48, 64));

TEST_F(EfiTest, SoftReserveSwitchedOffKeepsSpecificPurposeMemory)
{
    // The flag names are bit numbers, not masks, so they have to be shifted.
    efi.flags |= 1UL << EFI_MEM_NO_SOFT_RESERVE;
    memmap_builder m;
    m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, PAGES_PER_MB, WB | SP).install();
    efi_reserve_regions();
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x40000000, MB, MEMBLOCK_NONE}}));
}

TEST_F(EfiTest, DebugFlagPrintsEveryDescriptor)
{
    efi.flags |= 1UL << EFI_DBG;
    memmap_builder m;
    // 16 pages are 64 KB. The printed end is the last byte, 0x4000ffff, not the address after it.
    m.add(EFI_LOADER_DATA, 0x40000000, 16, WB).install();
    efi_reserve_regions();
    EXPECT_EQ(host_log_take(), "efi: Processing EFI memory map:\n"
                               "efi:   0x000040000000-0x00004000ffff [Loader Data |   |  |  |  |  |  |  |  |  |  |   |WB|  |  |  ]\n");
}

TEST_F(EfiTest, DescriptorSizeZeroWalksNothing)
{
    memmap_builder m;
    m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, 16, WB);
    // The builder only supplies bytes here. The map is registered by hand because the record size,
    // the last field, has to be zero.
    efi_memory_map_data data = {phys(m.bytes.data()), m.bytes.size(), 1, 0, 0};
    ASSERT_EQ(efi_memmap_init_early(&data), 0);
    EXPECT_EQ(efi.memmap.nr_map, 0);
    efi_reserve_regions(); // must not loop for ever
    EXPECT_TRUE(entries(memblock.memory).empty());
    // An empty map still counts as present, so the answer is "not found" and not the -ENOTSUPP
    // given when there is no map.
    EXPECT_EQ(efi_mem_type(0x40000000), -EINVAL);
}

TEST_F(EfiTest, MirroredMemoryIsMarkedAndReported)
{
    // boot memory keeps the marks only when "kernelcore=mirror" asked for them
    mirrored_kernelcore = true;
    memmap_builder m;
    m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, 2 * PAGES_PER_MB, WB | MR)
        .add(EFI_CONVENTIONAL_MEMORY, 0x40200000, 6 * PAGES_PER_MB, WB)
        .install();
    // Boot memory has to exist before ranges in it can be marked as mirrored, so this call comes
    // first.
    efi_reserve_regions();
    efi_find_mirror();
    // The two ranges touch, but their different flags keep them from being joined.
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x40000000, 2 * MB, MEMBLOCK_MIRROR},
                                                           {0x40200000, 6 * MB, MEMBLOCK_NONE}}));
    EXPECT_EQ(host_log_take(), "efi: Memory: 2M/8M mirrored memory\n");
    // The checks above are EXPECT, which do not leave the test on failure, so this reset is
    // reached even then.
    mirrored_kernelcore = false;
}

TEST_F(EfiTest, LookupsOverTheMap)
{
    // With no map installed the lookups fail differently: an error code, zero attributes, and an
    // error with a log line.
    EXPECT_EQ(efi_mem_type(0x40000000), -ENOTSUPP);
    EXPECT_EQ(efi_mem_attributes(0x40000000), 0u);
    efi_memory_desc_t out;
    EXPECT_EQ(efi_mem_desc_lookup(0x40000000, &out), -EINVAL);
    EXPECT_EQ(host_log_take(), "efi: EFI_MEMMAP is not enabled.\n");

    // Records of 48 bytes make the lookups step over padding too.
    memmap_builder m(48);
    m.add(EFI_RUNTIME_SERVICES_DATA, 0x40000000, 2, WB | RUN, 0x20000000)
        .add(EFI_CONVENTIONAL_MEMORY, 0x40002000, 2, WB)
        .install();
    // The last byte of the first region, 0x40000000 + 2 * 0x1000 - 1. The next check takes the
    // first address after the second region, so both ends are covered.
    EXPECT_EQ(efi_mem_type(0x40001fff), EFI_RUNTIME_SERVICES_DATA);
    EXPECT_EQ(efi_mem_type(0x40004000), -EINVAL);
    EXPECT_EQ(efi_mem_attributes(0x40003000), WB);
    ASSERT_EQ(efi_mem_desc_lookup(0x40002800, &out), 0);
    // An address in the middle of a region brings back the whole region's descriptor, not one cut
    // at that address.
    EXPECT_EQ(out.phys_addr, 0x40002000u);
    EXPECT_EQ(out.num_pages, 2u);
    // The end is exclusive: 0x40002000 + 2 * 0x1000.
    EXPECT_EQ(efi_mem_desc_end(&out), 0x40004000u);
    // Here an uncovered address gives -ENOENT, whereas efi_mem_type answers -EINVAL for one.
    EXPECT_EQ(efi_mem_desc_lookup(0x50000000, &out), -ENOENT);
    EXPECT_EQ(efi_mem_desc_lookup(0x40000000, nullptr), -EINVAL);
    EXPECT_EQ(host_log_take(), "efi: out_md is null.\n");
}

TEST_F(EfiTest, VirtualToPhysicalThroughRuntimeRegions)
{
    memmap_builder m;
    m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, 16, WB) // not runtime: never consulted
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 16, WB | RUN, 0x20000000)
        .add(EFI_RUNTIME_SERVICES_DATA, 0x7c450000, 16, WB | RUN, 0x20010000)
        .install();
    // The offset into the virtual range is added to the physical start: 0x123 + 0x7c440000. The
    // next check does this for the last byte of the second region.
    EXPECT_EQ(efi_to_phys(0x20000123), 0x7c440123u);
    EXPECT_EQ(efi_to_phys(0x2001ffff), 0x7c45ffffu);
    // An address that no runtime region covers is returned unchanged, so the caller gets no error.
    EXPECT_EQ(efi_to_phys(0x20020000), 0x20020000u); // past every region
}

TEST_F(EfiTest, VirtualToPhysicalWithoutVirtualMap)
{
    memmap_builder m;
    m.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 16, WB | RUN, 0)
        .add(EFI_RUNTIME_SERVICES_DATA, 0x7c450000, 16, WB | RUN, 0x20010000)
        .install();
    // The second region would translate this address to 0x7c450010. It comes back unchanged
    // because the runtime region before it has no virtual address, which is taken to mean that no
    // virtual map was set.
    EXPECT_EQ(efi_to_phys(0x20010010), 0x20010010u);
}

TEST(EfiFormat, TypeAndAttributes)
{
    struct {
        u32 type;
        u64 attr;
        const char *want;
    } cases[] = {
        {EFI_CONVENTIONAL_MEMORY, WB, "[Conventional|   |  |  |  |  |  |  |  |  |  |   |WB|  |  |  ]"},
        {EFI_RUNTIME_SERVICES_CODE, RUN | EFI_MEMORY_RO | UC | WC | WT | WB | EFI_MEMORY_UCE,
         "[Runtime Code|RUN|  |  |  |  |  |  |  |  |RO|UCE|WB|WT|WC|UC]"},
        {EFI_PERSISTENT_MEMORY, EFI_MEMORY_HOT_PLUGGABLE | MR | EFI_MEMORY_CPU_CRYPTO | SP | EFI_MEMORY_NV |
                                    EFI_MEMORY_XP | EFI_MEMORY_RP | EFI_MEMORY_WP,
         "[Persistent  |   |HP|MR|CC|SP|NV|XP|RP|WP|  |   |  |  |  |  ]"},
        {15, WB, "[type=15|   |  |  |  |  |  |  |  |  |  |   |WB|  |  |  ]"},
        {EFI_MEMORY_MAPPED_IO, UC | (1ULL << 5), "[MMIO        |attr=0x0000000000000021]"},
    };
    for (auto &c : cases) {
        efi_memory_desc_t md = {c.type, 0, 0, 0, 1, c.attr};
        char buf[128];
        EXPECT_STREQ(efi_md_typeattr_format(buf, sizeof(buf), &md), c.want);
    }
    // a short buffer keeps what fits
    efi_memory_desc_t md = {EFI_CONVENTIONAL_MEMORY, 0, 0, 0, 1, WB};
    char small[8];
    // Seven characters and the terminating zero fill the 8 bytes.
    EXPECT_STREQ(efi_md_typeattr_format(small, sizeof(small), &md), "[Conven");
}

// --- Memory Attributes table ------------------------------------------------------

struct memattr_builder {
    std::vector<unsigned char> bytes;
    explicit memattr_builder(u32 version, u32 desc_size = 48) : bytes(16)
    {
        efi_memory_attributes_table_t h = {version, 0, desc_size, 0};
        // The header is stored with no entries; add() raises the count in place.
        memcpy(bytes.data(), &h, 16);
    }
    memattr_builder &add(u32 type, u64 start, u64 pages, u64 attr)
    {
        // This pointer leads into the vector and is invalid once resize() moves the storage, so
        // the entry size is read and the count raised before that.
        auto *h = (efi_memory_attributes_table_t *)bytes.data();
        size_t ds = h->desc_size;
        h->num_entries++;
        size_t off = bytes.size();
        // Padding is filled with 0x5a, so a reader that takes it for fields gets conspicuous
        // values instead of zeros.
        bytes.resize(off + ds, 0x5a);
        efi_memory_desc_t md = {type, 0, start, 0, pages, attr};
        // With entries shorter than a descriptor only the leading fields are stored; 24 bytes end
        // just before the page count.
        memcpy(bytes.data() + off, &md, std::min(ds, sizeof(md)));
        return *this;
    }
};

std::vector<efi_memory_desc_t> applied;
// No list size equals -1, so by default the setter accepts everything.
int fail_at = -1;
int record_setter(struct efi_mm *, efi_memory_desc_t *md)
{
    // A refused entry is not recorded. The size then stays at fail_at, so later calls would be
    // refused as well.
    if ((int)applied.size() == fail_at)
        return -ENOMEM;
    applied.push_back(*md);
    return 0;
}

class Memattr : public EfiTest {
protected:
    void SetUp() override
    {
        EfiTest::SetUp();
        applied.clear();
        fail_at = -1;
        // Two runtime regions that touch physically and virtually, then one that is not runtime.
        // The entries in the tests below are checked against these.
        map.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 16, WB | RUN, 0x20000000)
            .add(EFI_RUNTIME_SERVICES_DATA, 0x7c450000, 16, WB | RUN, 0x20010000)
            .add(EFI_BOOT_SERVICES_DATA, 0x7c460000, 16, WB);
        map.install();
    }
    void load(memattr_builder &t)
    {
        // Only the address is kept and the entries are read again when permissions are applied, so
        // the builder must outlive that call.
        efi_mem_attr_table = phys(t.bytes.data());
        ASSERT_EQ(efi_memattr_init(), 0);
    }
    // A member, not a local in SetUp(), because the installed map refers to these bytes for the
    // whole test.
    memmap_builder map;
};

TEST_F(Memattr, ValidEntriesReachTheSetterAtTheirVirtualAddress)
{
    memattr_builder t(1);
    // The first two entries split the 16-page code region into 4 and 12 pages, as code and
    // read-only data need different permissions.
    t.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 4, EFI_MEMORY_RO | RUN)
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c444000, 12, EFI_MEMORY_XP | RUN)
        .add(EFI_RUNTIME_SERVICES_DATA, 0x7c450000, 16, EFI_MEMORY_XP | RUN);
    load(t);
    EXPECT_TRUE(efi_enabled(EFI_MEM_ATTR));
    EXPECT_EQ(efi_memattr_table_size, 16u + 3 * 48);
    EXPECT_TRUE(memblock_is_region_reserved(phys(t.bytes.data()), t.bytes.size()));
    ASSERT_EQ(efi_memattr_apply_permissions(nullptr, record_setter), 0);
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0].virt_addr, 0x20000000u);
    // The entry starts 0x4000 into its region, which gives 0x20000000 + 0x4000.
    EXPECT_EQ(applied[1].virt_addr, 0x20004000u);
    EXPECT_EQ(applied[2].virt_addr, 0x20010000u);
    EXPECT_EQ(applied[1].attribute, EFI_MEMORY_XP | RUN);
    EXPECT_EQ(host_log_take(), "");
}

TEST_F(Memattr, InvalidEntriesAreRefusedAndPrinted)
{
    // Version 2 is accepted as well as 1. Each of the first four entries breaks one rule, and the
    // valid one comes last to show that a refusal does not end the walk.
    memattr_builder t(2);
    t.add(EFI_BOOT_SERVICES_DATA, 0x7c460000, 16, EFI_MEMORY_XP)            // wrong type
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c44f000, 2, EFI_MEMORY_XP | RUN) // crosses regions
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c450000, 1, EFI_MEMORY_XP | RUN) // type differs
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7f000000, 1, EFI_MEMORY_XP | RUN) // not in the map
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 1, EFI_MEMORY_RO | RUN);
    load(t);
    // Refused entries are logged but do not make the call fail.
    ASSERT_EQ(efi_memattr_apply_permissions(nullptr, record_setter), 0);
    ASSERT_EQ(applied.size(), 1u);
    std::string log = host_log_take();
    EXPECT_NE(log.find("efi: memattr: Entry type should be RuntimeServiceCode/Data\n"
                       "efi: memattr: ! 0x00007c460000-0x00007c46ffff [Boot Data   |"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("efi: memattr: Entry covers multiple EFI memory map regions\n"), std::string::npos);
    EXPECT_NE(log.find("efi: memattr: Entry type deviates from EFI memory map region type\n"), std::string::npos);
    EXPECT_NE(log.find("efi: memattr: No matching entry found in the EFI memory map\n"), std::string::npos);
}

TEST_F(Memattr, SetterErrorStopsTheWalk)
{
    memattr_builder t(1);
    t.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 1, EFI_MEMORY_RO | RUN)
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c441000, 1, EFI_MEMORY_XP | RUN)
        .add(EFI_RUNTIME_SERVICES_CODE, 0x7c442000, 1, EFI_MEMORY_XP | RUN);
    load(t);
    // The first entry is accepted and the second fails; its error is passed on to the caller.
    fail_at = 1;
    EXPECT_EQ(efi_memattr_apply_permissions(nullptr, record_setter), -ENOMEM);
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(host_log_take(), "efi: memattr: Error updating mappings, skipping subsequent md's\n");
}

TEST_F(Memattr, UnknownVersionIsIgnored)
{
    memattr_builder t(3);
    t.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 1, EFI_MEMORY_RO | RUN);
    load(t);
    EXPECT_FALSE(efi_enabled(EFI_MEM_ATTR));
    EXPECT_EQ(host_log_take(), "efi: memattr: Unexpected EFI Memory Attributes table version 3\n");
    // An unknown version is no error at either step: init succeeds without setting the flag, and
    // applying then does nothing.
    EXPECT_EQ(efi_memattr_apply_permissions(nullptr, record_setter), 0);
    EXPECT_TRUE(applied.empty());
}

TEST_F(Memattr, ShortEntriesAreNeverReadPastTheTable)
{
    // entries of 24 bytes: the last one ends where the table does
    memattr_builder t(1, 24);
    t.add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 1, 0).add(EFI_RUNTIME_SERVICES_CODE, 0x7c440000, 1, 0);
    // Drops spare capacity, so that a read past the last entry leaves the allocation and a memory
    // checker can notice it.
    t.bytes.shrink_to_fit();
    load(t);
    ASSERT_EQ(efi_memattr_apply_permissions(nullptr, record_setter), 0);
    // The messages are discarded unchecked; the test is about which bytes are read, not about how
    // such entries are judged.
    host_log_take();
}

} // namespace
