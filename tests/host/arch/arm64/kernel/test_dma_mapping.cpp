// A device's DMA set-up against the cache writeback granule of the system's
// CPUs (from their sanitised CTR_EL0).
#include "fake_cpu.h"
#include <asm/dma-mapping.h>
#include <host/support.h>
#include <ovrel/device.h>
#include <ovrel/panic.h>
#include <string>

extern const char *host_driver_string;

namespace {

struct DmaSetup : testing::Test {
    void SetUp() override
    {
        fake_reset();
        dev = {};
        device_initialize(&dev);
        dev.init_name = "ff000000.dma";
        host_driver_string = "pl330";
    }
    void TearDown() override
    {
        host_driver_string = "";
        host_log_take();
    }
    // Boots the system on one CPU whose CTR_EL0 reports this writeback granule field.
    void boot_with_cwg(unsigned int cwg)
    {
        fake_cpu c = fake_cpu_from_fixture("cortex-a72");
        c.regs["CTR_EL0"] = (c.regs["CTR_EL0"] & ~(0xfULL << 24)) | ((u64)cwg << 24);
        fake_boot(c);
    }
    device dev;
};

TEST_F(DmaSetup, GranuleWithinTheAlignmentIsQuiet)
{
    // 64 and 128 bytes, and an unknown granule: no warning, whatever the coherence
    for (unsigned int cwg : {4u, 5u, 0u}) {
        fake_reset();
        boot_with_cwg(cwg);
        int warnings = host_warnings();
        arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, false);
        EXPECT_EQ(host_warnings(), warnings) << cwg;
        EXPECT_FALSE(dev.dma_coherent);
        arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, true);
        EXPECT_TRUE(dev.dma_coherent);
    }
}

TEST_F(DmaSetup, LargerGranuleWarnsAndTaintsForNonCoherentDevices)
{
    boot_with_cwg(6); // 256 bytes
    int warnings = host_warnings();
    arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, true);
    EXPECT_EQ(host_warnings(), warnings); // a coherent device needs no maintenance
    host_log_take();
    arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, false);
    EXPECT_EQ(host_warnings(), warnings + 1);
    std::string log = host_log_take();
    EXPECT_NE(log.find("pl330 ff000000.dma: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (128 < 256)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(test_taint(TAINT_CPU_OUT_OF_SPEC));
    EXPECT_FALSE(dev.dma_coherent);
}

TEST_F(DmaSetup, TeardownDropsTheOperations)
{
    static const char ops_stand_in = 0;
    dev.dma_ops = (const dma_map_ops *)&ops_stand_in;
    arch_teardown_dma_ops(&dev);
    EXPECT_EQ(dev.dma_ops, nullptr);
}

} // namespace
