#pragma once
// Timekeeping: the system's clocks (monotonic, raw monotonic, real time,
// boot time, TAI) kept from the current clock source and advanced by the
// tick.
#include <ovrel/ktime.h>

struct clocksource;
struct notifier_block;

// Offsets from monotonic time, as indexes of ktime_get_with_offset.
enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT, TK_OFFS_TAI, TK_OFFS_MAX };

ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
u32 ktime_get_resolution_ns(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
struct ktime_timestamps {
    u64 mono;
    u64 boot;
    u64 real;
};
void ktime_get_fast_timestamps(ktime_timestamps *snap);
void getboottime64(timespec64 *ts);
unsigned long random_get_entropy_fallback(void);
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
// Monotonic now; refreshes the three offsets when clocks were set since
// *cwsseq (and stores the new sequence).
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);

void update_wall_time(void);
void do_timer(unsigned long ticks);
[[nodiscard]] int do_settimeofday64(const timespec64 *ts);
[[nodiscard]] int timekeeping_inject_offset(const timespec64 *ts);
void timekeeping_warp_clock(void);
// Asks timekeeping to switch to clock; 0 when it did.
int timekeeping_notify(clocksource *clock);
void timekeeping_init(void);
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);

// Suspend and resume of timekeeping, and sleep time measured elsewhere.
int timekeeping_suspend(void);
void timekeeping_resume(void);
void timekeeping_inject_sleeptime64(const timespec64 *delta);
bool timekeeping_rtc_skipsuspend(void);
bool timekeeping_rtc_skipresume(void);

// The clocks at one instant, with the counter value they were read from.
struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    unsigned int cs_id;
    unsigned int was_set_seq;
    u8 cs_change_seq;
};
void ktime_get_snapshot(system_time_snapshot *systime_snapshot);

// The platform's persistent clock (none here: both read as zero).
void read_persistent_clock64(timespec64 *ts);
void read_persistent_wall_and_boot_offset(timespec64 *wall_clock, timespec64 *boot_offset);

// The NTP loop, as far as timekeeping uses it (all under the timekeeper lock).
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
void ntp_notify_cmos_timer(void);
