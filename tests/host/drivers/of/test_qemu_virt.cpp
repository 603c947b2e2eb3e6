// QEMU's own board tree, dumped by QEMU itself: every node unflattened in
// blob order, and the UART's address and interrupt resolved.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <ovrel/of_address.h>
#include <ovrel/of_irq.h>
#include <host/support.h>
#include <libfdt.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

// Runs QEMU to dump its tree into a temporary file and returns the bytes, or an empty vector on
// failure, in which case the test is skipped. The test then walks the blob with libfdt and the
// unflattened nodes in lockstep, so a lost, extra or misplaced node shows up at once. After that
// it resolves the UART's resources through the live tree.
static std::vector<char> qemu_virt_dtb()
{
    char path[] = "/tmp/of_virt_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    // Only the unique name is needed from here on, as QEMU opens the path itself.
    close(fd);
    std::string cmd = std::string("qemu-system-aarch64 -M virt,gic-version=3,dumpdtb=") + path +
                      " -cpu max -smp 2 -nographic >/dev/null 2>&1";
    std::vector<char> blob;
    if (system(cmd.c_str()) == 0) {
        std::ifstream f(path, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(path);
    return blob;
}

TEST(OfQemuVirt, BoardTree)
{
    std::vector<char> blob = qemu_virt_dtb();
    if (blob.empty())
        GTEST_SKIP() << "qemu-system-aarch64 could not dump its tree";
    DtTree t(blob);
    ASSERT_TRUE(t.root());

    int depth = 0, nodes = 0;
    device_node *np = nullptr;
    // Offset 0 is the root. fdt_next_node() keeps depth up to date, and the walk ends on a
    // negative offset or once depth falls below the root.
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(t.blob(), off, &depth)) {
        np = of_find_all_nodes(np);
        ASSERT_TRUE(np) << "after " << nodes << " nodes, at " << fdt_get_name(t.blob(), off, nullptr);
        EXPECT_STREQ(np->full_name, fdt_get_name(t.blob(), off, nullptr));
        nodes++;
    }
    // The live walk must end together with the blob's, or there would be nodes the blob does not
    // have.
    EXPECT_EQ(of_find_all_nodes(np), nullptr);

    device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
    ASSERT_TRUE(uart);
    EXPECT_EQ(of_find_node_by_path("/pl011@9000000"), uart);
    resource r;
    ASSERT_EQ(of_address_to_resource(uart, 0, &r), 0);
    EXPECT_EQ(r.start, 0x9000000u);
    EXPECT_EQ(resource_size(&r), 0x1000u);
    phandle_args a;
    ASSERT_EQ(of_irq_parse_one(uart, 0, &a), 0);
    EXPECT_TRUE(of_device_is_compatible(a.np, "arm,gic-v3"));
    EXPECT_EQ(a.args_count, 3);
    // A GIC specifier is type, number and flags, so this is interrupt number 1 of its type.
    EXPECT_EQ(a.args[1], 1u);
    // stdout-path names the UART
    EXPECT_EQ(of_find_node_by_path((const char *)of_get_property(of_chosen, "stdout-path", nullptr)), uart);
    // the clocks resolve to the fixed clock
    phandle_args clk;
    ASSERT_EQ(of_parse_phandle_with_args(uart, "clocks", "#clock-cells", 1, &clk), 0);
    EXPECT_TRUE(of_device_is_compatible(clk.np, "fixed-clock"));
    host_log_take();
}
