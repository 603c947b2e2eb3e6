// Interrupt specifiers: plain "interrupts" under a controller, nexus maps
// with masks, "interrupts-extended", loops in the parent chain and
// truncated specifiers.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <ovrel/of_irq.h>
#include <host/support.h>

// Follows an interrupt specifier from a device to the controller that finally receives it,
// checking both that controller and the cells it is handed. Each test builds a DtTree from this
// source and calls of_irq_parse_one, which fills a phandle_args with the controller's node and the
// translated cells. The root's "interrupt-parent" makes the controller at 0x1000 the default for
// nodes that name no other. How many cells one specifier takes depends on the "#interrupt-cells"
// of the parent it is addressed to.
static const char *irq_dts = R"(/ {
    #address-cells = <1>; #size-cells = <1>;
    interrupt-parent = <&gic>;
    gic: intc@1000 { interrupt-controller; #interrupt-cells = <3>; #address-cells = <0>; reg = <0x1000 0x100>; };
    gic2: intc@2000 { interrupt-controller; #interrupt-cells = <1>; #address-cells = <0>; reg = <0x2000 0x100>; };
    dead: intc@3000 { interrupt-controller; #interrupt-cells = <1>; #address-cells = <0>; status = "disabled"; };
    dev@10 { reg = <0x10 0x4>; interrupts = <0 32 4>, <0 33 1>; };
    both@20 { reg = <0x20 0x4>; interrupts = <0 40 4>; interrupts-extended = <&gic2 7>; };
    short@30 { reg = <0x30 0x4>; interrupts = <0 32>; };
    nexus {
        #address-cells = <1>; #size-cells = <0>; #interrupt-cells = <1>;
        interrupt-map-mask = <0x0 0x7>;
        interrupt-map = <0x0 1 &gic 0 50 4>, <0x0 2 &dead 9>, <0x0 2 &gic 0 52 4>;
        slot@8 { reg = <0x8>; interrupts = <1>; };
        slot@10 { reg = <0x10>; interrupts = <1>; };
        slot@18 { reg = <0x18>; interrupts = <2>; };
        slot@20 { reg = <0x20>; interrupts = <3>; };
    };
    strict {
        #address-cells = <1>; #size-cells = <0>; #interrupt-cells = <1>;
        interrupt-map-mask = <0x18 0x7>;
        interrupt-map = <0x8 1 &gic 0 60 4>, <0x10 1 &gic 0 61 4>;
        slot@8 { reg = <0x8>; interrupts = <1>; };
        slot@10 { reg = <0x10>; interrupts = <1>; };
        slot@18 { reg = <0x18>; interrupts = <1>; };
    };
    la: loop-a { interrupt-parent = <&lb>; };
    lb: loop-b { interrupt-parent = <&la>; };
    looped { interrupt-parent = <&la>; interrupts = <1>; };
    ca: cycle-a { #interrupt-cells = <1>; interrupt-parent = <&cb>; };
    cb: cycle-b { #interrupt-cells = <1>; interrupt-parent = <&ca>; };
    cycled { interrupt-parent = <&ca>; interrupts = <1>; };
};)";

// The count is asserted before the loop so that no cell beyond those filled in is compared. A
// failed assertion leaves only this helper; the calling test carries on.
static void expect_spec(const phandle_args &a, device_node *np, std::initializer_list<u32> cells)
{
    EXPECT_EQ(a.np, np);
    ASSERT_EQ(a.args_count, (int)cells.size());
    int i = 0;
    for (u32 c : cells)
        EXPECT_EQ(a.args[i++], c);
}

TEST(OfIrq, PlainAndExtendedSpecifiers)
{
    DtTree t(irq_dts);
    device_node *gic = t.node("/intc@1000");
    phandle_args a;
    ASSERT_EQ(of_irq_parse_one(t.node("/dev@10"), 0, &a), 0);
    expect_spec(a, gic, {0, 32, 4});
    ASSERT_EQ(of_irq_parse_one(t.node("/dev@10"), 1, &a), 0);
    expect_spec(a, gic, {0, 33, 1});
    EXPECT_EQ(of_irq_count(t.node("/dev@10")), 2);
    EXPECT_EQ(of_irq_find_parent(t.node("/dev@10")), gic);
    // When a node has both properties, "interrupts-extended" is used and "interrupts" is ignored:
    // the result is cell 7 at the second controller, not 40 at the first.
    ASSERT_EQ(of_irq_parse_one(t.node("/both@20"), 0, &a), 0);
    expect_spec(a, t.node("/intc@2000"), {7});
    // a truncated specifier reads as too short
    EXPECT_EQ(of_irq_parse_one(t.node("/short@30"), 0, &a), -EOVERFLOW);
    EXPECT_EQ(of_irq_count(t.node("/short@30")), 0);
}

TEST(OfIrq, NexusMaps)
{
    DtTree t(irq_dts);
    device_node *gic = t.node("/intc@1000");
    phandle_args a;
    // the mask drops the unit address: every slot's pin 1 goes through one entry
    for (const char *slot : {"/nexus/slot@8", "/nexus/slot@10"}) {
        // For slot@10 the key is address 0x10 & 0x0 = 0 and pin 1 & 0x7 = 1, which equals the
        // first map entry <0x0 1>.
        ASSERT_EQ(of_irq_parse_one(t.node(slot), 0, &a), 0) << slot;
        expect_spec(a, gic, {0, 50, 4});
    }
    // an entry whose parent is unavailable never matches: the next one does
    ASSERT_EQ(of_irq_parse_one(t.node("/nexus/slot@18"), 0, &a), 0);
    // Entries differ in length, since each ends in as many cells as its parent needs: one for the
    // disabled controller, three for the other. The skipped entry must still be measured correctly
    // to find the next one.
    expect_spec(a, gic, {0, 52, 4});
    EXPECT_EQ(of_irq_parse_one(t.node("/nexus/slot@20"), 0, &a), -EINVAL);
    // keeping device bits of the address: each slot needs its own entry
    ASSERT_EQ(of_irq_parse_one(t.node("/strict/slot@8"), 0, &a), 0);
    // Here the mask is 0x18, so 0x8 and 0x10 stay distinct keys. Slot 0x18 also keeps its full
    // address and finds no entry.
    expect_spec(a, gic, {0, 60, 4});
    ASSERT_EQ(of_irq_parse_one(t.node("/strict/slot@10"), 0, &a), 0);
    expect_spec(a, gic, {0, 61, 4});
    EXPECT_EQ(of_irq_parse_one(t.node("/strict/slot@18"), 0, &a), -EINVAL);
}

TEST(OfIrq, LoopsInTheParentChainEnd)
{
    DtTree t(irq_dts);
    phandle_args a;
    // Drops messages logged earlier, so that the search at the end sees only what this test
    // caused.
    host_log_take();
    // Neither loop node has "#interrupt-cells", so the search for a parent passes from one to the
    // other and has to give up by itself.
    EXPECT_EQ(of_irq_find_parent(t.node("/looped")), nullptr);
    EXPECT_EQ(of_irq_parse_one(t.node("/looped"), 0, &a), -EINVAL);
    // These two nodes do have "#interrupt-cells", so a parent is found. The loop then appears
    // while the specifier is passed upwards, because neither node is a controller or has a map.
    EXPECT_EQ(of_irq_parse_one(t.node("/cycled"), 0, &a), -EINVAL);
    EXPECT_NE(host_log_take().find("interrupt-parent chain loops"), std::string::npos);
}
