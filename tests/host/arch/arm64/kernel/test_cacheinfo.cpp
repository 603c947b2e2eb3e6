// /proc/cpuinfo text and cache levels.
#include "fake_cpu.h"
#include <asm/cache.h>
#include <asm/hwcap.h>
#include <host/support.h>

TEST(cpuinfo, native_and_compat_readers)
{
    fake_reset();
    fake_cpu a72 = fake_cpu_from_fixture("cortex-a72"); // MIDR 0x410fd083
    fake_boot(a72);
    fake_secondary(1, a72);
    setup_cpu_features();
    EXPECT_NE(host_log_take().find("Detected PIPT I-cache on CPU1\n"), std::string::npos);

    int cpus[] = {0, 1};
    cpuinfo_view view = {cpus, 2, false, 123456789};
    char buf[2048];
    int n = cpuinfo_format(buf, sizeof(buf), &view);
    ASSERT_LT(n, (int)sizeof(buf));
    const char *paragraph =
        "BogoMIPS\t: 61728.39\n"
        "Features\t: fp asimd aes pmull sha1 sha2 crc32 cpuid\n"
        "CPU implementer\t: 0x41\n"
        "CPU architecture: 8\n"
        "CPU variant\t: 0x0\n"
        "CPU part\t: 0xd08\n"
        "CPU revision\t: 3\n\n";
    EXPECT_EQ(std::string(buf), std::string("processor\t: 0\n") + paragraph + "processor\t: 1\n" + paragraph);

    // an offline CPU (1) has no paragraph; a 32-bit reader gets a model name
    // and the 32-bit words
    view = {cpus, 1, true, 123456789};
    n = cpuinfo_format(buf, sizeof(buf), &view);
    EXPECT_EQ(std::string(buf),
              "processor\t: 0\n"
              "model name\t: ARMv8 Processor rev 3 (v8l)\n"
              "BogoMIPS\t: 61728.39\n"
              "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt lpae pmull sha1 sha2 crc32\n"
              "CPU implementer\t: 0x41\n"
              "CPU architecture: 8\n"
              "CPU variant\t: 0x0\n"
              "CPU part\t: 0xd08\n"
              "CPU revision\t: 3\n\n");

    // a short buffer still reports the full length, as snprintf does
    char small[16];
    EXPECT_EQ(cpuinfo_format(small, sizeof(small), &view), n);
    EXPECT_STREQ(small, "processor\t: 0\nm");
}

TEST(cpuinfo, effective_ctr_and_icache_policy)
{
    cpu_id_record r = {};
    icache_traits = 0;
    // IDC clear, but CLIDR's LoUU and LoUIS are 0: IDC is implied
    r.ctr_el0 = 0x8444c004 & ~(1UL << 28);
    cpuinfo_fill_derived(&r, 0x0a200023 & ~((7UL << 27) | (7UL << 21)), 2);
    EXPECT_TRUE(r.ctr_el0 & (1UL << 28));
    EXPECT_EQ(icache_traits, 0u); // PIPT
    r.ctr_el0 = 0x84448004;       // L1Ip 2: VIPT, aliasing
    cpuinfo_fill_derived(&r, 0x0a200023, 3);
    EXPECT_EQ(icache_traits, 1u << ICACHEF_ALIASING);
    r.ctr_el0 = 0x84440004;       // L1Ip 0: VPIPT
    cpuinfo_fill_derived(&r, 0x0a200023, 4);
    EXPECT_EQ(icache_traits, (1u << ICACHEF_ALIASING) | (1u << ICACHEF_VPIPT));
    EXPECT_EQ(host_log_take(), "Detected PIPT I-cache on CPU2\nDetected VIPT I-cache on CPU3\n"
                               "Detected VPIPT I-cache on CPU4\n");
}

TEST(cacheinfo, levels_and_leaves)
{
    unsigned int levels, leaves;
    cache_leaf_desc d[8];

    // L1 separate, L2 unified, no L3 (QEMU's max)
    const u64 clidr = fake_cpu_from_fixture("max").regs["CLIDR_EL1"];
    ASSERT_EQ(cache_levels_from_clidr(clidr, 2, &levels, &leaves), 0);
    EXPECT_EQ(levels, 2u);
    EXPECT_EQ(leaves, 3u);
    ASSERT_EQ(cache_leaves_from_clidr(clidr, levels, leaves, d), 3u);
    EXPECT_EQ(d[0].type, 2u); EXPECT_EQ(d[0].level, 1u);
    EXPECT_EQ(d[1].type, 1u); EXPECT_EQ(d[1].level, 1u);
    EXPECT_EQ(d[2].type, 4u); EXPECT_EQ(d[2].level, 2u);

    // the firmware describes an L3 that CLIDR does not show
    ASSERT_EQ(cache_levels_from_clidr(clidr, 3, &levels, &leaves), 0);
    EXPECT_EQ(levels, 3u);
    EXPECT_EQ(leaves, 4u);
    ASSERT_EQ(cache_leaves_from_clidr(clidr, levels, leaves, d), 4u);
    EXPECT_EQ(d[3].type, 0u); EXPECT_EQ(d[3].level, 3u);

    // firmware errors pass through; seven levels all present
    EXPECT_EQ(cache_levels_from_clidr(clidr, -2, &levels, &leaves), -2);
    ASSERT_EQ(cache_levels_from_clidr(04444444, 0, &levels, &leaves), 0);
    EXPECT_EQ(levels, 7u);
    EXPECT_EQ(leaves, 7u);
    // a separate level that does not fit the leaf count is left out
    EXPECT_EQ(cache_leaves_from_clidr(033, 2, 3, d), 2u);

    EXPECT_EQ(cache_line_size_from(0, 4UL << 24), 64);
    EXPECT_EQ(cache_line_size_from(0, 0), 128);
    EXPECT_EQ(cache_line_size_from(256, 4UL << 24), 256);
}
