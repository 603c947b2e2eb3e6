// Typed property reads and their error convention, and the firmware-node
// operations of device-tree nodes.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <host/support.h>

// Checks how reads of one node's properties report success, wrong length and absence, with a
// property for each shape of value. Integers are big-endian in the tree and come back in host
// order through out-parameters, while the return value carries 0, a count or a negative error. The
// last test builds a smaller tree and makes similar reads through the fwnode_operations table
// found in the handle, as a caller would that does not know what kind of node it holds.
static const char *prop_dts = R"(/ {
    n {
        three = <1 2 3>;
        one = <7>;
        five = <1 2 3 4 5>;
        bytes = [01 02 03 04 05 06];
        halves = /bits/ 16 <0x1234 0x5678>;
        wide = /bits/ 64 <0x123456789abcdef0>;
        strs = "ab", "c";
        unterminated = [61 62 00 63];
        empty;
        odd = [01 02 03 04 05];
    };
};)";

TEST(OfProperty, IntegerArrays)
{
    DtTree t(prop_dts);
    device_node *n = t.node("/n");
    ASSERT_TRUE(n);
    u32 out[5] = {};
    // 2 and 4 are the least and most elements accepted, and the return value is the number read.
    // One cell is below the range and five are above it; both give -EOVERFLOW.
    EXPECT_EQ(of_property_read_variable_u32_array(n, "three", out, 2, 4), 3);
    EXPECT_EQ(out[2], 3u);
    EXPECT_EQ(of_property_read_variable_u32_array(n, "one", out, 2, 4), -EOVERFLOW);
    EXPECT_EQ(of_property_read_variable_u32_array(n, "five", out, 2, 4), -EOVERFLOW);
    EXPECT_EQ(of_property_read_variable_u32_array(n, "missing", out, 1, 0), -EINVAL);
    // The fixed-size form returns 0 on success, not the count.
    EXPECT_EQ(of_property_read_u32_array(n, "five", out, 5), 0);
    EXPECT_EQ(out[4], 5u);
    u8 b[6];
    EXPECT_EQ(of_property_read_u8_array(n, "bytes", b, 6), 0);
    EXPECT_EQ(b[5], 6);
    u16 h[2];
    EXPECT_EQ(of_property_read_u16_array(n, "halves", h, 2), 0);
    EXPECT_EQ(h[1], 0x5678);
    u64 w;
    EXPECT_EQ(of_property_read_u64(n, "wide", &w), 0);
    EXPECT_EQ(w, 0x123456789abcdef0ull);
    // The property exists but holds 4 bytes where a u64 needs 8.
    EXPECT_EQ(of_property_read_u64(n, "one", &w), -EOVERFLOW);
    u32 v;
    EXPECT_EQ(of_property_read_u32_index(n, "three", 2, &v), 0);
    EXPECT_EQ(v, 3u);
    // Index 3 would need bytes 12 to 15 of a 12-byte value.
    EXPECT_EQ(of_property_read_u32_index(n, "three", 3, &v), -EOVERFLOW);
    // an empty property has a value of no bytes: too short for a cell
    EXPECT_EQ(of_property_read_u32(n, "empty", &v), -EOVERFLOW);
    EXPECT_EQ(of_property_count_u32_elems(n, "five"), 5);
    EXPECT_EQ(of_property_count_u32_elems(n, "odd"), -EINVAL);
    EXPECT_NE(host_log_take().find("size of odd in node /n is not a multiple of 4"), std::string::npos);

    // a 6-byte value holds one whole cell
    property *pp = of_find_property(n, "bytes", nullptr);
    const __be32 *cur = nullptr;
    int cells = 0;
    // A null cursor starts the walk. After bytes 0 to 3 only two are left, so the next step
    // returns null and ends the loop.
    while ((cur = of_prop_next_u32(pp, cur, &v)))
        cells++;
    EXPECT_EQ(cells, 1);
}

TEST(OfProperty, Strings)
{
    DtTree t(prop_dts);
    device_node *n = t.node("/n");
    EXPECT_EQ(of_property_count_strings(n, "strs"), 2);
    // The result is the index of the match, so 0 would also be a hit; only negative values mean
    // failure.
    EXPECT_EQ(of_property_match_string(n, "strs", "c"), 1);
    EXPECT_EQ(of_property_match_string(n, "strs", "d"), -ENODATA);
    const char *s;
    EXPECT_EQ(of_property_read_string(n, "strs", &s), 0);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(of_property_read_string_index(n, "strs", 1, &s), 0);
    EXPECT_STREQ(s, "c");
    EXPECT_EQ(of_property_read_string_index(n, "strs", 2, &s), -ENODATA);
    // A property without a value gives -ENODATA and a missing one -EINVAL, so callers can tell the
    // two apart.
    EXPECT_EQ(of_property_read_string(n, "empty", &s), -ENODATA);
    EXPECT_EQ(of_property_read_string(n, "missing", &s), -EINVAL);
    // The bytes are "ab", its terminator, then a lone "c" that runs to the end of the value. One
    // unterminated string spoils the count of the whole list.
    EXPECT_EQ(of_property_count_strings(n, "unterminated"), -EILSEQ);
    // "ab" does not match, so the search goes on to the unterminated "c" and reports that instead
    // of -ENODATA.
    EXPECT_EQ(of_property_match_string(n, "unterminated", "zz"), -EILSEQ);
    const char *names[2];
    EXPECT_EQ(of_property_read_string_array(n, "strs", names, 2), 2);
    EXPECT_STREQ(names[1], "c");
    property *pp = of_find_property(n, "strs", nullptr);
    // The inner call starts at null and yields "ab"; the outer one steps past it to "c".
    EXPECT_STREQ(of_prop_next_string(pp, of_prop_next_string(pp, nullptr)), "c");
}

TEST(OfProperty, FirmwareNodeOperations)
{
    DtTree t(R"(/ { p { a { }; b { status = "disabled"; }; c@1 { x = <1 2 3>; s = "one", "two"; }; }; };)");
    fwnode_handle *p = of_fwnode_handle(t.node("/p"));
    ASSERT_TRUE(is_of_node(p));
    const fwnode_operations *ops = p->ops;
    fwnode_handle *c = of_fwnode_handle(t.node("/p/c@1"));
    u32 vals[3];
    // A null buffer asks for the number of elements: 12 bytes in units of 4 make 3.
    EXPECT_EQ(ops->property_read_int_array(c, "x", 4, nullptr, 0), 3);
    // 3 is not the size of an integer type, so the read is refused whatever the length of the
    // property.
    EXPECT_EQ(ops->property_read_int_array(c, "x", 3, vals, 1), -ENXIO);
    EXPECT_EQ(ops->property_read_int_array(c, "x", 4, vals, 3), 0);
    EXPECT_EQ(vals[2], 3u);
    EXPECT_EQ(ops->property_read_int_array(c, "x", 4, vals, 4), -EOVERFLOW);
    EXPECT_EQ(ops->property_read_string_array(c, "s", nullptr, 0), 2);
    EXPECT_STREQ(ops->get_name(c), "c@1");
    // The prefix is what goes before the name when a path is printed; the root has none, so that
    // no path starts with two slashes.
    EXPECT_STREQ(ops->get_name_prefix(c), "/");
    EXPECT_STREQ(ops->get_name_prefix(of_fwnode_handle(t.root())), "");
    EXPECT_EQ(ops->get_parent(c), p);
    // children skip the unavailable one
    fwnode_handle *first = ops->get_next_child_node(p, nullptr);
    EXPECT_EQ(first, of_fwnode_handle(t.node("/p/a")));
    EXPECT_EQ(ops->get_next_child_node(p, first), c);
    // The name is compared without its unit address, so "c" finds c@1.
    EXPECT_EQ(ops->get_named_child_node(p, "c"), c);
    // The lookup by name passes over disabled children as the walk does, though b exists.
    EXPECT_EQ(ops->get_named_child_node(p, "b"), nullptr);
    // a handle of another provider is no device-tree node
    fwnode_operations other_ops = {};
    fwnode_handle other = {.ops = &other_ops};
    EXPECT_FALSE(is_of_node(&other));
    EXPECT_EQ(ops->get_name(&other), nullptr);
    EXPECT_FALSE(ops->property_present(&other, "x"));
}
