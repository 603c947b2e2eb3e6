// Device-managed I/O mappings: the record of each mapping sits on the
// device's node and goes with the mapping, whether the driver unmaps early
// or the device lets go of everything.
#include <ovrel/io.h>
#include <ovrel/device.h>
#include <ovrel/slab.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <host/devres.h>
#include <host/io.h>
#include <host/support.h>
#include <gtest/gtest.h>

// The node each node-aware allocation asked for.
static int last_node = -2;
void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
    last_node = node;
    return kmalloc(size, flags);
}

// The device tree does not exist here: no node has an address entry.
int of_address_to_resource(device_node *node, int index, resource *r) { return -EINVAL; }

namespace {

struct DevresIo : ::testing::Test {
    device *dev;
    void SetUp() override
    {
        host_ioremap = {};
        last_node = -2;
        dev = host_device_create("mmio-dev");
        set_dev_node(dev, 1);
    }
    void TearDown() override { host_device_destroy(dev); }
};

TEST_F(DevresIo, MappingRecordsComeFromTheDeviceNode)
{
    struct {
        void __iomem *(*map)(device *, resource_size_t, resource_size_t);
        unsigned long prot;
    } kinds[] = {{devm_ioremap, PROT_DEVICE_nGnRE}, {devm_ioremap_wc, PROT_NORMAL_NC}};
    for (auto &k : kinds) {
        last_node = -2;
        void __iomem *a = k.map(dev, 0x9000000, 0x1000);
        EXPECT_EQ((unsigned long)a, HOST_IOREMAP_BASE + 0x9000000);
        EXPECT_EQ(host_ioremap.last_prot, k.prot);
        EXPECT_EQ(last_node, 1);
    }
    EXPECT_EQ(host_device_records(dev), 2);

    // the driver's early unmap takes exactly its record
    devm_iounmap(dev, (void __iomem *)(HOST_IOREMAP_BASE + 0x9000000));
    EXPECT_EQ(host_ioremap.unmaps, 1);
    EXPECT_EQ(host_device_records(dev), 1);
    // detaching undoes the rest
    EXPECT_EQ(devres_release_all(dev), 1);
    EXPECT_EQ(host_ioremap.unmaps, 2);
}

TEST_F(DevresIo, FailuresLeaveNoRecord)
{
    // no uncached kind on this architecture
    EXPECT_EQ(devm_ioremap_uc(dev, 0x9000000, 0x1000), nullptr);
    EXPECT_EQ(host_ioremap.calls, 0);
    host_ioremap.fail = true;
    EXPECT_EQ(devm_ioremap(dev, 0x9000000, 0x1000), nullptr);
    host_ioremap.fail = false;
    host_fail_allocations_after(0);
    EXPECT_EQ(devm_ioremap(dev, 0x9000000, 0x1000), nullptr);
    host_stop_failing_allocations();
    // a node without the address entry
    EXPECT_EQ(devm_of_iomap(dev, nullptr, 0, nullptr), ERR_PTR(-EINVAL));
    EXPECT_EQ(host_device_records(dev), 0);
    EXPECT_EQ(host_ioremap.calls, 1);
}

} // namespace
