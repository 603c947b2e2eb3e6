// Timekeeping across system suspend: the timekeeper is frozen (fast readers
// keep answering the suspend instant) and the time slept, measured by a
// counter that kept running or the persistent clock, goes into real and
// boot time on resume. Also snapshots of the clocks for drivers.
#define pr_fmt(fmt) "timekeeping: " fmt
#include <ovrel/vdso_datapage.h>
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/hrtimer.h>
#include <ovrel/printk.h>
#include <ovrel/sched/clock.h>
#include <ovrel/tick.h>
#include "timekeeping_internal.h"

// Suspend brings the timekeeper up to date, sets timekeeping_suspended and gives the fast readers
// dummy_clock; resume works out the sleep, injects it and restarts counting from a fresh counter
// value. These statics carry the state from one to the other. If resume finds no sleep length,
// sleep_time_needed stays true and timekeeping_inject_sleeptime64 can supply it later. The
// timekeeper is changed under timekeeper_lock with the sequence open, so ordinary readers retry.
static timespec64 suspend_time;
static bool persistent_exists;
static bool sleep_time_needed;
static timespec64 old_delta;
static u64 cycles_at_suspend;

// Answers the suspend instant while suspended, so that fast readers (which
// never wait) see frozen time.
static u64 dummy_clock_read(clocksource *)
{
    if (timekeeping_suspended)
        return cycles_at_suspend;
    return local_clock();
}
static clocksource dummy_clock = {.read = dummy_clock_read};

static void halt_fast_timekeeper(const timekeeper *tk)
{
    // Works on a copy, so the live timekeeper keeps its real clocksource for resume to read.
    clock_read_base tkr = tk->mono;
    cycles_at_suspend = tk_clock_read(&tkr);
    tkr.source_clock = &dummy_clock;
    tkr.base_real_ns = tkr.base_ns + tk->offset_real;
    tk_fast_publish(&tkr, false);
    tkr = tk->raw;
    cycles_at_suspend = tk_clock_read(&tkr);
    tkr.source_clock = &dummy_clock;
    tk_fast_publish(&tkr, true);
}

// Ten seconds of sleep add 10 s to wall time and take 10 s from wall_to_mono, so monotonic time
// does not move while offset_boot grows by 10 s. An invalid delta changes nothing, and the callers
// still go on with their update.
static void __timekeeping_inject_sleeptime(timekeeper *tk, const timespec64 *delta)
{
    if (!timespec64_valid_strict(delta)) {
        pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
    tk->offset_boot += timespec64_to_ns(delta);
    tk->mono_to_boot = ns_to_timespec64(tk->offset_boot);
    tk_debug_account_sleep_time(delta);
}

bool timekeeping_rtc_skipsuspend(void) { return persistent_exists; }
// Also true before the first suspend, when no sleep time is owed.
bool timekeeping_rtc_skipresume(void) { return !sleep_time_needed; }

void timekeeping_inject_sleeptime64(const timespec64 *delta)
{
    timekeeper *tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    sleep_time_needed = false;
    tk_forward_now(tk);
    __timekeeping_inject_sleeptime(tk, delta);
    tk_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    // Called once the sequence is even again: a clock reader run from here while it was odd would
    // spin for ever.
    clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

int timekeeping_suspend(void)
{
    timekeeper *tk = &tk_core.tk;
    unsigned long flags;

    read_persistent_clock64(&suspend_time);
    if (suspend_time.tv_sec || suspend_time.tv_nsec)
        persistent_exists = true;
    sleep_time_needed = true;

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    tk_forward_now(tk);
    // Must be set before halt_fast_timekeeper publishes dummy_clock, which answers
    // cycles_at_suspend only while this is true.
    timekeeping_suspended = true;
    clocksource_start_suspend_timing(tk->mono.source_clock, tk->mono.last_cycles);

    if (persistent_exists) {
        // the persistent clock counts whole seconds: keep the difference of
        // repeated suspends instead of accumulating the rounding
        timespec64 delta = timespec64_sub({tk->wall_sec, (long)(tk->mono.shifted_ns >> tk->mono.shift)}, suspend_time);
        // With a small drift suspend_time becomes wall time minus old_delta: wall 100.7,
        // persistent 100 and old_delta 0.2 give delta 0.7, delta_delta 0.5 and suspend_time 100.5.
        // A larger jump, as after a clock was set, becomes the new reference and suspend_time
        // stays as read.
        timespec64 delta_delta = timespec64_sub(delta, old_delta);
        if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
            old_delta = delta;
        else
            suspend_time = timespec64_add(suspend_time, delta_delta);
    }
    tk_update(tk, TK_MIRROR);
    halt_fast_timekeeper(tk);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);

    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    timekeeper *tk = &tk_core.tk;
    clocksource *clock = tk->mono.source_clock;
    unsigned long flags;
    timespec64 ts_new, ts_delta;
    bool inject = false;

    read_persistent_clock64(&ts_new);
    clockevents_resume();
    clocksource_resume();

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    u64 cycle_now = tk_clock_read(&tk->mono);
    u64 nsec = clocksource_stop_suspend_timing(clock, cycle_now);
    // The suspend timing of the clocksource wins over the persistent clock. If neither shows that
    // time passed, nothing is injected and sleep_time_needed stays set.
    if (nsec > 0) {
        ts_delta = ns_to_timespec64((s64)nsec);
        inject = true;
    } else if (timespec64_compare(&ts_new, &suspend_time) > 0) {
        ts_delta = timespec64_sub(ts_new, suspend_time);
        inject = true;
    }
    if (inject) {
        sleep_time_needed = false;
        __timekeeping_inject_sleeptime(tk, &ts_delta);
    }
    // Both bases restart here; otherwise the next read would count the cycles since suspend as
    // monotonic time.
    tk->mono.last_cycles = cycle_now;
    tk->raw.last_cycles = cycle_now;
    tk->ntp_err = 0;
    timekeeping_suspended = false;
    tk_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);

    // FIXME: the soft-lockup watchdog and timer file descriptors are told
    // once they exist.
    tick_resume();
}

void ktime_get_snapshot(system_time_snapshot *systime_snapshot)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    u64 now;
    s64 base_raw, base_real, nsec_raw, nsec_real;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        // One counter value serves both conversions, so real and raw describe the same instant.
        // The fields filled in the loop are final only once the retry check passes.
        now = tk_clock_read(&tk->mono);
        systime_snapshot->cs_id = tk->mono.source_clock->id;
        systime_snapshot->cs_change_seq = tk->cs_change_seq;
        systime_snapshot->was_set_seq = tk->was_set_seq;
        base_real = tk->mono.base_ns + tk->offset_real;
        base_raw = tk->raw.base_ns;
        nsec_real = (s64)(((now - tk->mono.last_cycles) & tk->mono.mask) * tk->mono.mult + tk->mono.shifted_ns >>
                          tk->mono.shift);
        nsec_raw = (s64)(((now - tk->raw.last_cycles) & tk->raw.mask) * tk->raw.mult + tk->raw.shifted_ns >>
                         tk->raw.shift);
    } while (tk_read_retry(&tk_core.seq, seq));
    systime_snapshot->cycles = now;
    systime_snapshot->real = base_real + nsec_real;
    systime_snapshot->raw = base_raw + nsec_raw;
}
