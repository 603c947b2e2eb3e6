// Where the DMA zones of the machine end, from the memory map and the
// addressing limits that firmware reports.
#include <asm/zone_limits.h>
#include <ovrel/memblock.h>
#include <ovrel/kernel.h>

phys_addr_t max_zone_phys(unsigned int zone_bits)
{
    phys_addr_t zone_mask = zone_bits >= 64 ? ~0ULL : (1ULL << zone_bits) - 1;
    phys_addr_t phys_start = memblock_start_of_DRAM();

    // memory above 4 GB only: the zones span all of it
    if (phys_start > 0xffffffffULL)
        zone_mask = ~0ULL;
    else if (phys_start > zone_mask)
        zone_mask = 0xffffffffULL;
    return min(zone_mask, memblock_end_of_DRAM() - 1) + 1;
}

static unsigned int addr_width(phys_addr_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

unsigned int arm64_dma_zone_bits(phys_addr_t dt_max, phys_addr_t acpi_max)
{
    return min(32U, min(addr_width(dt_max), addr_width(acpi_max)));
}
