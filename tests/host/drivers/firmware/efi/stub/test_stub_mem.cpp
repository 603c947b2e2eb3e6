// Allocation arithmetic (alignment, limits, the 64 KB granule), random
// placement over a given memory map, and where the kernel ends up running.
#include "fake_fw.h"

using namespace fakefw;

namespace {

constexpr u64 K64 = 0x10000, M2 = 0x200000;

using Alloc = Test;

TEST_F(Alloc, AlignedBlocksKeepOnlyWhatWasAsked)
{
    struct {
        unsigned long size, align;
        size_t pages;
    } cases[] = {
        {100 << 10, M2, 32},   // 100 KB rounds to 128 KB
        {1, 0x1000, 16},       // alignment below 64 KB is raised
        {K64, K64, 16},
        {3 << 20, 4 << 20, 768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        unsigned long addr = 0;
        ASSERT_EQ(stub_allocate_pages_aligned(c.size, &addr, ULONG_MAX, c.align, EFI_LOADER_DATA), EFI_SUCCESS);
        EXPECT_EQ(addr % std::max<u64>(c.align, K64), 0u);
        // the slack before and after the aligned block went back
        EXPECT_EQ(pages_in_use(), 768 + c.pages);
        stub_free(c.size, addr);
        EXPECT_EQ(pages_in_use(), 768u);
    }
}

TEST_F(Alloc, LimitsAreHonoured)
{
    unsigned long addr = 0;
    unsigned long max = fw->arena_base + (2 << 20) + 0x1234;
    ASSERT_EQ(stub_allocate_pages(K64, &addr, max), EFI_SUCCESS);
    EXPECT_LE(addr + K64 - 1, max);
    EXPECT_EQ(addr, fw->arena_base + (2 << 20) - K64); // the limit is rounded down to the granule
    stub_free(K64, addr);

    // nothing below the limit, or more than there is
    struct {
        const char *what;
        unsigned long size, max, align;
    } fails[] = {
        {"limit below the granule", K64, 0x8000, K64},
        {"limit below the alignment", K64, M2 - 1, M2},
        {"larger than memory", 65 << 20, ULONG_MAX, K64},
        {"size that wraps when rounded", ULONG_MAX - 100, ULONG_MAX, K64},
        {"size that wraps, aligned", ULONG_MAX - 100, ULONG_MAX, M2},
        {"beyond the ceiling", 1UL << 48, ULONG_MAX, K64},
    };
    for (const auto &f : fails) {
        SCOPED_TRACE(f.what);
        addr = 0;
        EXPECT_EQ(stub_allocate_pages_aligned(f.size, &addr, f.max, f.align, EFI_LOADER_DATA), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pages_in_use(), 768u);
    }
}

efi_memory_desc_t md(u32 type, u64 start, u64 bytes, u64 attr = EFI_MEMORY_WB)
{
    return {type, 0, start, 0, bytes / EFI_PAGE_SIZE, attr};
}

struct Random : Test {
    unsigned long pick(u32 seed, unsigned long size = M2, unsigned long align = M2, unsigned long min = 0,
                       unsigned long max = STUB_ALLOC_LIMIT, efi_status_t want = EFI_SUCCESS)
    {
        unsigned long addr = 0;
        EXPECT_EQ(stub_random_alloc(size, align, &addr, seed, EFI_LOADER_CODE, min, max), want);
        EXPECT_TRUE(fw->pools.empty()); // the map copy went back
        fw->custom_allocs.clear();
        return addr;
    }
};

TEST_F(Random, SlotsOverTheMap)
{
    fw->custom_map = {
        md(EFI_CONVENTIONAL_MEMORY, 0x40000000, 16 << 20),          // 8 slots of 2 MB
        md(EFI_LOADER_CODE, 0x41000000, 16 << 20),                  // not free
        md(EFI_CONVENTIONAL_MEMORY, 0x42000000, 1 << 20),           // too small
        md(EFI_CONVENTIONAL_MEMORY, 0x42100000, 8 << 20,            // hot-pluggable
           EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
        md(EFI_CONVENTIONAL_MEMORY, 0x100100000, 33 << 20),         // 16 slots from 0x100200000
    };
    struct {
        u32 seed;
        u64 addr;
    } cases[] = {
        {0, 0x40000000},
        {0x20000000, 0x40600000},     // target 3
        {0x80000000, 0x100a00000},    // target 12: slot 4 of the second region
        {0xffffffff, 0x102000000},    // the last slot
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        EXPECT_EQ(pick(c.seed), c.addr);
    }
    // what was taken is the rounded size at the chosen address
    unsigned long addr = 0;
    ASSERT_EQ(stub_random_alloc(100 << 10, 0, &addr, 0, EFI_LOADER_CODE, 0, STUB_ALLOC_LIMIT), EFI_SUCCESS);
    ASSERT_EQ(fw->custom_allocs.size(), 1u);
    EXPECT_EQ(fw->custom_allocs[0], std::make_pair((u64)0x40000000, (u64)32));
}

TEST_F(Random, BoundsAndAttributes)
{
    // a region at 0 never gives address 0; alloc_max clips a region's end
    fw->custom_map = {md(EFI_CONVENTIONAL_MEMORY, 0, 8 << 20),
                      md(EFI_CONVENTIONAL_MEMORY, 0x40000000, 16 << 20)};
    EXPECT_EQ(pick(0), M2);
    EXPECT_EQ(pick(0xffffffff, M2, M2, 0, 0x40800000 - 1), 0x40600000u);
    EXPECT_EQ(pick(0, M2, M2, 0x40100000), 0x40200000u);

    // mirrored memory, when present, is the only choice
    fw->custom_map = {md(EFI_CONVENTIONAL_MEMORY, 0x40000000, 64 << 20),
                      md(EFI_CONVENTIONAL_MEMORY, 0x80000000, 4 << 20, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE)};
    for (u32 seed : {0u, 0x7fffffffu, 0xffffffffu}) {
        unsigned long a = pick(seed);
        EXPECT_TRUE(a == 0x80000000 || a == 0x80200000) << std::hex << a;
    }

    // soft-reserved memory counts only with efi=nosoftreserve
    fw->custom_map = {md(EFI_CONVENTIONAL_MEMORY, 0x40000000, 4 << 20, EFI_MEMORY_WB | EFI_MEMORY_SP)};
    pick(0, M2, M2, 0, STUB_ALLOC_LIMIT, EFI_OUT_OF_RESOURCES);
    stub_nosoftreserve = true;
    EXPECT_EQ(pick(0xffffffff), 0x40200000u);
}

TEST_F(Random, NothingFits)
{
    fw->custom_map = {md(EFI_CONVENTIONAL_MEMORY, 0x40000000, 1 << 20), md(EFI_LOADER_DATA, 0x50000000, 64 << 20),
                      md(EFI_CONVENTIONAL_MEMORY, 0x60100000, 3 << 20)};
    EXPECT_EQ(pick(0xffffffff), 0x60200000u); // the one slot there is
    pick(0x12345678, 4 << 20, M2, 0, STUB_ALLOC_LIMIT, EFI_OUT_OF_RESOURCES);
    pick(0x12345678, M2, M2, 0, 0x40000000, EFI_OUT_OF_RESOURCES);
    pick(0, M2, 4 << 20, 0, STUB_ALLOC_LIMIT, EFI_OUT_OF_RESOURCES);
    // an unreadable map is reported as such
    fw->fail_pool_at = 1;
    pick(1, M2, M2, 0, STUB_ALLOC_LIMIT, EFI_OUT_OF_RESOURCES);
}

struct Place : Test {
    unsigned long image_addr = 0, size = 99, reserve_addr = 0, reserve_size = 99;
    efi_status_t place()
    {
        return stub_handle_kernel_image(&image_addr, &size, &reserve_addr, &reserve_size, &fw->image, image_handle());
    }
    void fill_image()
    {
        for (unsigned long i = 0; i < image_size; i++)
            ptr(image_start)[i] = (u8)(i * 7 + 3);
    }
    bool copied_to(unsigned long addr) { return !memcmp(ptr(addr), ptr(image_start), image_size); }
    // moves the loaded image to another place in the arena
    void load_at(u64 offset, u64 reserved = 3 << 20)
    {
        std::fill(fw->page_state.begin(), fw->page_state.end(), 0);
        image_start = fw->arena_base + offset;
        reserve(image_start, reserved / EFI_PAGE_SIZE, EFI_LOADER_CODE);
        fw->image.image_base = (void *)image_start;
    }
};

TEST_F(Place, RunsInPlaceWhenItCan)
{
    struct {
        const char *what;
        bool nokaslr, rng, fixed;
        u32 seed;
        const char *console;
    } cases[] = {
        {"nokaslr", true, true, false, 5, "EFI stub: KASLR disabled on kernel command line\n"},
        {"no RNG", false, false, false, 0, "EFI stub: EFI_RNG_PROTOCOL unavailable\n"},
        {"fixed by the loader", false, true, true, 5, "EFI stub: Image placement fixed by loader\n"},
        {"seed 0", false, true, false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stub_nokaslr = c.nokaslr;
        fw->have_rng = c.rng;
        fw->rng_value = c.seed;
        fw->placement_fixed = c.fixed;
        ASSERT_EQ(place(), EFI_SUCCESS);
        EXPECT_EQ(image_addr, image_start);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(reserve_size, 0u);
        EXPECT_EQ(take_console(), c.console);
        EXPECT_EQ(pages_in_use(), 768u);
    }
}

TEST_F(Place, NokaslrNeeds2MBAndAnRngFailureOnly64KB)
{
    load_at((4 << 20) + K64);
    fill_image();
    stub_nokaslr = true;
    ASSERT_EQ(place(), EFI_SUCCESS);
    EXPECT_EQ(image_addr % M2, 0u);
    EXPECT_EQ(reserve_addr, image_addr);
    EXPECT_EQ(reserve_size, image_memsize);
    EXPECT_TRUE(copied_to(image_addr));
    stub_free(reserve_size, reserve_addr);

    // an RNG that fails: no randomness, but 64 KB alignment is enough
    stub_nokaslr = false;
    fw->have_rng = true;
    fw->rng_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(place(), EFI_SUCCESS);
    EXPECT_EQ(image_addr, image_start);
    EXPECT_TRUE(stub_nokaslr);
    EXPECT_EQ(take_console(), "EFI stub: KASLR disabled on kernel command line\n"
                              "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\n");
}

TEST_F(Place, RandomPlacementCopiesTheImage)
{
    fill_image();
    fw->have_rng = true;
    std::set<unsigned long> seen;
    for (u32 seed : {1u, 0x40000000u, 0x80000000u, 0xffffffffu}) {
        fw->rng_value = seed;
        ASSERT_EQ(place(), EFI_SUCCESS);
        EXPECT_EQ(image_addr % K64, 0u);
        EXPECT_EQ(image_addr, reserve_addr);
        EXPECT_EQ(reserve_size, image_memsize);
        EXPECT_GE(image_addr, fw->arena_base);
        EXPECT_LE(image_addr + image_memsize, arena_end());
        EXPECT_TRUE(copied_to(image_addr));
        seen.insert(image_addr);
        stub_free(reserve_size, reserve_addr);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(take_console(), "");

    // no room for a random copy: warned, then run in place
    fw->fail_pages = true;
    ASSERT_EQ(place(), EFI_SUCCESS);
    EXPECT_EQ(image_addr, image_start);
    EXPECT_EQ(take_console(), "EFI stub: WARNING: efi_random_alloc() failed: 0x8000000000000009\n");
}

TEST_F(Place, FirmwareBugsAndFailure)
{
    // the zero-initialised part runs into the next region, the recorded base
    // is wrong and the start is not on 64 KB
    load_at((4 << 20) + 0x1000, 2 << 20);
    fill_image();
    fw->image.image_base = (void *)(image_start + 0x1000);
    fw->have_rng = false;
    ASSERT_EQ(place(), EFI_SUCCESS);
    EXPECT_NE(image_addr, image_start);
    EXPECT_EQ(image_addr % K64, 0u);
    EXPECT_TRUE(copied_to(image_addr));
    EXPECT_EQ(take_console(), "EFI stub: EFI_RNG_PROTOCOL unavailable\n"
                              "EFI stub: ERROR: FIRMWARE BUG: efi_loaded_image_t::image_base has bogus value\n"
                              "EFI stub: ERROR: FIRMWARE BUG: kernel image not aligned on 64k boundary\n"
                              "EFI stub: ERROR: FIRMWARE BUG: Image BSS overlaps adjacent EFI memory region\n");
    stub_free(reserve_size, reserve_addr);

    // and with no memory for the copy the boot ends
    fw->fail_pages = true;
    EXPECT_EQ(place(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(reserve_size, 0u);
    EXPECT_NE(take_console().find("EFI stub: ERROR: Failed to relocate kernel\n"), std::string::npos);
}

} // namespace
