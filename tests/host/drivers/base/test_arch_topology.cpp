// CPU capacity arithmetic: capacities scale with the raw value and the
// clock, relative to the largest product; thermal pressure is the capacity
// lost to a cap, without overflowing the product, and none when the cap is
// at or above the CPU's own frequency.
#include <ovrel/arch_topology_calc.h>
#include <gtest/gtest.h>

TEST(ArchTopology, ScaledCapacity)
{
    struct {
        unsigned long raw, factor, scale, want;
    } cases[] = {
        // equal clocks: the raw values themselves
        {1024, 1, 1024, 1024},
        {512, 1, 1024, 512},
        // 2 GHz and 1 GHz: the slower one loses twice
        {1024, 2000, 1024 * 2000, 1024},
        {512, 1000, 1024 * 2000, 256},
        // a scale of 0 counts as 1
        {1, 1, 0, 1024},
    };
    for (auto &c : cases)
        EXPECT_EQ(topology_scaled_capacity(c.raw, c.factor, c.scale), c.want) << c.raw << " " << c.factor;
}

TEST(ArchTopology, ThermalPressure)
{
    // 1024 at a maximum of 2000 MHz capped at 1200 MHz keeps 614
    EXPECT_EQ(topology_pressure(1024, 2000, 1200), 410u);
    EXPECT_EQ(topology_pressure(1024, 2000, 2000), 0u);
    EXPECT_EQ(topology_pressure(1024, 2000, 2500), 0u);
    EXPECT_EQ(topology_pressure(1024, 2000, 0), 1024u);
    // large values: no overflow in the product
    unsigned long big = ~0UL / 1000;
    EXPECT_EQ(topology_pressure(big, 4, 2), big - big / 2);
}
