// Node queries: names, compatibility scores, match tables, availability,
// paths with options and aliases, phandles, cells and property edits.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include "../../../../drivers/of/of_private.h"

// Exercises the lookups and edits that other tree code builds on: scoring a node against match
// data, resolving paths and aliases, walking nodes and swapping properties. Each test unflattens
// this source into a fresh DtTree, whose constructor also runs the alias scan; of_chosen,
// stdout_node and the alias ids are therefore ready before the first check. The source is
// deliberately odd in places, with a duplicate phandle, an alias to a missing node and several
// "status" spellings, so the checks depend on its exact contents and node order.
static const char *base_dts = R"(/ {
    aliases { serial0 = "/soc/uart@100"; i2c12 = "/soc/i2c@200"; ethernet = "/soc"; 0 = "/soc"; bad = "/nowhere"; };
    chosen { stdout-path = "serial0:115200n8"; };
    soc {
        uart@100 {
            compatible = "Maker,Part-B", "maker,part";
            device_type = "serial";
            child { };
        };
        i2c: i2c@200 { compatible = "maker,i2c"; status = "okay"; };
        off@300 { compatible = "maker,i2c"; status = "disabled"; };
        ok@400 { status = "ok"; };
        empty@500 { status = ""; };
        space@600 { status = "okay "; };
        failed@700 { status = "fail-broken"; };
        same1 { phandle = <0x42>; };
        same2 { phandle = <0x42>; };
    };
};)";

TEST(OfBase, NamesAndCompatibleScores)
{
    DtTree t(base_dts);
    device_node *uart = t.node("/soc/uart@100");
    ASSERT_TRUE(uart);
    EXPECT_TRUE(of_node_name_eq(uart, "uart"));
    EXPECT_FALSE(of_node_name_eq(uart, "uart@100"));
    EXPECT_FALSE(of_node_name_eq(nullptr, "uart"));
    EXPECT_TRUE(of_node_name_prefix(uart, "uart@1"));
    // The comparison ignores case. The score falls by 4 for each step down the node's compatible
    // list, so the first string gives 0x3FFFFFFF and the second 0x3FFFFFFF - 4.
    EXPECT_EQ(of_device_is_compatible(uart, "maker,part-b"), 0x3FFFFFFF);
    EXPECT_EQ(of_device_is_compatible(uart, "maker,part"), 0x3FFFFFFF - 4);
    EXPECT_EQ(of_device_is_compatible(uart, "maker,other"), 0);
    // A matching type adds 2 and a matching name adds 1, too little to outweigh a step in the
    // compatible list. Criteria passed as null are skipped, but a given one that differs makes the
    // whole score 0, even when the compatible string matches.
    EXPECT_EQ(__of_device_is_compatible(uart, "maker,part", "serial", nullptr), 0x3FFFFFFF - 4 + 2);
    EXPECT_EQ(__of_device_is_compatible(uart, nullptr, "serial", "uart"), 3);
    EXPECT_EQ(__of_device_is_compatible(uart, "maker,part", "network", nullptr), 0);

    const of_device_id table[] = {{.compatible = "maker,part"}, {.compatible = "maker,part"},
                                  {.compatible = "maker,part-b"}, {}};
    // The best score wins, not the first hit: entries 0 and 1 match the second compatible string,
    // entry 2 the first. The empty entry ends the table.
    EXPECT_EQ(of_match_node(table, uart), &table[2]);
    const of_device_id ties[] = {{.type = "serial"}, {.type = "serial"}, {}};
    // Equal scores go to the earlier entry.
    EXPECT_EQ(of_match_node(ties, uart), &ties[0]);
    EXPECT_EQ(of_match_node(nullptr, uart), nullptr);
    const of_device_id *m = &table[0];
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, table, &m), uart);
    EXPECT_EQ(m, &table[2]);
    const char *const list[] = {"x,y", "maker,part", nullptr};
    EXPECT_EQ(of_device_compatible_match(uart, list), 0x3FFFFFFF - 4);
}

TEST(OfBase, Availability)
{
    DtTree t(base_dts);
    struct {
        const char *path;
        bool available;
    } cases[] = {{"/soc/i2c@200", true},   {"/soc/ok@400", true},     {"/soc/uart@100", true},
                 {"/soc/off@300", false},  {"/soc/empty@500", false}, {"/soc/space@600", false}};
    for (auto &c : cases) {
        device_node *np = t.node(c.path);
        ASSERT_TRUE(np) << c.path;
        EXPECT_EQ(of_device_is_available(np), c.available) << c.path;
    }
    // A "fail-" prefix with a reason after it counts as failed, not just the bare word.
    EXPECT_TRUE(__of_device_is_fail(t.node("/soc/failed@700")));
    device_node *soc = t.node("/soc");
    int available = 0;
    device_node *child;
    for_each_available_child_of_node(soc, child)
        available++;
    // Four of the nine direct children are ruled out by their status; a node without the property
    // counts as available. The uart's own child is not visited.
    EXPECT_EQ(available, 5); // uart, i2c, ok, same1, same2
}

TEST(OfBase, PathsAliasesAndOptions)
{
    DtTree t(base_dts);
    device_node *uart = t.node("/soc/uart@100");
    const char *opts = "unset";
    EXPECT_EQ(of_find_node_opts_by_path("/soc/uart@100:115200n8", &opts), uart);
    EXPECT_STREQ(opts, "115200n8");
    EXPECT_EQ(of_find_node_opts_by_path("serial0:115200", &opts), uart);
    EXPECT_STREQ(opts, "115200");
    // A path that does not start with a slash begins with an alias, and the rest is resolved below
    // the alias's node. With no colon in the path, opts is reset to null rather than left at the
    // previous "115200".
    EXPECT_EQ(of_find_node_opts_by_path("serial0/child", &opts), t.node("/soc/uart@100/child"));
    EXPECT_EQ(opts, nullptr);
    EXPECT_EQ(of_find_node_by_path("/soc//uart@100"), nullptr);
    // Path components must carry the unit address; the bare name is not enough.
    EXPECT_EQ(of_find_node_by_path("/soc/uart"), nullptr);
    EXPECT_EQ(of_find_node_by_path("nosuchalias"), nullptr);
    EXPECT_EQ(of_find_node_by_path("/"), t.root());

    EXPECT_EQ(of_alias_get_id(uart, "serial"), 0);
    // All trailing digits form the id, so "i2c12" gives stem "i2c" and id 12. An alias with no
    // digits, such as "ethernet", has no id to report.
    EXPECT_EQ(of_alias_get_id(t.node("/soc/i2c@200"), "i2c"), 12);
    EXPECT_EQ(of_alias_get_id(t.node("/soc"), ""), 0);
    EXPECT_EQ(of_alias_get_id(t.node("/soc"), "ethernet"), -ENODEV);
    EXPECT_EQ(of_alias_get_highest_id("i2c"), 12);
    EXPECT_EQ(of_alias_get_highest_id("spi"), -ENODEV);
    // The scan splits "serial0:115200n8" at the colon, resolves the alias and keeps the remainder
    // as the console options.
    EXPECT_EQ(stdout_node, uart);
    EXPECT_STREQ(stdout_options, "115200n8");
    EXPECT_TRUE(uart->fwnode.flags & FWNODE_FLAG_BEST_EFFORT);
    EXPECT_EQ(of_chosen, t.node("/chosen"));
}

TEST(OfBase, PhandlesWalksAndCells)
{
    DtTree t(base_dts);
    // Two nodes carry this phandle, and the first in tree order is returned.
    EXPECT_EQ(of_find_node_by_phandle(0x42), t.node("/soc/same1"));
    EXPECT_EQ(of_find_node_by_phandle(0x42), t.node("/soc/same1")); // from the cache
    EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
    EXPECT_EQ(of_find_node_by_phandle(0x43), nullptr);
    // with no "#address-cells" anywhere, one cell
    EXPECT_EQ(of_n_addr_cells(t.node("/soc/uart@100")), 1);
    EXPECT_EQ(of_n_size_cells(t.node("/soc/uart@100")), 1);
    // depth-first order from the root
    int n = 0;
    for (device_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
        n++;
    // The count includes the root: root, aliases, chosen and soc, then soc's nine children and the
    // uart's child.
    EXPECT_EQ(n, 14);
    EXPECT_EQ(of_find_node_by_type(nullptr, "serial"), t.node("/soc/uart@100"));
    EXPECT_EQ(of_find_node_with_property(nullptr, "stdout-path"), t.node("/chosen"));
    EXPECT_EQ(of_get_child_by_name(t.node("/soc"), "i2c"), t.node("/soc/i2c@200"));
    EXPECT_EQ(of_get_compatible_child(t.node("/soc"), "maker,i2c"), t.node("/soc/i2c@200"));
}

TEST(OfBase, PropertyEdits)
{
    DtTree t(base_dts);
    device_node *np = t.node("/soc/ok@400");
    static char v1[] = "first", v2[] = "second";
    property a = {.name = "x", .length = sizeof(v1), .value = v1};
    property dup = {.name = "x", .length = sizeof(v1), .value = v1};
    property b = {.name = "x", .length = sizeof(v2), .value = v2};
    property stranger = {.name = "y", .length = 0, .value = nullptr};
    EXPECT_EQ(of_add_property(np, &a), 0);
    // The name alone decides that this is a duplicate; dup is a separate record.
    EXPECT_EQ(of_add_property(np, &dup), -EEXIST);
    const char *before = (const char *)of_get_property(np, "x", nullptr);
    EXPECT_EQ(of_update_property(np, &b), 0);
    EXPECT_STREQ((const char *)of_get_property(np, "x", nullptr), "second");
    EXPECT_STREQ(before, "first"); // the old record stays readable
    // The update unlinks the replaced record from the live list and parks it on deadprops, which
    // is why a pointer obtained earlier can still be read.
    EXPECT_EQ(np->deadprops, &a);
    EXPECT_EQ(of_remove_property(np, &stranger), -ENODEV);
    EXPECT_EQ(of_remove_property(np, nullptr), -ENODEV);
    // The record now in the live list is b, so b is the one to remove.
    EXPECT_EQ(of_remove_property(np, &b), 0);
    EXPECT_EQ(of_find_property(np, "x", nullptr), nullptr);
    property unnamed = {};
    EXPECT_EQ(of_update_property(np, &unnamed), -EINVAL);
}
