// Time namespaces: absolute times converted to the host, the offsets'
// checks and freezing, and the namespace's data page.
#include "time_env.h"
#include <host/support.h>
#include <ovrel/errno.h>
#include <ovrel/vdso_datapage.h>

namespace {

// Tests how a time namespace's offsets are applied and stored. Conversion subtracts a clock's
// offset from a namespace time to get the host time. Offsets can be set until
// timens_set_vvar_page() copies them into the data page and freezes them, so the second test has
// to make its successful writes before that call.
constexpr s64 SEC = NSEC_PER_SEC;

TEST(TimeNamespace, AbsoluteTimesConvertToTheHost)
{
    timens_offsets off = {.monotonic = {10, 0}, .boottime = {-20, 500}};
    struct {
        clockid_t clock;
        ktime_t in, out;
    } cases[] = {
        {CLOCK_MONOTONIC, 3 * SEC, 0}, // before the namespace's start: expired
        {CLOCK_MONOTONIC, 15 * SEC, 5 * SEC},
        {CLOCK_BOOTTIME, 1 * SEC, 21 * SEC - 500},
        {CLOCK_BOOTTIME_ALARM, 1 * SEC, 21 * SEC - 500},
        {CLOCK_REALTIME, 3 * SEC, 3 * SEC}, // not shifted
        {CLOCK_TAI, 7, 7},
        {CLOCK_BOOTTIME, KTIME_MAX - 1, KTIME_MAX}, // saturates
    };
    // Host time is the input less the offset: 1 s - (-20 s + 500 ns) is 21 s - 500 ns. A negative
    // result such as 3 s - 10 s becomes 0.
    for (auto &c : cases)
        EXPECT_EQ(do_timens_ktime_to_host(c.clock, c.in, &off), c.out) << c.clock << " " << c.in;
    // The initial namespace converts nothing.
    EXPECT_EQ(current_time_ns(), &init_time_ns);
    EXPECT_EQ(timens_ktime_to_host(CLOCK_MONOTONIC, 3 * SEC), 3 * SEC);
}

TEST(TimeNamespace, OffsetsAreCheckedAndFrozenOnFirstUse)
{
    time_test_boot();
    static vdso_data_page page;
    time_namespace ns = {.inum = 1, .offsets = {}, .vvar_page = &page, .frozen_offsets = false};
    // Needed for the table: an offset is refused when boot time plus offset falls below zero.
    timespec64 boot = ktime_to_timespec64(ktime_get_boottime());
    struct {
        proc_timens_offset off;
        int ret;
    } cases[] = {
        {{CLOCK_REALTIME, {1, 0}}, -EINVAL},
        {{CLOCK_TAI, {1, 0}}, -EINVAL},
        {{CLOCK_MONOTONIC, {KTIME_SEC_MAX + 1, 0}}, -ERANGE},
        {{CLOCK_MONOTONIC, {-KTIME_SEC_MAX - 1, 0}}, -ERANGE},
        {{CLOCK_BOOTTIME, {-boot.tv_sec - 10, 0}}, -ERANGE}, // boot time would be negative
        {{CLOCK_MONOTONIC, {KTIME_SEC_MAX / 2 + 1, 0}}, -ERANGE},
        {{CLOCK_MONOTONIC, {100, 5}}, 0},
        {{CLOCK_BOOTTIME, {200, 7}}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(timens_set_offsets(&ns, &c.off, 1), c.ret) << c.off.clockid << " " << c.off.val.tv_sec;
    EXPECT_EQ(ns.offsets.monotonic.tv_sec, 100);
    EXPECT_EQ(ns.offsets.boottime.tv_nsec, 7);
    // One bad entry rejects the whole write.
    proc_timens_offset two[] = {{CLOCK_MONOTONIC, {1, 0}}, {CLOCK_REALTIME, {1, 0}}};
    // The first entry is valid by itself, so the unchanged 100 shows that the whole array is
    // checked before a value is stored.
    EXPECT_EQ(timens_set_offsets(&ns, two, 2), -EINVAL);
    EXPECT_EQ(ns.offsets.monotonic.tv_sec, 100);

    timens_set_vvar_page(&ns);
    EXPECT_TRUE(ns.frozen_offsets);
    for (auto &vc : page.clock_data) {
        // An odd sequence count together with this clock mode sends vDSO readers to the namespace
        // path, where they apply the offsets below.
        EXPECT_EQ(vc.seq, 1U);
        EXPECT_EQ(vc.clock_mode, VDSO_CLOCKMODE_TIMENS);
        for (int id : {CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE}) {
            EXPECT_EQ(vc.offset[id].sec, 100);
            EXPECT_EQ(vc.offset[id].nsec, 5U);
        }
        for (int id : {CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM}) {
            EXPECT_EQ(vc.offset[id].sec, 200);
            EXPECT_EQ(vc.offset[id].nsec, 7U);
        }
        EXPECT_EQ(vc.offset[CLOCK_REALTIME].sec, 0);
    }
    // After a task joined, offsets can no longer change.
    proc_timens_offset late = {CLOCK_MONOTONIC, {1, 0}};
    // A monotonic offset was accepted before the freeze, so the error here comes from the freeze
    // and not from the clock.
    EXPECT_EQ(timens_set_offsets(&ns, &late, 1), -EACCES);
    EXPECT_EQ(timens_set_offsets(&init_time_ns, &late, 1), -EACCES);
}

} // namespace
