// Address translation through "ranges" over buses with different cell
// counts, empty and missing ranges, flag cells, range parsing and DMA ranges.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <ovrel/of_address.h>
#include <host/support.h>
#include <ovrel/slab.h>

// Checks how a "reg" address turns into a CPU address, or a bus window into a DMA map, as the tree
// code climbs through the parents' "ranges" and "dma-ranges". The tests share the source below,
// and each builds its own DtTree from it. The constructor installs that tree as the global
// of_root, which t.node() searches, so only one tree can be live at a time and its nodes must not
// be used after it goes.
static const char *addr_dts = R"(/ {
    #address-cells = <2>; #size-cells = <2>;
    bus@40000000 {
        compatible = "simple-bus";
        #address-cells = <1>; #size-cells = <1>;
        ranges = <0x0 0x0 0x40000000 0x10000>;
        dev@1000 { reg = <0x1000 0x100>, <0x2000 0x10>; reg-names = "regs", "extra"; };
        far@10000 { reg = <0x10000 0x10>; };
    };
    flat { #address-cells = <1>; #size-cells = <1>; ranges; d@5000 { reg = <0x5000 0x10>; }; };
    closed { #address-cells = <1>; #size-cells = <1>; d@5000 { reg = <0x5000 0x10>; }; };
    flags {
        #address-cells = <3>; #size-cells = <1>;
        ranges = <0x200 0x0 0x100 0x0 0x80000000 0x1000>, <0x200 0x0 0x1100 0x0 0x80001000 0x1000>,
                 <0x2 0x0 0x0 0x0 0x90000000 0x1000>;
        d { reg = <0x200 0x0 0x180 0x10>; };
    };
    broken { #address-cells = <5>; #size-cells = <1>; ranges; d { reg = <0 0 0 0 1 2>; }; };
    dma {
        #address-cells = <1>; #size-cells = <1>;
        ranges;
        dma-ranges = <0x0 0x0 0x80000000 0x80000000>;
        dma-coherent;
        d@0 { reg = <0x0 0x10>; };
    };
};)";

TEST(OfAddress, TranslateThroughRanges)
{
    DtTree t(addr_dts);
    resource r;
    ASSERT_EQ(of_address_to_resource(t.node("/bus@40000000/dev@1000"), 0, &r), 0);
    EXPECT_EQ(r.start, 0x40001000u);
    // The bus maps child 0x0 to 0x40000000 for 0x10000 bytes, so 0x1000 lands on 0x40001000. The
    // end is inclusive: 0x40001000 + 0x100 - 1. The window's last child address is 0xffff, which
    // leaves far@10000 just past it.
    EXPECT_EQ(r.end, 0x400010ffu);
    EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_MEM);
    EXPECT_STREQ(r.name, "regs");
    ASSERT_EQ(of_address_to_resource(t.node("/bus@40000000/dev@1000"), 1, &r), 0);
    EXPECT_EQ(r.start, 0x40002000u);
    EXPECT_EQ(of_address_to_resource(t.node("/bus@40000000/dev@1000"), 2, &r), -EINVAL);
    // outside the bus window: no CPU address
    EXPECT_EQ(of_address_to_resource(t.node("/bus@40000000/far@10000"), 0, &r), -EINVAL);
    // empty ranges: 1:1; no ranges: untranslatable
    ASSERT_EQ(of_address_to_resource(t.node("/flat/d@5000"), 0, &r), 0);
    EXPECT_EQ(r.start, 0x5000u);
    EXPECT_EQ(of_address_to_resource(t.node("/closed/d@5000"), 0, &r), -EINVAL);
    // three address cells: the first is flags and must match the range's
    ASSERT_EQ(of_address_to_resource(t.node("/flags/d"), 0, &r), 0);
    // The matching entry starts at bus address 0x100, so 0x180 lies 0x80 into it: 0x80000000 +
    // 0x80.
    EXPECT_EQ(r.start, 0x80000080u);
    EXPECT_EQ(r.flags, 0x200u);
    // bad cell counts are refused
    EXPECT_EQ(of_address_to_resource(t.node("/broken/d"), 0, &r), -EINVAL);
    EXPECT_EQ(of_translate_address(t.node("/broken/d"), (const __be32 *)of_get_property(t.node("/broken/d"), "reg", nullptr)),
              OF_BAD_ADDR);
    host_log_take();
}

TEST(OfAddress, RangeParserMergesContiguousEntries)
{
    DtTree t(addr_dts);
    of_pci_range_parser parser;
    of_pci_range range;
    ASSERT_EQ(of_pci_range_parser_init(&parser, t.node("/flags")), 0);
    ASSERT_TRUE(of_pci_range_parser_one(&parser, &range));
    EXPECT_EQ(range.bus_addr, 0x100u);
    EXPECT_EQ(range.cpu_addr, 0x80000000u);
    // The first two entries share flags 0x200 and continue each other on both sides: 0x100 +
    // 0x1000 = 0x1100 and 0x80000000 + 0x1000 = 0x80001000. They come back as one range of 0x2000
    // bytes, while the third keeps apart through its different flags.
    EXPECT_EQ(range.size, 0x2000u);
    ASSERT_TRUE(of_pci_range_parser_one(&parser, &range));
    EXPECT_EQ(range.flags, 2u);
    EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);
    EXPECT_EQ(of_pci_range_parser_init(&parser, t.node("/closed")), -ENOENT);
}

TEST(OfAddress, DmaRangesAndCoherence)
{
    DtTree t(addr_dts);
    const bus_dma_region *map = nullptr;
    ASSERT_EQ(of_dma_get_range(t.node("/dma"), &map), 0);
    EXPECT_EQ(map[0].cpu_start, 0x80000000u);
    EXPECT_EQ(map[0].dma_start, 0u);
    EXPECT_EQ(map[0].size, 0x80000000u);
    // An entry of size zero ends the map, and the caller frees the array.
    EXPECT_EQ(map[1].size, 0u);
    kfree((void *)map);
    EXPECT_EQ(of_dma_get_range(t.node("/flat"), &map), -ENODEV);
    // The device has no "dma-coherent" of its own; the answer comes from its parent bus.
    EXPECT_TRUE(of_dma_is_coherent(t.node("/dma/d@0")));
    EXPECT_FALSE(of_dma_is_coherent(t.node("/flat/d@5000")));
    // Without a node the search covers the whole tree, and the window of /dma ends at 0x80000000 +
    // 0x80000000 - 1.
    EXPECT_EQ(of_dma_get_max_cpu_address(nullptr), 0xffffffffull);
}
