// The GIC drivers' shared register programming over a plain register file:
// trigger bits, default distributor and CPU set-up, and the ICC_SGI1R_EL1
// values of an SGI sent to several clusters.
#include <gtest/gtest.h>
#include <ovrel/irqchip/arm-gic-common.h>
#include <ovrel/irq.h>
#include <ovrel/of.h>
#include <vector>

// Quirk matching by node is not exercised here; nodes do not exist on the host.
int of_device_is_compatible(const device_node *np, const char *compat) { return 0; }
property *of_find_property(const device_node *np, const char *name, int *lenp) { return nullptr; }

static int syncs;
static void count_sync(void) { syncs++; }

TEST(GicCommon, ConfigureTrigger)
{
    std::vector<u32> cfg(64, 0);
    syncs = 0;
    // INTID 37 is field 5 of word 2; edge sets the upper bit of the field
    EXPECT_EQ(gic_configure_irq(37, IRQ_TYPE_EDGE_RISING, cfg.data(), count_sync), 0);
    EXPECT_EQ(cfg[2], 2u << 10);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(gic_configure_irq(37, IRQ_TYPE_LEVEL_HIGH, cfg.data(), nullptr), 0);
    EXPECT_EQ(cfg[2], 0u);
    // type 0 changes nothing
    cfg[2] = 0x12345678;
    EXPECT_EQ(gic_configure_irq(37, IRQ_TYPE_NONE, cfg.data(), nullptr), 0);
    EXPECT_EQ(cfg[2], 0x12345678u);
}

TEST(GicCommon, DistributorAndCpuDefaults)
{
    std::vector<u32> regs(0x1000 / 4, 0x5a5a5a5a);
    gic_dist_config(regs.data(), 96, nullptr);
    auto word = [&](u32 off) { return regs[off / 4]; };
    // SPIs 32..95: level, priority 0xa0, deactivated and disabled
    EXPECT_EQ(word(GIC_DIST_CONFIG + 8), 0u);
    EXPECT_EQ(word(GIC_DIST_CONFIG + 20), 0u);
    EXPECT_EQ(word(GIC_DIST_CONFIG + 4), 0x5a5a5a5au) << "SGI/PPI configuration is left alone";
    EXPECT_EQ(word(GIC_DIST_PRI + 32), 0xa0a0a0a0u);
    EXPECT_EQ(word(GIC_DIST_PRI + 92), 0xa0a0a0a0u);
    EXPECT_EQ(word(GIC_DIST_PRI + 96), 0x5a5a5a5au);
    EXPECT_EQ(word(GIC_DIST_ENABLE_CLEAR + 4), ~0u);
    EXPECT_EQ(word(GIC_DIST_ACTIVE_CLEAR + 8), ~0u);
    EXPECT_EQ(word(GIC_DIST_ENABLE_CLEAR + 0), 0x5a5a5a5au);

    std::vector<u32> cpu(0x1000 / 4, 0);
    syncs = 0;
    gic_cpu_config(cpu.data(), 32, count_sync);
    EXPECT_EQ(cpu[GIC_DIST_ENABLE_CLEAR / 4], ~0u);
    EXPECT_EQ(cpu[GIC_DIST_ACTIVE_CLEAR / 4], ~0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cpu[GIC_DIST_PRI / 4 + i], 0xa0a0a0a0u);
    EXPECT_EQ(syncs, 1);
}

TEST(GicCommon, Sgi1rEncoding)
{
    // CPUs 0-3 of cluster 0, then one CPU of cluster 1.16 (Aff1 = 1, Aff0 = 16
    // needs range selector 1), then one of Aff3 = 2
    const u64 mpidrs[] = {0x0, 0x1, 0x2, 0x3, 0x110, 0x2'0000'0005ULL};
    u64 out[6];
    unsigned int n = gic_v3_compose_sgi1r(mpidrs, 6, 5, out);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0], (5ULL << 24) | 0xf);
    EXPECT_EQ(out[1], (1ULL << 44) | (5ULL << 24) | (1ULL << 16) | 0x1);
    EXPECT_EQ(out[2], (2ULL << 48) | (5ULL << 24) | (1u << 5));
}
