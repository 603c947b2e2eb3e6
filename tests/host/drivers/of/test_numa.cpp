// NUMA placement from device trees that dtc compiles: the node of a device
// found through its ancestors, memory ranges per node and the distance map,
// with the set-up's recording functions replaced by a log.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>
#include "of_fixture.h"
#include <ovrel/topology.h>
#include <ovrel/device.h>

#include <asm/smp.h>

// the CPU-node walk of the tree core links against the boot CPU map
u64 __cpu_logical_map[NR_CPUS];
nodemask_t numa_nodes_parsed;
static std::vector<std::string> numa_log;
static int memblk_result;

int numa_add_memblk(int nid, u64 start, u64 end)
{
    auto hex = [](u64 v) {
        std::string out;
        do {
            out.insert(out.begin(), "0123456789abcdef"[v & 15]);
            v >>= 4;
        } while (v);
        return out;
    };
    numa_log.push_back("mem " + std::to_string(nid) + " " + hex(start) + "-" + hex(end));
    return memblk_result;
}

void numa_set_distance(int from, int to, int distance)
{
    numa_log.push_back("dist " + std::to_string(from) + " " + std::to_string(to) + " " +
                       std::to_string(distance));
}

class OfNuma : public ::testing::Test {
protected:
    void SetUp() override
    {
        numa_nodes_parsed.bits = 0;
        numa_log.clear();
        memblk_result = 0;
        saved_possible = node_possible_map;
        node_possible_map.bits = 0x3;
    }
    void TearDown() override { node_possible_map = saved_possible; }
    nodemask_t saved_possible;
};

static std::string numa_dts(const std::string &matrix, const std::string &mem1_node = "<1>")
{
    return R"(/ {
    #address-cells = <2>; #size-cells = <2>;
    cpus { #address-cells = <1>; #size-cells = <0>;
        cpu@0 { device_type = "cpu"; reg = <0>; numa-node-id = <0>; };
        cpu@1 { device_type = "cpu"; reg = <1>; numa-node-id = <1>; };
        cpu@2 { device_type = "cpu"; reg = <2>; numa-node-id = <20>; };
    };
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; numa-node-id = <0>; };
    memory@60000000 { device_type = "memory";
        reg = <0 0x60000000 0 0x10000000>, <0 0x80000000 0 0x10000000>; numa-node-id = )" +
           mem1_node + R"(; };
    memory@90000000 { device_type = "memory"; reg = <0 0x90000000 0 0x1000>; };
    distance-map { compatible = "numa-distance-map-v1"; distance-matrix = )" + matrix + R"(; };
    bus1 { numa-node-id = <1>; #address-cells = <1>; #size-cells = <1>;
        dev@0 { reg = <0 4>; sub { }; };
        own@1 { reg = <1 4>; numa-node-id = <0>; };
    };
    bus20 { numa-node-id = <20>; dev { }; };
    bus2 { numa-node-id = <2>; dev { }; };
    bad { numa-node-id = [01]; dev { }; };
    plain { };
};)";
}

TEST_F(OfNuma, NodeOfDeviceFromItselfOrAncestors)
{
    DtTree t(numa_dts("<0 0 10 0 1 20 1 1 10>"));
    struct {
        const char *path;
        int nid;
    } cases[] = {
        {"/bus1/dev@0", 1},    // inherited from the bus
        {"/bus1/dev@0/sub", 1},
        {"/bus1/own@1", 0},    // its own wins
        {"/bus20/dev", -1},    // beyond the node numbers
        {"/bus2/dev", -1},     // not a possible node
        {"/bad/dev", -1},      // malformed property
        {"/plain", -1},        // reaching the root without one
    };
    for (auto &c : cases) {
        device_node *np = t.node(c.path);
        ASSERT_TRUE(np) << c.path;
        EXPECT_EQ(of_node_to_nid(np), c.nid) << c.path;
    }
}

TEST_F(OfNuma, BootParsingOfCpusMemoryAndDistances)
{
    DtTree t(numa_dts("<0 0 10 0 1 20 1 1 10>"));
    EXPECT_EQ(of_numa_init(), 0);
    // CPU node ids mark the nodes (20 is refused); memory without an id is
    // left alone; every range of a node is added; the pair given once is
    // set both ways
    std::vector<std::string> want = {
        "mem 0 40000000-60000000", "mem 1 60000000-70000000", "mem 1 80000000-90000000",
        "dist 0 0 10",             "dist 0 1 20",             "dist 1 0 20",
        "dist 1 1 10",
    };
    EXPECT_EQ(numa_log, want);
    EXPECT_EQ(numa_nodes_parsed.bits, 0x3u);
}

TEST_F(OfNuma, BadMatricesAndMemoryNodesAreRefused)
{
    struct {
        std::string matrix, mem1;
        int ret;
    } cases[] = {
        {"<0 0 20>", "<1>", -EINVAL},          // a local distance other than 10
        {"<0 1 10>", "<1>", -EINVAL},          // a remote one not above 10
        {"<0 40 20>", "<1>", -EINVAL},         // a node past the masks
        {"<0 0 10 1>", "<1>", 0},              // a partial triple is ignored
        {"<0 0 10>", "<16>", -EINVAL},         // memory on node 16
        {"[]", "<1>", -EINVAL},                // an empty matrix
    };
    for (auto &c : cases) {
        SetUp();
        DtTree t(numa_dts(c.matrix, c.mem1));
        EXPECT_EQ(of_numa_init(), c.ret) << c.matrix << " " << c.mem1;
    }
    // a failing memory range stops the parse with its error
    SetUp();
    memblk_result = -ENOMEM;
    DtTree t(numa_dts("<0 0 10>"));
    EXPECT_EQ(of_numa_init(), -ENOMEM);
    EXPECT_EQ(numa_log.size(), 1u);
}

// QEMU's own tree of a two-node machine, dumped by QEMU: its memory nodes
// and its distance map as the boot would read them.
TEST_F(OfNuma, QemuTwoNodeTree)
{
    char path[] = "/tmp/of_numa_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string("qemu-system-aarch64 -M virt,gic-version=3,dumpdtb=") + path +
                      " -cpu max -smp 4 -m 2G -object memory-backend-ram,id=m0,size=1G"
                      " -object memory-backend-ram,id=m1,size=1G"
                      " -numa node,nodeid=0,cpus=0-1,memdev=m0 -numa node,nodeid=1,cpus=2-3,memdev=m1"
                      " -numa dist,src=0,dst=1,val=25 -nographic >/dev/null 2>&1";
    std::vector<char> blob;
    if (system(cmd.c_str()) == 0) {
        std::ifstream f(path, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(path);
    if (blob.empty())
        GTEST_SKIP() << "qemu-system-aarch64 could not dump its tree";

    DtTree t(blob);
    EXPECT_EQ(of_numa_init(), 0);
    std::vector<std::string> mem(numa_log.begin(), numa_log.begin() + 2);
    // in the blob's order of the memory nodes
    std::vector<std::string> want{"mem 0 40000000-80000000", "mem 1 80000000-c0000000"};
    EXPECT_TRUE(std::is_permutation(mem.begin(), mem.end(), want.begin(), want.end()));
    std::vector<std::string> dist(numa_log.begin() + 2, numa_log.end());
    EXPECT_EQ(dist, (std::vector<std::string>{"dist 0 0 10", "dist 0 1 25", "dist 1 0 25",
                                              "dist 1 0 25", "dist 1 1 10"}));
    EXPECT_EQ(numa_nodes_parsed.bits, 0x3u);
    // the CPUs and devices of the tree: node 0 for the first CPU node
    device_node *cpu0 = of_get_next_cpu_node(nullptr);
    ASSERT_TRUE(cpu0);
    EXPECT_EQ(of_node_to_nid(cpu0), 0);
    of_node_put(cpu0);
}
