// Phandle lists with cell counts from the targets, empty entries, malformed
// lists, nexus maps with masks and pass-through bits, and id maps.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <host/support.h>

// Each test builds its own DtTree from this one source, looks nodes up by path, and checks the
// return code together with the phandle_args or id that came back. The consumer node carries the
// phandle lists, the connector the nexus map, and pcie and badmap the id maps. A label such as &a
// becomes one phandle cell, so clocks is the three cells a, 1, b. Malformed lists also log a
// message, which is taken right after the call so that each check sees its own text.
static const char *ph_dts = R"(/ {
    a: clk-a { #clock-cells = <1>; };
    b: clk-b { #clock-cells = <0>; };
    nocells: clk-c { };
    consumer {
        clocks = <&a 1 &b>;
        holes = <&b 0 &b>;
        short = <&a>;
        nocount = <&nocells>;
        fixed = <&nocells 5 6>;
    };
    ctl: controller { #gpio-cells = <2>; };
    nexus: connector {
        #gpio-cells = <2>;
        gpio-map = <0 0 &ctl 10 0>, <1 0 &ctl 11 0>;
        gpio-map-mask = <0xf 0x0>;
        gpio-map-pass-thru = <0x0 0x1>;
    };
    user { gpios = <&nexus 0x10 1>, <&nexus 1 0>, <&nexus 2 0>; };
    msi: msi-ctl { };
    pcie { msi-map = <0x0 &msi 0x0 0x10000>; msi-map-mask = <0xff08>; };
    badmap { msi-map = <0x1 &msi 0x0 0x10000>; msi-map-mask = <0xff08>; };
};)";

TEST(OfPhandle, ArgumentLists)
{
    DtTree t(ph_dts);
    device_node *c = t.node("/consumer");
    phandle_args args;
    ASSERT_EQ(of_parse_phandle_with_args(c, "clocks", "#clock-cells", 0, &args), 0);
    EXPECT_EQ(args.np, t.node("/clk-a"));
    EXPECT_EQ(args.args_count, 1);
    EXPECT_EQ(args.args[0], 1u);
    ASSERT_EQ(of_parse_phandle_with_args(c, "clocks", "#clock-cells", 1, &args), 0);
    EXPECT_EQ(args.np, t.node("/clk-b"));
    EXPECT_EQ(args.args_count, 0);
    // Index 2 is one past the two entries, which gives -ENOENT as at the end of a list; a negative
    // index is a bad argument instead.
    EXPECT_EQ(of_parse_phandle_with_args(c, "clocks", "#clock-cells", 2, &args), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args(c, "clocks", "#clock-cells", -1, &args), -EINVAL);
    EXPECT_EQ(of_count_phandle_with_args(c, "clocks", "#clock-cells"), 2);
    // Without a count property name every cell is an entry of its own, so the same list counts 3
    // rather than 2.
    EXPECT_EQ(of_count_phandle_with_args(c, "clocks", nullptr), 3);

    // an empty entry in the middle: that index is -ENOENT, later ones resolve
    EXPECT_EQ(of_parse_phandle_with_args(c, "holes", "#clock-cells", 1, &args), -ENOENT);
    // The cells are b, 0, b: the zero takes one cell and has no arguments, so index 2 is the
    // second &b.
    EXPECT_EQ(of_parse_phandle_with_args(c, "holes", "#clock-cells", 2, &args), 0);
    EXPECT_EQ(args.np, t.node("/clk-b"));

    // truncated entry and missing count: -EINVAL with the messages
    host_log_take();
    EXPECT_EQ(of_parse_phandle_with_args(c, "short", "#clock-cells", 0, &args), -EINVAL);
    EXPECT_NE(host_log_take().find("/consumer: #clock-cells = 1 found 0"), std::string::npos);
    // The caller gives the count here, so the provider's #clock-cells of 1 plays no part and the
    // message asks for 2.
    EXPECT_EQ(of_parse_phandle_with_fixed_args(c, "short", 2, 0, &args), -EINVAL);
    EXPECT_NE(host_log_take().find("/consumer: phandle clk-a needs 2, found 0"), std::string::npos);
    EXPECT_EQ(of_parse_phandle_with_args(c, "nocount", "#clock-cells", 0, &args), -EINVAL);
    EXPECT_NE(host_log_take().find("/consumer: could not get #clock-cells for /clk-c"), std::string::npos);
    // a fixed count of 0 is the fall-back when the provider lacks the count
    EXPECT_EQ(__of_parse_phandle_with_args(c, "nocount", "#clock-cells", 0, 0, &args), 0);
    EXPECT_EQ(args.args_count, 0);
    // clk-c declares no count, but with two cells per entry the list splits into the phandle and
    // the arguments 5 and 6.
    EXPECT_EQ(of_parse_phandle_with_fixed_args(c, "fixed", 2, 0, &args), 0);
    EXPECT_EQ(args.args[1], 6u);
    EXPECT_EQ(of_parse_phandle(c, "clocks", 0), t.node("/clk-a"));
}

TEST(OfPhandle, NexusMaps)
{
    DtTree t(ph_dts);
    device_node *user = t.node("/user");
    phandle_args args;
    // 0x10 masked by 0xf matches the first entry; the flag cell passes through
    ASSERT_EQ(of_parse_phandle_with_args_map(user, "gpios", "gpio", 0, &args), 0);
    EXPECT_EQ(args.np, t.node("/controller"));
    EXPECT_EQ(args.args_count, 2);
    // The 10 comes from the map entry. The mask's second cell is 0, so the flag is ignored when
    // matching, and the pass-through cell 0x1 then keeps the user's 1 over the map's 0.
    EXPECT_EQ(args.args[0], 10u);
    EXPECT_EQ(args.args[1], 1u);
    ASSERT_EQ(of_parse_phandle_with_args_map(user, "gpios", "gpio", 1, &args), 0);
    EXPECT_EQ(args.args[0], 11u);
    // 2 masked by 0xf is still 2, and the map has entries only for 0 and 1.
    EXPECT_EQ(of_parse_phandle_with_args_map(user, "gpios", "gpio", 2, &args), -ENOENT);
}

TEST(OfPhandle, IdMaps)
{
    DtTree t(ph_dts);
    u32 out = 0;
    device_node *target = nullptr;
    // 0x1234 & 0xff08 is 0x1200, which lies in the range of 0x10000 ids from 0; the output base is
    // 0 too, so the result is 0x1200.
    EXPECT_EQ(of_map_id(t.node("/pcie"), 0x1234, "msi-map", "msi-map-mask", &target, &out), 0);
    EXPECT_EQ(out, 0x1200u);
    EXPECT_EQ(target, t.node("/msi-ctl"));
    // The entry's base 0x1 has a bit outside the mask 0xff08, so no masked id could ever equal it,
    // and the map is refused.
    EXPECT_EQ(of_map_id(t.node("/badmap"), 0x1234, "msi-map", "msi-map-mask", nullptr, &out), -EFAULT);
    // The user node has no msi-map: the id then passes through unchanged, unless the caller also
    // wants a target, which cannot be given.
    EXPECT_EQ(of_map_id(t.node("/user"), 7, "msi-map", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(of_map_id(t.node("/user"), 7, "msi-map", nullptr, &target, &out), -ENODEV);
    host_log_take();
}
