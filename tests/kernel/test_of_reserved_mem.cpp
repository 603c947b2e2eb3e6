// Memory the device tree reserves, as the "of-reserved-memory" boot scenario
// lays it out (a tree without "/reserved-memory" leaves nothing to check):
//   /memreserve/ 0x49000000 0x10000
//   fw@48000000   reg 0x48000000 + 1 MiB
//   ov@480ff000   reg 0x480ff000 + 8 KiB (overlaps fw)
//   nomap@4a000000 reg 0x4a000000 + 2 MiB, no-map
//   two@4c000000  reg 0x4c000000 + 64 KiB and 0x4c100000 + 64 KiB
//   pool          size 4 MiB, alignment 4 KiB, reusable shared-dma-pool
//   off@4d000000  reg 0x4d000000 + 64 KiB, status "disabled"
//   bad@4e000000  reg of three cells
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <ovrel/of_reserved_mem.h>
#include <libfdt.h>

static bool all_reserved(phys_addr_t base, phys_addr_t size)
{
    for (phys_addr_t a = base; a < base + size; a += PAGE_SIZE)
        if (!PageReserved(pfn_to_page(PHYS_PFN(a))))
            return false;
    return true;
}

KTEST(of_reserved_mem_regions)
{
    if (!boot_fdt || fdt_path_offset(boot_fdt, "/reserved-memory") < 0)
        return;

    // the table in base order, the dynamic region (placed later) first
    static const struct {
        const char *name;
        phys_addr_t base, size;
    } fixed[] = {
        {"fw@48000000", 0x48000000, 0x100000},
        {"ov@480ff000", 0x480ff000, 0x2000},
        {"nomap@4a000000", 0x4a000000, 0x200000},
        {"two@4c000000", 0x4c000000, 0x10000},
    };
    KASSERT(reserved_mem_region_count() == 5);
    const reserved_mem *pool = reserved_mem_region(0);
    KEXPECT(!strcmp(pool->name, "pool"));
    KEXPECT(pool->size == 0x400000);
    KEXPECT(pool->base && pool->base % 0x200000 == 0);
    KEXPECT(all_reserved(pool->base, pool->size));
    for (int i = 0; i < 4; i++) {
        const reserved_mem *r = reserved_mem_region(i + 1);
        KEXPECT(!strcmp(r->name, fixed[i].name));
        KEXPECT(r->base == fixed[i].base && r->size == fixed[i].size);
        KEXPECT(all_reserved(fixed[i].base, fixed[i].size));
    }

    // the second "reg" entry and the header's block are reserved as well;
    // a disabled node and a malformed one are not
    KEXPECT(all_reserved(0x4c100000, 0x10000));
    KEXPECT(all_reserved(0x49000000, 0x10000));
    KEXPECT(!PageReserved(pfn_to_page(PHYS_PFN(0x4d000000))));
    KEXPECT(!PageReserved(pfn_to_page(PHYS_PFN(0x4e000000))));
}
