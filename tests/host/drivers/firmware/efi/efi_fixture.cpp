// The services the kernel's UEFI code takes from its environment, for the
// host: identity mappings, the RAM-disk place, the random pool's entry.
#include "efi_fixture.h"
#include <ovrel/initrd.h>
#include <ovrel/random.h>

// Each test starts from copies of the allocator's and the EFI state taken before the first test
// ran. Mapping calls hand the address straight back and only move a counter, which teardown
// expects to find at zero, so a map without its unmap fails the test. Bytes given to the random
// pool pile up in order until the next set-up, for a test to compare.
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

namespace efi_test {
int open_mappings;
std::vector<unsigned char> fed_seed;

static const memblock_state pristine = memblock;
static const efi_t pristine_efi = efi;

std::ostream &operator<<(std::ostream &os, const range &r)
{
    return os << std::hex << "[0x" << r.base << "+0x" << r.size << " f" << r.flags << "]";
}

std::vector<range> entries(const memblock_list &t)
{
    std::vector<range> v;
    // Empty slots are skipped, so the zero-size entry that SetUp puts in slot 0 does not show up
    // as a range.
    for (unsigned long i = 0; i < t.used_entries; i++)
        if (t.regions[i].size)
            v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].flags});
    return v;
}

void EfiTest::SetUp()
{
    memblock = pristine;
    memblock.memory.regions[0] = {0, 0, 0, MAX_NUMNODES};
    memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};
    efi = pristine_efi;
    efi_rng_seed_table = efi_mem_attr_table = efi_memreserve_table = efi_initrd_table = efi_rt_prop_table =
        EFI_INVALID_TABLE_ADDR;
    efi_memattr_table_size = 0;
    efi_tpm_final_log_size = 0;
    phys_initrd_start = 0;
    phys_initrd_size = 0;
    open_mappings = 0;
    fed_seed.clear();
    host_log_take();
}

void EfiTest::TearDown()
{
    // This comes before the count check and before efi is restored: the installed map may still
    // hold a mapping, and efi describes it.
    efi_memmap_unmap();
    EXPECT_EQ(open_mappings, 0) << "a firmware table was left mapped";
    memblock = pristine;
    efi = pristine_efi;
}

} // namespace efi_test

using efi_test::open_mappings;

void *efi_early_memremap(phys_addr_t addr, unsigned long size)
{
    open_mappings++;
    return (void *)(uintptr_t)addr;
}
void *efi_early_memremap_ro(phys_addr_t addr, unsigned long size) { return efi_early_memremap(addr, size); }
void efi_early_memunmap(void *p, unsigned long size) { open_mappings--; }
void *efi_memremap_wb(phys_addr_t addr, unsigned long size)
{
    open_mappings++;
    return (void *)(uintptr_t)addr;
}
void efi_memunmap(void *p) { open_mappings--; }

void add_bootloader_randomness(const void *buf, size_t len)
{
    const unsigned char *p = (const unsigned char *)buf;
    efi_test::fed_seed.insert(efi_test::fed_seed.end(), p, p + len);
}
