// The consistency rules of an address-space description (PR_SET_MM).
#include <gtest/gtest.h>
#include <ovrel/prctl.h>

namespace {

// MIN is the lowest address accepted, TOP the first one refused. NOLIMIT is the largest unsigned
// long, so no data size exceeds it.
constexpr unsigned long MIN = 0x10000, TOP = 1UL << 48, NOLIMIT = ~0UL;

prctl_mm_map good()
{
    // The values are positional and must follow the field order of the structure. The arguments
    // end where the environment starts, so touching ranges are valid.
    return {0x400000, 0x500000, 0x600000, 0x610000, 0x700000, 0x720000, 0x7fff0000,
            0x7fff1000, 0x7fff1100, 0x7fff1100, 0x7fff1200, 0, 0, 0xffffffffU};
}

TEST(PrctlMmMap, Consistency)
{
    const prctl_mm_map real = good();
    EXPECT_TRUE(prctl_mm_map_valid(&real, MIN, TOP, NOLIMIT)) << "a description taken from a real layout";
    struct {
        const char *what;
        void (*change)(prctl_mm_map &);
    } bad[] = {
        {"code start above its end", [](prctl_mm_map &m) { m.start_code = m.end_code + 1; }},
        {"empty code", [](prctl_mm_map &m) { m.start_code = m.end_code; }},
        {"data start above its end", [](prctl_mm_map &m) { m.start_data = m.end_data + 1; }},
        {"heap start above brk", [](prctl_mm_map &m) { m.start_brk = m.brk + 1; }},
        {"arguments reversed", [](prctl_mm_map &m) { m.arg_start = m.arg_end + 1; }},
        {"environment reversed", [](prctl_mm_map &m) { m.env_start = m.env_end + 1; }},
        {"below the lowest mapping address", [](prctl_mm_map &m) { m.start_code = MIN - 1; }},
        {"at the address-space limit", [](prctl_mm_map &m) { m.start_stack = TOP; }},
    };
    for (auto &b : bad) {
        // A fresh valid map for each row keeps one change from hiding behind another. With
        // start_code at MIN - 1 the code range is still in order, so only the address rule can
        // refuse it.
        prctl_mm_map m = good();
        b.change(m);
        EXPECT_FALSE(prctl_mm_map_valid(&m, MIN, TOP, NOLIMIT)) << b.what;
    }
    // empty data and heap are allowed
    prctl_mm_map m = good();
    // Start equal to end passes here, whereas the same equality is refused for code.
    m.start_data = m.end_data;
    m.start_brk = m.brk;
    EXPECT_TRUE(prctl_mm_map_valid(&m, MIN, TOP, NOLIMIT));
}

TEST(PrctlMmMap, DataLimitCoversHeapAndData)
{
    prctl_mm_map m = good(); // 0x10000 data + 0x20000 heap
    EXPECT_TRUE(prctl_mm_map_valid(&m, MIN, TOP, 0x30000));
    // The sum is 0x30000, so a limit one byte smaller fails; the limit itself is inclusive.
    EXPECT_FALSE(prctl_mm_map_valid(&m, MIN, TOP, 0x2ffff));
    EXPECT_TRUE(prctl_mm_map_valid(&m, MIN, TOP, NOLIMIT));
    // a 32-bit task's smaller limit
    m.env_end = 0x100000000UL;
    EXPECT_TRUE(prctl_mm_map_valid(&m, MIN, TOP, NOLIMIT));
    // The environment still ends above its start, so only the lower address limit turns this map
    // down.
    EXPECT_FALSE(prctl_mm_map_valid(&m, MIN, 0xfffff000UL, NOLIMIT));
}

} // namespace
