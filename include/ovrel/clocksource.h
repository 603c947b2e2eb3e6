#pragma once
// Clock sources: free-running counters that timekeeping reads. Drivers
// describe their counter in a `clocksource` and register it; the registry
// keeps them by rating and hands the best one to timekeeping.
#include <ovrel/list.h>
#include <ovrel/types.h>

struct module;

#define CLOCKSOURCE_MASK(bits) ((u64)(bits) < 64 ? (((u64)1 << (bits)) - 1) : ~(u64)0)

// Flag bits of `clocksource.flags`.
#define CS_CONTINUOUS 0x001UL
#define CS_MUST_VERIFY 0x002UL
#define CS_WATCHDOG 0x010UL
#define CS_VALID_FOR_HRES 0x020UL
#define CS_UNSTABLE 0x040UL
#define CS_SUSPEND_NONSTOP 0x080UL
#define CS_RESELECT 0x100UL
#define CS_VERIFY_PERCPU 0x200UL

// Identifier reported in snapshots.
enum clocksource_ids { CSID_GENERIC = 0, CSID_ARM_ARCH_COUNTER, CSID_MAX };
// How user space may read the counter.
enum vdso_clock_mode { VDSO_CLOCKMODE_NONE = 0, VDSO_CLOCKMODE_ARCHTIMER, VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT,
                       VDSO_CLOCKMODE_MAX };

struct clocksource {
    u64 (*read)(clocksource *cs);
    u64 mask;
    u32 mult;
    u32 shift;
    // the longest a CPU may go without a tick on this counter
    u64 max_idle_ns;
    // the largest allowed NTP change of mult (11 %)
    u32 max_adj;
    u32 uncertainty_ns;
    // the largest cycle delta that converts without overflow
    u64 max_cycles;
    const char *name;
    list_head list_link;
    int rating;
    enum clocksource_ids id;
    enum vdso_clock_mode vdso_mode;
    unsigned long flags;
    int (*enable)(clocksource *cs);
    void (*disable)(clocksource *cs);
    void (*suspend)(clocksource *cs);
    void (*resume)(clocksource *cs);
    void (*mark_unstable)(clocksource *cs);
    void (*tick_stable)(clocksource *cs);
    struct module *owner;
};

// Cycles to nanoseconds; the caller keeps cycles below max_cycles.
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
static inline int clocksource_register_khz(clocksource *cs, u32 khz)
{
    return __clocksource_register_scale(cs, 1000, khz);
}
// Registers with the mult/shift already in the record.
static inline int clocksource_register(clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
[[nodiscard]] int clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_mark_unstable(clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now);
void clocksource_suspend(void);
void clocksource_resume(void);
int clocksource_done_booting(void);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
// Sets the override name ("clocksource=") and re-selects when booted.
void clocksource_set_override(const char *name);
// Unbinds a registered clock source (the sysfs unbind file).
[[nodiscard]] int clocksource_unbind_by_name(const char *name);
// The name of the clock source in use (the sysfs current file).
ssize_t clocksource_current_show(char *buf, size_t size);
ssize_t clocksource_available_show(char *buf, size_t size);

// The jiffies counter that timekeeping starts on.
clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);
int init_jiffies_clocksource(void);
