#pragma once
// Host fixture of the kernel's UEFI code: firmware "physical" addresses are
// host addresses (mapping is the identity, with a count of open mappings),
// boot memory is the real allocator's state, reset per test.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/efi.h>
#include <ovrel/memblock.h>
#include <ovrel/errno.h>
#include <cstring>
#include <string>
#include <vector>

namespace efi_test {

extern int open_mappings;
extern std::vector<unsigned char> fed_seed;

struct range {
    phys_addr_t base, size;
    u32 flags;
    bool operator==(const range &o) const { return base == o.base && size == o.size && flags == o.flags; }
};
std::ostream &operator<<(std::ostream &os, const range &r);
std::vector<range> entries(const memblock_list &t);

inline u64 phys(const void *p) { return (u64)(uintptr_t)p; }

// A memory map of descriptors `desc_size` apart; the bytes past each record
// are filled with a pattern that must never be read as a field.
struct memmap_builder {
    size_t desc_size;
    std::vector<unsigned char> bytes;
    explicit memmap_builder(size_t ds = sizeof(efi_memory_desc_t)) : desc_size(ds) {}
    memmap_builder &add(u32 type, u64 start, u64 pages, u64 attr, u64 virt = 0)
    {
        size_t off = bytes.size();
        bytes.resize(off + desc_size, 0xa5);
        efi_memory_desc_t md = {type, 0, start, virt, pages, attr};
        memcpy(bytes.data() + off, &md, sizeof(md));
        return *this;
    }
    // Installs the map as the kernel's memory map.
    void install()
    {
        efi_memory_map_data data = {phys(bytes.data()), bytes.size(), 1, desc_size, 0};
        ASSERT_EQ(efi_memmap_init_early(&data), 0);
    }
};

class EfiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace efi_test
