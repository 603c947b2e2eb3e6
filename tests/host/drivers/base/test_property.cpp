// The firmware-node property interface over a device-tree node, with a
// secondary node of another provider filling in what the primary lacks.
#include <gtest/gtest.h>
#include "../of/of_fixture.h"
#include <ovrel/property.h>
#include <ovrel/device.h>

// A minimal second provider: one u32 array property "extra" and one string
// list "names", and a name.
static const u32 extra_vals[] = {7, 8, 9};
static bool sw_present(const fwnode_handle *, const char *name)
{
    return !strcmp(name, "extra") || !strcmp(name, "names");
}
static int sw_read_int(const fwnode_handle *, const char *name, unsigned int size, void *val, size_t nval)
{
    if (strcmp(name, "extra"))
        return -EINVAL;
    if (size != 4)
        return -ENXIO;
    if (!val)
        return 3;
    if (nval > 3)
        return -EOVERFLOW;
    memcpy(val, extra_vals, nval * 4);
    return 0;
}
static int sw_read_str(const fwnode_handle *, const char *name, const char **val, size_t nval)
{
    static const char *names[] = {"alpha", "beta"};
    if (strcmp(name, "names"))
        return -EINVAL;
    if (!val)
        return 2;
    size_t n = nval < 2 ? nval : 2;
    for (size_t i = 0; i < n; i++)
        val[i] = names[i];
    return (int)n;
}
static const fwnode_operations sw_ops = {
    .property_present = sw_present,
    .property_read_int_array = sw_read_int,
    .property_read_string_array = sw_read_str,
};

TEST(FwnodeProperty, PrimaryThenSecondary)
{
    DtTree t(R"(/ { dev { extra = <1 2>; own = <5>; names = "x"; irq-less; a { }; b { status = "disabled"; }; c { }; }; };)");
    fwnode_handle sw;
    fwnode_init(&sw, &sw_ops);
    fwnode_handle *fw = of_fwnode_handle(t.node("/dev"));
    fw->secondary = &sw;

    // both know "extra": the primary wins; only the secondary knows nothing else here
    u32 v[3] = {};
    EXPECT_EQ(fwnode_property_read_u32_array(fw, "extra", nullptr, 0), 2);
    EXPECT_EQ(fwnode_property_read_u32_array(fw, "extra", v, 2), 0);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(fwnode_property_read_u32_array(fw, "extra", v, 3), -EOVERFLOW);
    EXPECT_TRUE(fwnode_property_present(fw, "own"));
    // a property only the secondary has is read through the primary
    fw->secondary = &sw;
    EXPECT_TRUE(fwnode_property_present(fw, "names"));
    u32 own;
    EXPECT_EQ(fwnode_property_read_u32(fw, "own", &own), 0);
    EXPECT_EQ(own, 5u);
    EXPECT_EQ(fwnode_property_read_u32(fw, "missing", &own), -EINVAL);
    EXPECT_EQ(fwnode_property_read_u16_array(&sw, "extra", nullptr, 0), -ENXIO);
    EXPECT_EQ(fwnode_property_match_string(fw, "names", "x"), 0);
    EXPECT_EQ(fwnode_property_match_string(fw, "names", "y"), -ENODATA);
    EXPECT_EQ(fwnode_property_match_string(&sw, "names", "beta"), 1);
    // no node at all
    EXPECT_EQ(fwnode_property_read_u32(nullptr, "own", &own), -EINVAL);
    EXPECT_FALSE(fwnode_property_present(nullptr, "own"));
    EXPECT_EQ(fwnode_irq_get(&sw, 0), -ENXIO);
    EXPECT_EQ(fwnode_property_get_reference_args(nullptr, "x", nullptr, 0, 0, nullptr), -ENOENT);

    // children: the available ones of the device-tree node
    int count = 0;
    for (fwnode_handle *c = fwnode_get_next_available_child_node(fw, nullptr); c;
         c = fwnode_get_next_available_child_node(fw, c))
        count++;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fwnode_get_named_child_node(fw, "c"), of_fwnode_handle(t.node("/dev/c")));
    EXPECT_EQ(fwnode_get_nth_parent(fwnode_get_named_child_node(fw, "a"), 1), fw);
    EXPECT_EQ(fwnode_count_parents(fw), 1u);
    EXPECT_TRUE(fwnode_is_ancestor_of(of_fwnode_handle(t.root()), fwnode_get_named_child_node(fw, "a")));
    EXPECT_FALSE(fwnode_is_ancestor_of(nullptr, fw));
    fw->secondary = nullptr;
}

TEST(FwnodeProperty, PhyModes)
{
    DtTree t(R"(/ { a { phy-mode = "RGMII-ID"; }; b { phy-connection-type = "sgmii"; }; c { phy-mode = "odd"; }; d { }; };)");
    EXPECT_EQ(fwnode_get_phy_mode(of_fwnode_handle(t.node("/a"))), 10);
    EXPECT_EQ(fwnode_get_phy_mode(of_fwnode_handle(t.node("/b"))), 4);
    EXPECT_EQ(fwnode_get_phy_mode(of_fwnode_handle(t.node("/c"))), -ENODEV);
    EXPECT_EQ(fwnode_get_phy_mode(of_fwnode_handle(t.node("/d"))), -EINVAL);
}
