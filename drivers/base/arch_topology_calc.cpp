// Capacity and thermal-pressure arithmetic of the CPU topology: plain
// integer formulas, kept apart so that the host tests can check them.
#include <ovrel/arch_topology_calc.h>

unsigned long topology_scaled_capacity(unsigned long raw, unsigned long factor, unsigned long scale)
{
    if (!scale)
        scale = 1;
    return raw * factor * 1024 / scale;
}

unsigned long topology_pressure(unsigned long capacity, unsigned long factor, unsigned long capped_mhz)
{
    if (factor <= capped_mhz)
        return 0;
    // capacity x capped / factor without overflowing the product
    unsigned long kept = (capacity / factor) * capped_mhz + (capacity % factor) * capped_mhz / factor;
    return capacity - kept;
}
