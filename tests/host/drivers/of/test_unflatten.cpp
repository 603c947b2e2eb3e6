// Unflattening: records in blob order, generated names, phandle precedence,
// exact measuring, and the depth limit.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include "../../../../drivers/of/of_private.h"
#include <host/support.h>
#include <ovrel/slab.h>
#include <libfdt.h>

// Compares unflattened trees with the sources they were compiled from. Names, order and depth are
// checked through DtTree, while the size and the detached tree need direct calls to
// unflatten_dt_nodes() and of_fdt_unflatten_tree(). The direct calls leave the blob and the memory
// for the nodes with the test, which must keep both alive while it looks at the tree.
TEST(OfUnflatten, NamesPhandlesAndOrder)
{
    DtTree t(R"(/ {
        #address-cells = <1>; #size-cells = <1>;
        cpus { };
        uart@1000 { reg = <0x1000 0x100>; phandle = <5>; ovrel,phandle = <7>; };
        b@2000 { reg = <0x2000 0x10>; ovrel,phandle = <9>; phandle = <8>; };
        c { ibm,phandle = <11>; phandle = <10>; };
        named@3 { name = "given"; };
    };)");
    device_node *root = t.root();
    ASSERT_TRUE(root);
    EXPECT_STREQ(root->full_name, "");
    int len = -1;
    const char *name = (const char *)of_get_property(root, "name", &len);
    ASSERT_TRUE(name);
    // The root's name is empty, so the one byte is the terminator.
    EXPECT_EQ(len, 1);
    EXPECT_STREQ(name, "");

    const char *order[] = {"cpus", "uart@1000", "b@2000", "c", "named@3"};
    device_node *child = nullptr;
    for (const char *want : order) {
        // Null asks for the first child; after that each child is the cursor for the next one.
        child = of_get_next_child(root, child);
        ASSERT_TRUE(child);
        EXPECT_STREQ(child->full_name, want);
        EXPECT_EQ(child->parent, root);
    }
    EXPECT_EQ(of_get_next_child(root, child), nullptr);

    device_node *uart = t.node("/uart@1000");
    ASSERT_TRUE(uart);
    EXPECT_STREQ(uart->name, "uart");
    name = (const char *)of_get_property(uart, "name", &len);
    // The generated name stops before the "@": "uart" and its terminator make 5 bytes.
    EXPECT_EQ(len, 5);
    // generated "name" comes last
    property *pp = uart->properties;
    while (pp->next)
        pp = pp->next;
    EXPECT_STREQ(pp->name, "name");
    EXPECT_STREQ(t.node("/cpus")->name, "cpus");
    EXPECT_STREQ(t.node("/named@3")->name, "given");

    // the first of "phandle"/"ovrel,phandle" read wins, "ibm,phandle" always does
    EXPECT_EQ(uart->phandle, 5u);
    EXPECT_EQ(t.node("/b@2000")->phandle, 9u);
    EXPECT_EQ(t.node("/c")->phandle, 11u);
    // The lookup goes by the value that won, 11, and not by the 10 in the plain phandle property.
    EXPECT_EQ(of_find_node_by_phandle(11), t.node("/c"));

    // values point into the blob
    const void *reg = of_get_property(uart, "reg", nullptr);
    int off = fdt_path_offset(t.blob(), "/uart@1000");
    // The pointers are compared, not the bytes: property values are not copied, so the blob must
    // outlive the tree.
    EXPECT_EQ(reg, fdt_getprop(t.blob(), off, "reg", nullptr));
}

TEST(OfUnflatten, MeasuredSizeIsUsedSize)
{
    auto blob = dtc_compile(R"(/ { a { d; b { c { x = "y"; }; }; }; e@1 { }; };)");
    ASSERT_FALSE(blob.empty());
    // Without memory the call only measures; the second call, with memory, must return the same
    // size.
    int size = unflatten_dt_nodes(blob.data(), nullptr, nullptr, nullptr);
    ASSERT_GT(size, 0);
    // u64 elements keep the memory aligned to 8 bytes. The size is rounded up and one word is
    // added: 100 bytes would give 13 + 1 words.
    std::vector<u64> mem((size + 7) / 8 + 1);
    device_node *first = nullptr;
    EXPECT_EQ(unflatten_dt_nodes(blob.data(), mem.data(), nullptr, &first), size);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->child->full_name, "a");
    EXPECT_STREQ(first->child->sibling->full_name, "e@1");
    host_log_take();
}

TEST(OfUnflatten, BadBlobAndDetachedTrees)
{
    // Bytes of 0x55 do not hold the magic number a blob starts with, so the header check fails
    // before any node is read.
    std::vector<char> junk(64, 0x55);
    device_node *np = nullptr;
    EXPECT_EQ(of_fdt_unflatten_tree((const unsigned long *)junk.data(), nullptr, &np), nullptr);
    EXPECT_EQ(np, nullptr);
    EXPECT_NE(host_log_take().find("Invalid device tree blob header"), std::string::npos);

    auto blob = dtc_compile("/ { n { phandle = <3>; }; };");
    void *mem = of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &np);
    ASSERT_TRUE(mem && np);
    EXPECT_TRUE(of_node_check_flag(np, OF_DETACHED));
    // The nodes live in the one block returned above, so this frees the whole tree and np must not
    // be used afterwards.
    kfree(mem);
}

TEST(OfUnflatten, DeepTreeLosesItsDeepestNodes)
{
    std::string dts = "/ {";
    // n0 sits at depth 1 and n65 at depth 66. The last node kept, at depth 62, is n61, so n62 to
    // n65 are lost.
    for (int i = 0; i < 66; i++)
        dts += " n" + std::to_string(i) + " {";
    for (int i = 0; i < 66; i++)
        dts += " };";
    dts += " };";
    DtTree t(dts);
    ASSERT_TRUE(t.root());
    int depth = 0;
    // Each level has a single child, so following the first child reaches the deepest node.
    for (device_node *np = t.root(); np->child; np = np->child)
        depth++;
    EXPECT_EQ(depth, 62); // the root is depth 0; nodes at depth 63 and below are dropped
    EXPECT_NE(host_log_take().find("nested too deeply"), std::string::npos);
}
