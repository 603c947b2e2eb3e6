// The generator's pure steps: fast key erasure against the block function,
// the reseed schedule, crediting, the bounded draw (including its rejection
// of biased values), timing estimates and the jitter check.
#include "../../../../drivers/char/random_internal.h"
#include <ovrel/jiffies.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

TEST(RandomRules, FastKeyErasure)
{
    u8 key[32], old_key[32];
    for (int i = 0; i < 32; i++)
        key[i] = old_key[i] = (u8)(i * 7 + 1);

    // what the step must produce: block 0 and block 1 of ChaCha20 under the
    // old key with counter 0 and a zero nonce
    u32 ref[16];
    u32 k[8], iv[4] = {};
    memcpy(k, old_key, 32);
    chacha_init(ref, k, iv);
    u8 block0[64], block1[64];
    chacha_block_generic(ref, block0, 20);
    chacha_block_generic(ref, block1, 20);

    u32 state[16];
    u8 out[33];
    out[32] = 0xee;
    crng_fast_key_erasure(key, state, out, 32);
    EXPECT_EQ(0, memcmp(key, block0, 32)) << "the key is replaced by the first half of block 0";
    EXPECT_EQ(0, memcmp(out, block0 + 32, 32)) << "the output is the second half";
    EXPECT_EQ(0xee, out[32]);
    // the state keeps the old key at counter 1 for further blocks
    EXPECT_EQ(0, memcmp(&state[4], old_key, 32));
    EXPECT_EQ(1u, state[12]);
    u8 next[64];
    crng_next_block(state, next);
    EXPECT_EQ(0, memcmp(next, block1, 64));

    // a short output takes only what was asked
    u8 small[4] = { 1, 2, 3, 4 };
    crng_fast_key_erasure(key, state, small, 0);
    EXPECT_EQ(1, small[0]);
}

TEST(RandomRules, NextBlockCarriesTheCounter)
{
    u32 state[16] = {};
    state[12] = 0xffffffffu;
    u8 out[64];
    crng_next_block(state, out);
    EXPECT_EQ(0u, state[12]);
    EXPECT_EQ(1u, state[13]);
}

TEST(RandomRules, ReseedInterval)
{
    struct {
        time64_t uptime;
        unsigned long interval;
        bool still_early;
    } cases[] = {
        { 0, HZ, true },        { 1, HZ, true },          { 3, HZ, true },
        { 70, 35 * HZ, true },  { 119, 59 * HZ, true },   { 120, 60 * HZ, false },
        { 5000, 60 * HZ, false },
    };
    for (const auto &c : cases) {
        bool early = true;
        EXPECT_EQ(c.interval, crng_interval_for_uptime(c.uptime, &early)) << "uptime " << c.uptime;
        EXPECT_EQ(c.still_early, early) << "uptime " << c.uptime;
    }
    EXPECT_EQ(8750ul, 35ul * HZ);
}

TEST(RandomRules, CreditSaturates)
{
    EXPECT_EQ(256u, credit_new_bits(0, 300));
    EXPECT_EQ(256u, credit_new_bits(256, 8));
    EXPECT_EQ(64u, credit_new_bits(0, 64));
    EXPECT_EQ(128u, credit_new_bits(64, 64));
    EXPECT_EQ(256u, credit_new_bits(128, 128));
    EXPECT_EQ(256u, credit_new_bits(200, ~0u)); // no wrap on huge counts
}

namespace {
struct script {
    std::vector<u32> values;
    size_t next = 0;
};
u32 scripted(void *arg)
{
    auto *s = (script *)arg;
    return s->values.at(s->next++);
}
} // namespace

TEST(RandomRules, BoundedDraw)
{
    script s{ { 0xdeadbeef } };
    EXPECT_EQ(0xdeadbeefu, random_u32_below_with(0, scripted, &s)) << "ceil 0 is the raw value";

    s = { { 0, 0xffffffffu, 0x80000000u } };
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, random_u32_below_with(1, scripted, &s));

    // ceil 3: the top 32 bits of 3*r; r = 0xffffffff gives 2
    s = { { 0xffffffffu } };
    EXPECT_EQ(2u, random_u32_below_with(3, scripted, &s));

    // ceil 3: (2^32 - 3) mod 3 = 1, so a low word of 0 (r = 0) is rejected
    // and the next draw decides
    s = { { 0, 0x60000000u } };
    EXPECT_EQ(1u, random_u32_below_with(3, scripted, &s));
    EXPECT_EQ(2u, s.next);

    // ceil 0x80000001: bound = (2^32 - ceil) mod ceil = 0x7fffffff; r = 1
    // gives a low word of 0x80000001, accepted at once
    s = { { 1 } };
    EXPECT_EQ(0u, random_u32_below_with(0x80000001u, scripted, &s));
    EXPECT_EQ(1u, s.next);
}

TEST(RandomRules, TimingEstimate)
{
    timing_history h = { (long)INITIAL_JIFFIES, 0, 0 };
    unsigned long t = INITIAL_JIFFIES;
    // first event 20 after the start: every difference is 20; 20/2 = 10
    // has its highest bit at position 4
    EXPECT_EQ(4u, timing_history_bits(&h, t + 20));
    // the same gap again: the second difference is 0, nothing credited
    EXPECT_EQ(0u, timing_history_bits(&h, t + 40));
    // gap 60: differences 60, 40, 40; 40/2 = 20 -> 5 bits
    EXPECT_EQ(5u, timing_history_bits(&h, t + 100));
    // a huge, irregular gap is capped at 11 bits, across the jiffies wrap
    EXPECT_EQ(11u, timing_history_bits(&h, t + 100 + (1ul << 30)));
    EXPECT_EQ(h.last_time, (long)(t + 100 + (1ul << 30)));
}

TEST(RandomRules, JitterSamplesPerBit)
{
    EXPECT_EQ(1u, jitter_samples_per_bit(8191));
    EXPECT_EQ(16u, jitter_samples_per_bit(511));
    EXPECT_EQ(17u, jitter_samples_per_bit(510)); // just too coarse
    EXPECT_EQ(8192u, jitter_samples_per_bit(0));
    EXPECT_EQ(16u, (unsigned)JITTER_MAX_SAMPLES_PER_BIT);
}
