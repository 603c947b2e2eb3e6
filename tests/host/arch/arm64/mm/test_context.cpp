// The ASID allocator: generations, roll-over, kept and pinned ASIDs.
#include <gtest/gtest.h>
#include <host/support.h>
#include <asm/mmu_context.h>
#include <set>
#include <vector>

namespace {
int tlb_flushes;
}
// Counts instead of flushing, so a test can tell how many local flushes the allocator asked for.
void asid_flush_local_tlb(void) { tlb_flushes++; }

namespace {

// The generation sits above the 16 bits of the number and starts at 1, so ASID 2 in the first
// generation is the id 0x10002.
constexpr u64 GEN = 0x10000;

class AsidTest : public ::testing::Test {
protected:
    // The counter and the log are reset last, so whatever set-up itself flushed or printed does
    // not count towards a test.
    void init(bool kpti, unsigned cpus = 4, u64 mmfr0 = 0)
    {
        asids_setup(mmfr0);
        asids_set_limit(kpti, cpus);
        tlb_flushes = 0;
        host_log_take();
    }
    std::vector<mm_context> make(size_t n) { return std::vector<mm_context>(n); }
};

u64 asid_of(u64 id) { return id & 0xffff; }

TEST_F(AsidTest, IsolationUsesEvenAsidsOnly)
{
    init(true);
    EXPECT_EQ(asid_width(), 8u);
    // Isolation halves the 256 numbers and 0 is not handed out. The even values 2 to 254 are
    // exactly 127, so the contexts must use up all of them without a roll-over.
    auto ctx = make(127);
    std::set<u64> seen;
    for (auto &c : ctx) {
        u64 id = asid_switch_context(&c, 0);
        EXPECT_EQ(id & ~0xffffUL, GEN);
        EXPECT_EQ(asid_of(id) % 2, 0u);
        EXPECT_GE(asid_of(id), 2u);
        EXPECT_LE(asid_of(id), 254u);
        seen.insert(asid_of(id));
    }
    EXPECT_EQ(seen.size(), 127u);
    // pinning answers the user view
    u64 a = asid_of(atomic64_read(&ctx[5].id));
    EXPECT_EQ(arm64_mm_context_get(&ctx[5]), a | 1);
    arm64_mm_context_put(&ctx[5]);
}

TEST_F(AsidTest, RunningAddressSpaceKeepsItsAsidAcrossRollover)
{
    init(false, 2);
    mm_context running = {};
    u64 first = asid_switch_context(&running, 1); // stays active on CPU 1
    auto others = make(300);                      // 255 usable ASIDs: forces a roll-over
    for (auto &c : others)
        asid_switch_context(&c, 0);
    // The 301 contexts need more than the 255 numbers of one generation but fewer than two
    // generations supply, hence exactly one roll-over.
    EXPECT_EQ((u64)atomic64_read(&others.back().id) >> 16, 2u);
    EXPECT_EQ(tlb_flushes, 1); // CPU 0, at its next slow-path switch

    // CPU 1 switches again: same number, new generation, and a flush
    u64 again = asid_switch_context(&running, 1);
    EXPECT_EQ(asid_of(again), asid_of(first));
    EXPECT_EQ(again >> 16, 2u);
    EXPECT_EQ(tlb_flushes, 2);
    // nobody else got that number in the new generation
    for (auto &c : others) {
        u64 id = (u64)atomic64_read(&c.id);
        // Contexts that did not switch again after the roll-over still hold stale generation 1
        // ids, which say nothing about who owns a number now.
        if (id >> 16 == 2)
            EXPECT_NE(asid_of(id), asid_of(first));
    }
}

TEST_F(AsidTest, IdleCpuKeepsItsAsidAcrossTwoRollovers)
{
    init(false, 2);
    mm_context idle = {};
    u64 first = asid_switch_context(&idle, 1);
    auto others = make(600); // two roll-overs, CPU 1 never switches
    for (auto &c : others)
        asid_switch_context(&c, 0);
    EXPECT_EQ((u64)atomic64_read(&others.back().id) >> 16, 3u);
    // CPU 1 was silent between the roll-overs, so its number had to be carried forward twice.
    u64 again = asid_switch_context(&idle, 1);
    EXPECT_EQ(asid_of(again), asid_of(first));
    EXPECT_EQ(again >> 16, 3u);
}

TEST_F(AsidTest, FastPathNeedsNoLockAndNoNewAsid)
{
    init(false);
    mm_context c = {};
    u64 id = asid_switch_context(&c, 0);
    EXPECT_EQ(asid_switch_context(&c, 0), id);
    EXPECT_EQ(asid_switch_context(&c, 1), id); // the same id on every CPU
    EXPECT_EQ(tlb_flushes, 0);
}

TEST_F(AsidTest, PinningTwiceNeedsTwoPuts)
{
    init(false, 4);
    mm_context c = {};
    // The context was never switched to, so pinning must first give it an ASID; 0 would mean
    // failure.
    unsigned long a = arm64_mm_context_get(&c);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(arm64_mm_context_get(&c), a);
    arm64_mm_context_put(&c);
    EXPECT_EQ(refcount_read(&c.pinned), 1u);
    // pinned: survives a roll-over with its number
    auto others = make(300);
    for (auto &o : others)
        asid_switch_context(&o, 0);
    EXPECT_EQ(asid_of(asid_switch_context(&c, 2)), a);
    arm64_mm_context_put(&c);
    EXPECT_EQ(refcount_read(&c.pinned), 0u);
}

TEST_F(AsidTest, PinningLimit)
{
    init(false, 4); // 256 - 4 - 2 pinnable
    auto ctx = make(251);
    for (size_t i = 0; i < 250; i++)
        ASSERT_NE(arm64_mm_context_get(&ctx[i]), 0u) << i;
    EXPECT_EQ(arm64_mm_context_get(&ctx[250]), 0u);
    // The last context is left out because its get failed and holds no pin.
    for (size_t i = 0; i < 250; i++)
        arm64_mm_context_put(&ctx[i]);
}

TEST_F(AsidTest, WidthAndStartupChecks)
{
    // The ASIDBits field is bits 4 to 7 of the register value: 2 selects 16 bits, while 1 falls
    // back to 8.
    init(false, 4, 2 << 4);
    EXPECT_EQ(asid_width(), 16u);
    init(false, 4, 1 << 4);
    EXPECT_EQ(asid_width(), 8u);
    int warnings = host_warnings();
    // Set-up is called directly because init() ends by taking the log, which would discard the
    // message checked below.
    asids_setup(0);
    asids_set_limit(true, 200); // 128 ASIDs for 200 CPUs
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("ASID allocator initialised with 128 entries"), std::string::npos);
}

} // namespace
