// SVE vector-length maps: choosing a supported length, the system limits
// and default, late-CPU checks and the request rules.
#include <asm/fpsimd.h>
#include <gtest/gtest.h>
#include <ovrel/errno.h>
#include <initializer_list>

namespace {

struct VlTest : ::testing::Test {
    // a system whose CPUs were probed with the given lengths (in bytes)
    void probe(std::initializer_list<std::initializer_list<unsigned>> cpus)
    {
        bool first = true;
        for (auto &cpu : cpus) {
            vq_map m;
            vq_map_clear(&m);
            for (unsigned vl : cpu)
                vq_map_set(&m, vl / 16);
            vq_map_merge(&vec_info[ARM64_VEC_SVE].all_cpu_lengths,
                         &vec_info[ARM64_VEC_SVE].some_cpu_lengths, &m, first);
            first = false;
        }
    }
    void SetUp() override
    {
        vec_info[ARM64_VEC_SVE].min_len = 16;
        vec_info[ARM64_VEC_SVE].max_len = 16;
        vec_info[ARM64_VEC_SVE].max_virt_len = 16;
    }
};

TEST_F(VlTest, RoundsDownToSupportedLengths)
{
    probe({{16, 32, 64}});
    EXPECT_EQ(vec_finalise_lengths(ARM64_VEC_SVE, 3), 64); // ZCR LEN 3: 64 bytes
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_len, 64);
    struct { unsigned in; int out; } cases[] = {{48, 32}, {16, 16}, {32, 32}, {64, 64}, {256, 64}, {8192, 64}};
    for (auto c : cases)
        EXPECT_EQ(find_supported_vector_length(ARM64_VEC_SVE, c.in), c.out) << c.in;
}

TEST_F(VlTest, DefaultIsNearest64FromBelow)
{
    probe({{16, 32, 128, 256}});
    EXPECT_EQ(vec_finalise_lengths(ARM64_VEC_SVE, 15), 32);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_len, 256);
}

TEST_F(VlTest, MismatchedCpusLimitVirtualisableLengths)
{
    // 64 only on the first CPU: guests may not see 64 or more
    probe({{16, 32, 64}, {16, 32}});
    vec_finalise_lengths(ARM64_VEC_SVE, 1);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_len, 32);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_virt_len, 32); // min(64 - 16, 32)

    probe({{16, 32, 64}, {16, 32, 64, 128}});
    vec_finalise_lengths(ARM64_VEC_SVE, 3);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_len, 64);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_virt_len, 64);
}

TEST_F(VlTest, MaximumNotSupportedIsRoundedDown)
{
    probe({{16, 32, 64}});
    // LEN 5 asks for 96 bytes, which no CPU has
    EXPECT_EQ(vec_finalise_lengths(ARM64_VEC_SVE, 5), 64);
    EXPECT_EQ(vec_info[ARM64_VEC_SVE].max_len, 64);
}

TEST_F(VlTest, LateCpuChecks)
{
    probe({{16, 32, 64}});
    vec_finalise_lengths(ARM64_VEC_SVE, 3);
    vq_map cpu;
    vq_map_clear(&cpu);
    vq_map_set(&cpu, 1);
    vq_map_set(&cpu, 2);
    EXPECT_EQ(vec_check_cpu_map(ARM64_VEC_SVE, &cpu, 3, false), -EINVAL); // 64 missing
    vq_map_set(&cpu, 4);
    EXPECT_EQ(vec_check_cpu_map(ARM64_VEC_SVE, &cpu, 3, false), 0);
    // an extra length at or below the virtualisable limit matters at EL2 only
    vq_map_set(&cpu, 3);
    EXPECT_EQ(vec_check_cpu_map(ARM64_VEC_SVE, &cpu, 3, false), 0);
    EXPECT_EQ(vec_check_cpu_map(ARM64_VEC_SVE, &cpu, 3, true), -EINVAL);
    vq_map_clear(&cpu);
    for (unsigned vq : {1u, 2u, 4u, 8u})
        vq_map_set(&cpu, vq);
    EXPECT_EQ(vec_check_cpu_map(ARM64_VEC_SVE, &cpu, 3, true), 0); // 128 > 64
}

TEST(VlRequest, RulesAndStatusWord)
{
    EXPECT_EQ(vec_check_request(24, 0), -EINVAL);
    EXPECT_EQ(vec_check_request(0, 0), -EINVAL);
    EXPECT_EQ(vec_check_request(8208, 0), -EINVAL);
    EXPECT_EQ(vec_check_request(32, 1UL << 19), -EINVAL);
    EXPECT_EQ(vec_check_request(8192, PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC), 0);
    EXPECT_EQ(vec_status_word(64, 32, false, 0), 64);
    EXPECT_EQ(vec_status_word(64, 32, true, PR_SVE_SET_VL_ONEXEC), 32 | 0x20000);
}

} // namespace
