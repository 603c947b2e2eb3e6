#pragma once
// The time data page that user programs read the clocks from without a
// system call, and the records of time namespaces.
#include <ovrel/hrtimer.h>
#include <ovrel/kernel.h>
#include <ovrel/time.h>

// One clock's base: seconds and nanoseconds (shifted left by the record's
// shift for the high-resolution clocks).
struct vdso_timestamp {
    u64 sec;
    u64 nsec;
};
// In a namespace page the same place holds the clock's offset.
struct timens_offset {
    s64 sec;
    u64 nsec;
};

#define VDSO_BASES (CLOCK_TAI + 1)
// Marks a namespace page: readers go to the real page and add the offsets.
#define VDSO_CLOCKMODE_TIMENS 0x7FFFFFFF
// The counter bits the user-space readout trusts on this architecture.
#define VDSO_PRECISION_MASK 0x00FFFFFFFFFFFFFFULL

// Record 0 serves the high-resolution and coarse clocks, record 1 the raw
// clock; a reader retries while seq is odd or changed.
struct vdso_clock_data {
    u32 seq;
    s32 clock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    union {
        vdso_timestamp basetime[VDSO_BASES];
        timens_offset offset[VDSO_BASES];
    };
    s32 tz_minuteswest;
    s32 tz_dsttime;
    u32 hrtimer_res;
    u32 __unused;
};
static_assert(sizeof(vdso_clock_data) == 240);
static_assert(__builtin_offsetof(vdso_clock_data, clock_mode) == 4);
static_assert(__builtin_offsetof(vdso_clock_data, cycle_last) == 8);
static_assert(__builtin_offsetof(vdso_clock_data, mask) == 16);
static_assert(__builtin_offsetof(vdso_clock_data, mult) == 24);
static_assert(__builtin_offsetof(vdso_clock_data, shift) == 28);
static_assert(__builtin_offsetof(vdso_clock_data, basetime) == 32);
static_assert(__builtin_offsetof(vdso_clock_data, tz_minuteswest) == 224);
static_assert(__builtin_offsetof(vdso_clock_data, hrtimer_res) == 232);

#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

struct vdso_data_page {
    vdso_clock_data clock_data[CS_BASES];
};
static_assert(sizeof(vdso_data_page) <= PAGE_SIZE);

// The real data page, rewritten on every timekeeping update.
extern vdso_data_page *vdso_data;

void update_vsyscall_tz(void);
// Bracket a change of the page made outside timekeeping.
[[nodiscard]] unsigned long vdso_update_begin(void);
void vdso_update_end(unsigned long flags);

// Suspend durations by the bit length of their seconds.
#define SLEEP_TIME_BINS 32
extern unsigned int sleep_time_bin[SLEEP_TIME_BINS];
void tk_debug_account_sleep_time(const timespec64 *t);

// Time namespaces: monotonic and boot time shifted by fixed offsets.
struct timens_offsets {
    timespec64 monotonic;
    timespec64 boottime;
};

// FIXME: the owning user namespace, its per-user count and the proc
// namespace file come with namespaces and user accounting.
struct time_namespace {
    unsigned int inum;
    timens_offsets offsets;
    vdso_data_page *vvar_page;
    bool frozen_offsets;
};
extern time_namespace init_time_ns;
#define PROC_TIME_INIT_INO 0xEFFFFFFAU

// The namespace of the calling task. FIXME: current's namespace proxy;
// every task is in the initial namespace until namespaces exist.
time_namespace *current_time_ns(void);

// An absolute time of `clockid` in the namespace with these offsets, on
// the host's clock; a time before the offset is already expired (0).
ktime_t do_timens_ktime_to_host(clockid_t clockid, ktime_t tim, const timens_offsets *ns_offsets);
static inline ktime_t timens_ktime_to_host(clockid_t clockid, ktime_t tim)
{
    time_namespace *ns = current_time_ns();
    if (ns == &init_time_ns)
        return tim;
    return do_timens_ktime_to_host(clockid, tim, &ns->offsets);
}
static inline void timens_add_monotonic(timespec64 *ts)
{
    *ts = timespec64_add(*ts, current_time_ns()->offsets.monotonic);
}
static inline void timens_add_boottime(timespec64 *ts)
{
    *ts = timespec64_add(*ts, current_time_ns()->offsets.boottime);
}

// Freezes the offsets and fills the namespace's page, once.
void timens_set_vvar_page(time_namespace *ns);

// One offset written to /proc/<pid>/timens_offsets.
struct proc_timens_offset {
    int clockid;
    timespec64 val;
};
// Checks and stores offsets; −22 bad clock, −34 out of range, −13 frozen.
int timens_set_offsets(time_namespace *ns, const proc_timens_offset *offsets, int noffsets);
