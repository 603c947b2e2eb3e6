#pragma once
// Limits of the DMA zones.
#include <ovrel/types.h>

// End (exclusive) of a zone limited to `zone_bits` address bits, given the
// memory that exists.
phys_addr_t max_zone_phys(unsigned int zone_bits);
// Width of the DMA zone: at most 32 bits, and no wider than the highest CPU
// address that the device tree and ACPI say DMA can reach.
unsigned int arm64_dma_zone_bits(phys_addr_t dt_max, phys_addr_t acpi_max);
