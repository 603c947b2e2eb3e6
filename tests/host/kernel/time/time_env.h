#pragma once
// Shared set-up of the time tests: the tick layer's answers, a settable
// counter as clock source, and a one-time boot of timekeeping.
#include <ovrel/clocksource.h>
#include <ovrel/hrtimer.h>
#include <ovrel/jiffies.h>
#include <ovrel/timekeeping.h>

// What the tick layer reports to hrtimers and clock sources.
extern int fake_tick_oneshot;            // tick_oneshot_mode_active, tick_check_oneshot_change
extern ktime_t fake_tick_programmed;     // last value given to tick_program_event
extern int fake_tick_program_failures;   // how many of the next unforced programmings fail
extern int fake_tick_program_calls;

// A counter at `rate` Hz whose value the test sets; `bits` wide.
struct fake_counter {
    clocksource cs;
    u64 value;
};
void fake_counter_setup(fake_counter *fc, const char *name, int rating, int bits);
// Boots timekeeping on jiffies and finishes clock-source booting, once.
void time_test_boot(void);
// init_timers and hrtimers_init, once.
void timers_test_boot(void);
// One tick: jiffies + 1, the per-tick work and the raised softirqs.
void test_tick(void);
// Sets jiffies and resets the (empty) wheels of CPUs 0 and 1 to it, as a
// CPU coming up would: the wheel clock never jumps by itself.
void timers_test_reset(unsigned long j);
// The process whose POSIX timers the calling test sees.
struct posix_timers_group;
extern posix_timers_group *posix_timers_current;
// Whether the "current task" holds CAP_SYS_TIME.
extern bool fake_cap_sys_time;
// Kicks of CPUs sleeping with their tick stopped (wake_up_nohz_cpu).
extern int fake_nohz_kicks;
extern int fake_nohz_kicked_cpu;
