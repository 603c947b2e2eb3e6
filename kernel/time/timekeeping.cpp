// The timekeeper: accumulation of the clock source's cycles into the
// system's clocks on every tick, NTP steering of the rate, leap seconds,
// setting and shifting the wall clock, and switching clock sources.
#define pr_fmt(fmt) fmt
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/jiffies.h>
#include <ovrel/log2.h>
#include <ovrel/module.h>
#include <ovrel/notifier.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/stop_machine.h>
#include <ovrel/string.h>
#include <ovrel/tick.h>
#include <ovrel/timex.h>
#include "timekeeping_internal.h"

// Keeps the live timekeeper in tk_core and lets readers combine its bases with a fresh counter
// read, retrying when tk_core.seq shows that a writer was active. The tick goes through
// timekeeping_advance, which accumulates the elapsed cycles into the shadow copy, steers the rate
// and copies the result over the live one. Setting, shifting or switching the clock changes the
// live copy directly, so those paths pass TK_MIRROR to tk_update to bring the shadow level again.
// Writers take timekeeper_lock first and open the sequence inside it; tk_update also feeds the
// latches of the fast readers.
tk_core_state tk_core;
// Serialises the writers of tk_core, of the shadow copy and of the fast latches. Readers do
// without it and depend on the sequence count or the latch.
DEFINE_SPINLOCK(timekeeper_lock);
bool timekeeping_suspended;
// The copy the tick advances before it is published to the live one.
static timekeeper shadow_timekeeper;
// The chain runs with timekeeper_lock held and interrupts off, so a callback must neither sleep
// nor take that lock.
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

// Two-copy latches for the lock-free readers (usable from NMI context).
struct fast_timekeeper {
    // The low bit selects the copy for readers: base[0] when even, base[1] when odd.
    u32 seq;
    clock_read_base base[2];
};
static fast_timekeeper tk_fast_mono, tk_fast_raw;

// Before any clock source: reads as zero.
static u64 dummy_clock_read(clocksource *) { return 0; }
// Its reads stay at 0, so time stands still until tk_setup_internals installs a real source. Its
// address also serves as the mark for "no real clock yet" in several checks below.
static clocksource dummy_clock = {.read = dummy_clock_read, .mask = ~0ULL, .mult = 1, .name = "dummy"};

// Writes the new base into the two copies one after the other, so that one of them is complete at
// any moment. A reader that interrupts the writer finds a steady seq and finishes without waiting.
// Nothing here excludes a second writer and seq is not incremented atomically, so calls have to be
// serialised.
static void update_fast_timekeeper(const clock_read_base *tkr, fast_timekeeper *tkf)
{
    // odd: readers use copy 1 while copy 0 is written, and the other way round
    __atomic_store_n(&tkf->seq, tkf->seq + 1, __ATOMIC_RELEASE);
    smp_wmb();
    tkf->base[0] = *tkr;
    smp_wmb();
    __atomic_store_n(&tkf->seq, tkf->seq + 1, __ATOMIC_RELEASE);
    // The even seq must be visible before copy 1 changes, or readers could still be sent to the
    // copy being written.
    smp_wmb();
    tkf->base[1] = *tkr;
}

void tk_fast_publish(const clock_read_base *tkr, bool raw)
{
    update_fast_timekeeper(tkr, raw ? &tk_fast_raw : &tk_fast_mono);
}

static u64 fast_read(const clock_read_base *tkr)
{
    u64 delta = (tk_clock_read(tkr) - tkr->last_cycles) & tkr->mask;
    return (delta * tkr->mult + tkr->shifted_ns) >> tkr->shift;
}

// Repeats when seq moved during the calculation, because the chosen copy may have been overwritten
// meanwhile. The flag real changes only the base; the cycle part is the same for both clocks.
static u64 ktime_get_fast_ns(fast_timekeeper *tkf, bool real)
{
    u32 seq;
    u64 now;
    do {
        seq = __atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE);
        const clock_read_base *tkr = &tkf->base[seq & 1];
        now = (u64)(real ? tkr->base_real_ns : tkr->base_ns) + fast_read(tkr);
        smp_rmb();
    } while (seq != __atomic_load_n(&tkf->seq, __ATOMIC_RELAXED));
    return now;
}

u64 ktime_get_mono_fast_ns(void) { return ktime_get_fast_ns(&tk_fast_mono, false); }
u64 ktime_get_raw_fast_ns(void) { return ktime_get_fast_ns(&tk_fast_raw, false); }
u64 ktime_get_boot_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.tk.offset_boot); }
u64 ktime_get_tai_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.tk.offset_tai); }
u64 ktime_get_real_fast_ns(void) { return ktime_get_fast_ns(&tk_fast_mono, true); }

// Takes real and monotonic time from one counter read, so both describe the same instant, which
// separate calls of the fast readers could not promise.
void ktime_get_fast_timestamps(ktime_timestamps *snap)
{
    u32 seq;
    u64 mono;
    do {
        seq = __atomic_load_n(&tk_fast_mono.seq, __ATOMIC_ACQUIRE);
        const clock_read_base *tkr = &tk_fast_mono.base[seq & 1];
        mono = fast_read(tkr);
        snap->real = (u64)tkr->base_real_ns + mono;
        snap->mono = (u64)tkr->base_ns + mono;
        smp_rmb();
    } while (seq != __atomic_load_n(&tk_fast_mono.seq, __ATOMIC_RELAXED));
    snap->boot = snap->mono + (u64)READ_ONCE(tk_core.tk.offset_boot);
}

static s64 ts_to_ns_sat(timespec64 ts) { return timespec64_to_ns(&ts); }

// Keeps offset_real = -wall_to_mono and offset_tai in step with it.
void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
    // Negating both fields can leave negative nanoseconds, which the next call repairs: {-900 s,
    // 250,000,000 ns} becomes {900, -250,000,000} and then {899, 750,000,000}.
    timespec64 neg = {-tk->wall_to_mono.tv_sec, -tk->wall_to_mono.tv_nsec};
    set_normalized_timespec64(&neg, neg.tv_sec, neg.tv_nsec);
    // Tests the old pair before replacing it; a warning means that some earlier writer changed
    // wall_to_mono or offset_real without the other.
    WARN_ON_ONCE(tk->offset_real != ts_to_ns_sat(neg));
    tk->wall_to_mono = wtm;
    set_normalized_timespec64(&neg, -wtm.tv_sec, -wtm.tv_nsec);
    tk->offset_real = ts_to_ns_sat(neg);
    tk->offset_tai = tk->offset_real + (s64)tk->tai_seconds * NSEC_PER_SEC;
}

// Moves whole seconds out of the shifted nanoseconds, which leaves both fractions below one
// second. Unlike accumulate_nsecs_to_secs it does not call second_overflow, so no leap second is
// handled on this path.
static void tk_normalize(timekeeper *tk)
{
    while (tk->mono.shifted_ns >= ((u64)NSEC_PER_SEC << tk->mono.shift)) {
        tk->mono.shifted_ns -= (u64)NSEC_PER_SEC << tk->mono.shift;
        tk->wall_sec++;
    }
    while (tk->raw.shifted_ns >= ((u64)NSEC_PER_SEC << tk->raw.shift)) {
        tk->raw.shifted_ns -= (u64)NSEC_PER_SEC << tk->raw.shift;
        tk->raw_seconds++;
    }
}

// Expects tv_nsec from 0 to 999,999,999; a step back carries its sign in the seconds, so -1.5 s
// comes as -2 s and 500,000,000 ns. The caller has to move wall_to_mono the other way, or
// monotonic time would jump too.
void tk_xtime_add(timekeeper *tk, const timespec64 *ts)
{
    tk->wall_sec += ts->tv_sec;
    tk->mono.shifted_ns += (u64)ts->tv_nsec << tk->mono.shift;
    tk_normalize(tk);
}

static timespec64 tk_xtime(const timekeeper *tk)
{
    return {tk->wall_sec, (long)(tk->mono.shifted_ns >> tk->mono.shift)};
}

// Brings both bases up to the counter's current value.
void tk_forward_now(timekeeper *tk)
{
    u64 now = tk_clock_read(&tk->mono);
    // The mask keeps the difference right when the counter wraps: with a 32-bit mask, going from
    // 0xFFFFFFF0 to 0x10 gives 0x20 cycles.
    u64 delta = (now - tk->mono.last_cycles) & tk->mono.mask;
    tk->mono.last_cycles = now;
    tk->raw.last_cycles = now;
    tk->mono.shifted_ns += delta * tk->mono.mult;
    tk->raw.shifted_ns += delta * tk->raw.mult;
    tk_normalize(tk);
}

static void tk_update_leap_state(timekeeper *tk)
{
    tk->next_leap = ntp_get_next_leap();
    // NTP gives the leap instant in real time; subtracting offset_real turns it into monotonic
    // time, which ktime_get_update_offsets_now compares it with. KTIME_MAX means that none is
    // pending and must stay as it is.
    if (tk->next_leap != KTIME_MAX)
        tk->next_leap -= tk->offset_real;
}

// Computes the bases that readers add their nanoseconds to. base_ns leaves out mono.shifted_ns,
// since the readers add that fraction themselves; including it here would count it twice.
static void tk_update_ktime_data(timekeeper *tk)
{
    u64 seconds = (u64)(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u32 nsec = (u32)tk->wall_to_mono.tv_nsec;
    tk->mono.base_ns = (s64)(seconds * NSEC_PER_SEC + nsec);
    // Both parts are below one second, so one carry is enough and the sum fits 32 bits:
    // 600,000,000 + 500,000,000 gives 1,100,000,000 and mono_sec goes up by one.
    nsec += (u32)(tk->mono.shifted_ns >> tk->mono.shift);
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->mono_sec = (s64)seconds;
    tk->raw.base_ns = tk->raw_seconds * NSEC_PER_SEC;
}

// Recomputes what is derived from the basic fields and publishes it to the vDSO, the notifier
// chain and the fast latches. It runs under timekeeper_lock inside the write section. The order
// matters: base_real_ns is built from the new base_ns and has to be ready before the latches copy
// it.
void tk_update(timekeeper *tk, unsigned int action)
{
    if (action & TK_CLEAR_NTP) {
        tk->ntp_err = 0;
        ntp_clear();
    }
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    tk->mono.base_real_ns = tk->mono.base_ns + tk->offset_real;
    update_fast_timekeeper(&tk->mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->raw, &tk_fast_raw);
    if (action & TK_CLOCK_WAS_SET)
        tk->was_set_seq++;
    // The mirror comes last so that the shadow also gets the new was_set_seq. It copies tk_core.tk
    // and not tk, so the flag belongs to callers that changed the live copy; the tick, which
    // passes the shadow, leaves it out.
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

// Switches both bases to the new clock and derives the per-tick amounts from its mult and shift.
// Callers that keep the running time first call tk_forward_now, because last_cycles restarts from
// the new counter and cycles not yet accumulated would be lost.
static void tk_setup_internals(timekeeper *tk, clocksource *clock)
{
    tk->cs_change_seq++;
    clocksource *old_clock = tk->mono.source_clock;
    tk->mono.source_clock = clock;
    tk->mono.mask = clock->mask;
    tk->mono.last_cycles = clock->read(clock);
    tk->raw.source_clock = clock;
    tk->raw.mask = clock->mask;
    tk->raw.last_cycles = tk->mono.last_cycles;

    u64 ntp_interval = (u64)TICK_NSEC << clock->shift;
    // Rounds to the nearest number of cycles per tick. With a tick of 4,000,000 ns, shift 8 and
    // mult 768 this gives 1,333,333 cycles, worth 1,023,999,744 shifted ns; the missing 256, or 1
    // ns, becomes tick_remainder.
    u64 interval = (ntp_interval + clock->mult / 2) / clock->mult;
    if (!interval)
        interval = 1;
    tk->cycles_per_tick = interval;
    tk->shifted_ns_per_tick = interval * clock->mult;
    tk->tick_remainder = (s64)(ntp_interval - tk->shifted_ns_per_tick);
    tk->raw_shifted_ns_per_tick = interval * clock->mult;

    // The accumulated fraction is scaled by the old clock's shift and must be rescaled, or it
    // would stand for a different time. After the dummy clock there is nothing to carry over.
    if (old_clock && old_clock != &dummy_clock) {
        int shift_change = (int)clock->shift - (int)old_clock->shift;
        if (shift_change < 0) {
            tk->mono.shifted_ns >>= -shift_change;
            tk->raw.shifted_ns >>= -shift_change;
        } else {
            tk->mono.shifted_ns <<= shift_change;
            tk->raw.shifted_ns <<= shift_change;
        }
    }
    tk->mono.shift = clock->shift;
    tk->raw.shift = clock->shift;
    tk->mono.mult = clock->mult;
    tk->raw.mult = clock->mult;
    tk->ntp_err = 0;
    // ntp_err and ntp_tick_len carry 32 fractional bits whatever the clock's shift is; this is the
    // extra shift that brings clock-scaled values to that scale.
    tk->ntp_err_shift = 32 - clock->shift;
    tk->ntp_tick_len = ntp_interval << tk->ntp_err_shift;
    tk->mult_err_bump = 0;
    tk->skip_next_second = 0;
}

// Carries whole seconds of the monotonic base into wall_sec and runs the
// once-a-second NTP work; answers TK_CLOCK_WAS_SET when a leap second acted.
static unsigned int accumulate_nsecs_to_secs(timekeeper *tk)
{
    u64 nsecps = (u64)NSEC_PER_SEC << tk->mono.shift;
    unsigned int clock_set = 0;
    while (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        tk->wall_sec++;
        // This second was already counted once and then taken back by timekeeping_adjust, so
        // second_overflow must not run for it again.
        if (tk->skip_next_second) {
            tk->skip_next_second = 0;
            continue;
        }
        int leap = second_overflow(tk->wall_sec);
        if (leap) {
            tk->wall_sec += leap;
            // The opposite step keeps monotonic time even. For an inserted second leap is -1:
            // wall_sec goes back by one, wall_to_mono goes up by one and their sum stays the same.
            // tai_seconds also goes up by one, which leaves offset_tai unchanged.
            timespec64 ts = {tk->wall_to_mono.tv_sec - leap, tk->wall_to_mono.tv_nsec};
            tk_set_wall_to_mono(tk, ts);
            tk->tai_seconds -= leap;
            tk->offset_tai = tk->offset_real + (s64)tk->tai_seconds * NSEC_PER_SEC;
            clock_set = TK_CLOCK_WAS_SET;
        }
    }
    return clock_set;
}

// Accumulates 2^shift tick intervals; answers the cycles left.
static u64 logarithmic_accumulation(timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
    u64 interval = tk->cycles_per_tick << shift;
    // The chunk is larger than what is left; the caller then tries again with a smaller shift.
    if (offset < interval)
        return offset;
    offset -= interval;
    tk->mono.last_cycles += interval;
    tk->raw.last_cycles += interval;
    tk->mono.shifted_ns += tk->shifted_ns_per_tick << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);
    tk->raw.shifted_ns += tk->raw_shifted_ns_per_tick << shift;
    u64 nsecps = (u64)NSEC_PER_SEC << tk->raw.shift;
    while (tk->raw.shifted_ns >= nsecps) {
        tk->raw.shifted_ns -= nsecps;
        tk->raw_seconds++;
    }
    // The error grows by the length NTP wants for these ticks and shrinks by the length that was
    // accumulated, so a positive ntp_err means that the clock is behind.
    tk->ntp_err += (s64)(tk->ntp_tick_len << shift);
    tk->ntp_err -= (s64)((tk->shifted_ns_per_tick + (u64)tk->tick_remainder) << (tk->ntp_err_shift + shift));
    return offset;
}

// Steers mult towards the NTP tick length; offset is the cycles not yet
// accumulated, whose time must not jump when mult changes.
static void timekeeping_adjust(timekeeper *tk, s64 offset)
{
    u32 mult;
    if (likely(tk->ntp_tick_len == ntp_tick_length())) {
        // The tick length is unchanged, so taking back the last extra 1 gives the plain multiplier
        // again without a division.
        mult = tk->mono.mult - tk->mult_err_bump;
    } else {
        tk->ntp_tick_len = ntp_tick_length();
        mult = tk->cycles_per_tick
                   ? (u32)(((tk->ntp_tick_len >> tk->ntp_err_shift) - (u64)tk->tick_remainder) / tk->cycles_per_tick)
                   : 0;
    }
    // An integer mult can rarely match the wanted rate exactly. While the clock is behind, mult
    // runs one higher, and it drops back once the error is gone, so the average comes close to the
    // NTP rate.
    tk->mult_err_bump = tk->ntp_err > 0 ? 1 : 0;
    mult += tk->mult_err_bump;

    s32 mult_adj = (s32)(mult - tk->mono.mult);
    if (mult_adj) {
        s64 interval = (s64)tk->cycles_per_tick;
        // For a change of one either way the sign is enough and the multiplications are skipped.
        if (mult_adj == -1) {
            interval = -interval;
            offset = -offset;
        } else if (mult_adj != 1) {
            interval *= mult_adj;
            offset *= mult_adj;
        }
        if (mult_adj > 0 && (u64)tk->mono.mult + (u64)mult_adj > 0xFFFFFFFFULL) {
            WARN_ON_ONCE(1);
        } else {
            tk->mono.mult += (u32)mult_adj;
            tk->shifted_ns_per_tick += (u64)interval;
            // Readers will multiply the leftover cycles by the new mult, so the difference is
            // taken off in advance. With 500 cycles left and mult going from 2560 to 2561, a
            // reading would grow by 500 shifted ns; removing 500 here keeps it the same. The
            // accumulated time is now that much shorter, which ntp_err records.
            tk->mono.shifted_ns -= (u64)offset;
            tk->ntp_err += (s64)((u64)offset << tk->ntp_err_shift);
        }
    }

    clocksource *cs = tk->mono.source_clock;
    if (cs->max_adj) {
        s64 diff = (s64)tk->mono.mult - (s64)cs->mult;
        if (diff < 0)
            diff = -diff;
        if (diff > cs->max_adj)
            pr_warn_once("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk->mono.mult,
                         (long)cs->mult + (long)cs->max_adj);
    }

    // The correction can push the fraction below zero just after a second began. One second is
    // borrowed from wall_sec, and the flag stops the once-a-second work from running twice when
    // that second completes again.
    if (unlikely((s64)tk->mono.shifted_ns < 0)) {
        tk->mono.shifted_ns += (u64)NSEC_PER_SEC << tk->mono.shift;
        tk->wall_sec--;
        tk->skip_next_second = 1;
    }
}

enum timekeeping_adv_mode { TK_ADV_TICK, TK_ADV_FREQ };

// Does the accumulation on the shadow copy, outside the write section, so that readers can go on
// using the live copy until the result is published. Answers true when a leap second changed the
// offsets, in which case the caller has to report a clock change.
static bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
    timekeeper *real_tk = &tk_core.tk;
    timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;
    unsigned long flags;

    spin_lock_irqsave(&timekeeper_lock, flags);
    if (unlikely(timekeeping_suspended)) {
        spin_unlock_irqrestore(&timekeeper_lock, flags);
        return false;
    }
    u64 offset = (tk_clock_read(&tk->mono) - tk->mono.last_cycles) & tk->mono.mask;
    // A tick that comes before a full interval has passed leaves the cycles for later. TK_ADV_FREQ
    // goes on even then, so that a new rate reaches mult at once.
    if (offset < real_tk->cycles_per_tick && mode == TK_ADV_TICK) {
        spin_unlock_irqrestore(&timekeeper_lock, flags);
        return false;
    }

    // large gaps (after a tickless sleep) go in halving chunks
    int shift = ilog2(offset) - ilog2(tk->cycles_per_tick);
    if (shift < 0)
        shift = 0;
    // Keeps ntp_tick_len << shift below 2^63, since logarithmic_accumulation adds it to the signed
    // ntp_err.
    int maxshift = 63 - fls64(ntp_tick_length());
    if (shift > maxshift)
        shift = maxshift;
    // With 1,000 cycles per tick and an offset of 10,000 the shift starts at 4. 16,000 is too
    // much, then 8,000 is taken at shift 3, 4,000 is too much again, and 2,000 is taken at shift
    // 1: ten ticks in two additions.
    while (offset >= tk->cycles_per_tick) {
        offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
        if (offset < tk->cycles_per_tick << shift)
            shift--;
    }

    timekeeping_adjust(tk, (s64)offset);
    // The adjustment may have raised the fraction past a full second, so the carry runs once more
    // before publishing.
    clock_set |= accumulate_nsecs_to_secs(tk);

    tk_write_begin(&tk_core.seq);
    tk_update(tk, clock_set);
    memcpy(real_tk, tk, sizeof(*tk));
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return clock_set != 0;
}

// Only a leap second makes the tick path answer true; timers on real time then have to learn the
// new offset.
void update_wall_time(void)
{
    if (timekeeping_advance(TK_ADV_TICK))
        clock_was_set_delayed();
}

// Called with the timekeeper lock held when the NTP frequency or tick changed.
bool timekeeping_advance_freq(void) { return timekeeping_advance(TK_ADV_FREQ); }

void do_timer(unsigned long ticks)
{
    jiffies = jiffies + ticks;
    calc_global_load();
}

int do_settimeofday64(const timespec64 *ts)
{
    timekeeper *tk = &tk_core.tk;
    unsigned long flags;
    int ret = 0;

    if (!timespec64_valid_settod(ts))
        return -EINVAL;

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    tk_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 ts_delta = timespec64_sub(*ts, xt);
    // Say real time is 1000 s and monotonic time 100 s, so wall_to_mono is -900. Setting 50 gives
    // a delta of -950, and -900 is greater, so it is refused. Setting 200 gives -800; wall_to_mono
    // becomes -100 and monotonic time is still 100.
    if (timespec64_compare(&tk->wall_to_mono, &ts_delta) > 0) {
        // the new time would lie before the boot instant
        ret = -EINVAL;
    } else {
        tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts_delta));
        tk->wall_sec = ts->tv_sec;
        tk->mono.shifted_ns = (u64)ts->tv_nsec << tk->mono.shift;
    }
    // Runs after a refusal too, because tk_forward_now has already changed the live copy and the
    // shadow must follow. Note that this also clears the NTP state.
    tk_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    if (!ret) {
        // FIXME: the set time is logged to audit once the audit subsystem exists.
        add_device_randomness(ts, sizeof(*ts));
    }
    return ret;
}

// Shifts real time by a signed amount and leaves monotonic time where it is, by moving
// wall_to_mono the other way. The result must be a valid time and must not lie before the boot
// instant.
int timekeeping_inject_offset(const timespec64 *ts)
{
    timekeeper *tk = &tk_core.tk;
    unsigned long flags;
    int ret = 0;

    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    tk_forward_now(tk);
    timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
    if (timespec64_compare(&tk->wall_to_mono, ts) > 0 || !timespec64_valid_settod(&tmp)) {
        ret = -EINVAL;
    } else {
        tk_xtime_add(tk, ts);
        tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *ts));
    }
    // the time was forwarded either way
    tk_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);

    clock_was_set(CLOCK_SET_WALL);
    return ret;
}

// The first time zone set with no time: the hardware clock kept local time,
// so real time moves by the zone once.
void timekeeping_warp_clock(void)
{
    // The field counts minutes west of UTC, so local time is behind by that much: 300 moves real
    // time forward by 18,000 s.
    if (sys_tz.tz_minuteswest != 0) {
        timespec64 adjust = {(time64_t)sys_tz.tz_minuteswest * 60, 0};
        set_normalized_timespec64(&adjust, adjust.tv_sec, 0);
        if (timekeeping_inject_offset(&adjust) != 0)
            pr_warn("timekeeping: time zone warp refused\n");
    }
}

// Runs through stop_machine and returns 0 even when the new clock could not be used. The old clock
// then simply stays, and timekeeping_notify finds this out by comparing source_clock.
static int change_clocksource(void *data)
{
    timekeeper *tk = &tk_core.tk;
    clocksource *new_cs = (clocksource *)data, *old = nullptr;
    unsigned long flags;

    // the new clock's module stays while timekeeping uses it
    bool usable = !new_cs->owner || try_module_get(new_cs->owner);
    if (usable && new_cs->enable && new_cs->enable(new_cs)) {
        if (new_cs->owner)
            module_put(new_cs->owner);
        usable = false;
    }

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    // Books the time up to now with the old counter; after the switch its cycles could no longer
    // be converted.
    tk_forward_now(tk);
    if (usable) {
        old = tk->mono.source_clock;
        tk_setup_internals(tk, new_cs);
    }
    tk_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);

    // The old clock is disabled and its module released only now that the timekeeper has stopped
    // reading it.
    if (old && old != &dummy_clock) {
        if (old->disable)
            old->disable(old);
        if (old->owner)
            module_put(old->owner);
    }
    return 0;
}

int timekeeping_notify(clocksource *clock)
{
    timekeeper *tk = &tk_core.tk;
    if (tk->mono.source_clock == clock)
        return 0;
    cpumask self = {};
    cpumask_set_cpu(raw_smp_processor_id(), &self);
    stop_machine_cpuslocked(change_clocksource, clock, &self);
    tick_clock_notify();
    return tk->mono.source_clock == clock ? 0 : -1;
}

// Reports zero, which timekeeping_init treats as having no persistent clock: no warning is printed
// and real time starts at 0.
void read_persistent_clock64(timespec64 *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void read_persistent_wall_and_boot_offset(timespec64 *wall_time, timespec64 *boot_offset)
{
    read_persistent_clock64(wall_time);
    *boot_offset = ns_to_timespec64((s64)sched_clock());
}

// Whether a persistent clock gave a valid wall time at start-up.
static bool persistent_clock_exists;

// Sets up the live timekeeper from the persistent clock and the default clock source, then mirrors
// it. The mirror matters because the first tick works on the shadow copy.
void timekeeping_init(void)
{
    timekeeper *tk = &tk_core.tk;
    timespec64 wall_time, boot_offset;
    unsigned long flags;

    tk->mono.source_clock = &dummy_clock;
    tk->raw.source_clock = &dummy_clock;
    read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
    if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
        persistent_clock_exists = true;
    } else if (timespec64_to_ns(&wall_time) != 0) {
        pr_warn("Persistent clock returned invalid value");
        wall_time = {0, 0};
    }
    // Without a usable wall time the boot offset would make wall_to_mono positive; with both at
    // zero, real and monotonic time start together.
    if (timespec64_compare(&wall_time, &boot_offset) < 0)
        boot_offset = {0, 0};
    timespec64 wall_to_mono = timespec64_sub(boot_offset, wall_time);

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    ntp_init();
    clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    tk->wall_sec = wall_time.tv_sec;
    // Has to follow tk_setup_internals, which sets the shift used here.
    tk->mono.shifted_ns = (u64)wall_time.tv_nsec << tk->mono.shift;
    tk->raw_seconds = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    tk_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    tk_write_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
}

// Registering and the first call share one hold of the lock, so no update can slip in between and
// be missed by the listener.
int pvclock_gtod_register_notifier(notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    // a new listener learns the current state at once
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.tk);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

// Sequence-counted readers.

void ktime_get_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    timespec64 tomono;
    s64 nsec;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        ts->tv_sec = tk->wall_sec;
        nsec = (s64)timekeeping_get_ns(&tk->mono);
        tomono = tk->wall_to_mono;
    } while (tk_read_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, nsec + tomono.tv_nsec);
}

void ktime_get_real_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    s64 nsec;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        ts->tv_sec = tk->wall_sec;
        nsec = (s64)timekeeping_get_ns(&tk->mono);
    } while (tk_read_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, ts->tv_sec, nsec);
}

void ktime_get_raw_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    s64 nsec;
    do {
        seq = tk_read_begin(&tk_core.seq);
        ts->tv_sec = tk->raw_seconds;
        nsec = (s64)timekeeping_get_ns(&tk->raw);
    } while (tk_read_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, ts->tv_sec, nsec);
}

// Reads no counter, so it is cheaper but shows the time as of the last update, which may be about
// a tick old.
void ktime_get_coarse_real_ts64(timespec64 *ts)
{
    u32 seq;
    do {
        seq = tk_read_begin(&tk_core.seq);
        *ts = tk_xtime(&tk_core.tk);
    } while (tk_read_retry(&tk_core.seq, seq));
}

void ktime_get_coarse_ts64(timespec64 *ts)
{
    u32 seq;
    timespec64 now, mono;
    do {
        seq = tk_read_begin(&tk_core.seq);
        now = tk_xtime(&tk_core.tk);
        mono = tk_core.tk.wall_to_mono;
    } while (tk_read_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

// A single field needs no retry loop; tk_update_ktime_data keeps mono_sec ready for this.
time64_t ktime_get_seconds(void)
{
    WARN_ON_ONCE(timekeeping_suspended);
    return READ_ONCE(tk_core.tk.mono_sec);
}

time64_t ktime_get_real_seconds(void) { return READ_ONCE(tk_core.tk.wall_sec); }

// Whole nanoseconds per cycle, rounded down: mult 2560 with shift 8 gives 10, and a counter faster
// than 1 GHz gives 0.
u32 ktime_get_resolution_ns(void)
{
    u32 seq, nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        nsecs = tk_core.tk.mono.mult >> tk_core.tk.mono.shift;
    } while (tk_read_retry(&tk_core.seq, seq));
    return nsecs;
}

void getboottime64(timespec64 *ts)
{
    *ts = ns_to_timespec64(tk_core.tk.offset_real - tk_core.tk.offset_boot);
}

// Returns the raw counter without a consistency check, since the bits need not form a correct
// time.
unsigned long random_get_entropy_fallback(void)
{
    clock_read_base *tkr = &tk_core.tk.mono;
    clocksource *clock = READ_ONCE(tkr->source_clock);
    if (unlikely(timekeeping_suspended || !clock || clock == &dummy_clock))
        return 0;
    return (unsigned long)clock->read(clock);
}

bool timekeeping_valid_for_hres(void)
{
    u32 seq;
    bool ret;
    do {
        seq = tk_read_begin(&tk_core.seq);
        ret = tk_core.tk.mono.source_clock->flags & CS_VALID_FOR_HRES;
    } while (tk_read_retry(&tk_core.seq, seq));
    return ret;
}

u64 timekeeping_max_deferment(void)
{
    u32 seq;
    u64 ret;
    do {
        seq = tk_read_begin(&tk_core.seq);
        ret = tk_core.tk.mono.source_clock->max_idle_ns;
    } while (tk_read_retry(&tk_core.seq, seq));
    return ret;
}

// Answers the monotonic time and refreshes the caller's offsets in the same consistent read.
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = tk_read_begin(&tk_core.seq);
        base = tk->mono.base_ns;
        nsecs = timekeeping_get_ns(&tk->mono);
        base += (ktime_t)nsecs;
        // The offsets are copied only when the clock was set since the caller's last visit, which
        // *cwsseq remembers.
        if (*cwsseq != tk->was_set_seq) {
            *cwsseq = tk->was_set_seq;
            *offs_real = tk->offset_real;
            *offs_boot = tk->offset_boot;
            *offs_tai = tk->offset_tai;
        }
        // a pending leap second already counts from its instant on
        if (unlikely(base >= tk->next_leap))
            *offs_real = tk->offset_real - NSEC_PER_SEC;
    } while (tk_read_retry(&tk_core.seq, seq));
    return base;
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
    u32 seq;
    ktime_t tconv;
    do {
        seq = tk_read_begin(&tk_core.seq);
        tconv = tmono + (offs == TK_OFFS_REAL ? tk_core.tk.offset_real : offs == TK_OFFS_BOOT ? tk_core.tk.offset_boot : tk_core.tk.offset_tai);
    } while (tk_read_retry(&tk_core.seq, seq));
    return tconv;
}


// The limits of an adjtimex request; -EINVAL or -EPERM for a refused one.
static int timekeeping_validate_timex(const __kernel_timex *txc)
{
    if (txc->modes & 0x8000) {
        // the one-shot adjtime: only with its offset bit
        if (!(txc->modes & ADJ_OFFSET))
            return -EINVAL;
        // In this mode ADJ_NANO lets a request pass without the capability; in the other modes it
        // selects nanoseconds.
        if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        // With USER_HZ at 100 the limits are 9,000 and 11,000 microseconds, 10% either side of
        // 10,000.
        if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    if (txc->modes & ADJ_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        // A negative offset has its sign in the seconds: -1.5 s is tv_sec -2 with tv_usec 500,000.
        if (txc->time.tv_usec < 0)
            return -EINVAL;
        if (txc->modes & ADJ_NANO) {
            if (txc->time.tv_usec >= NSEC_PER_SEC)
                return -EINVAL;
        } else if (txc->time.tv_usec >= USEC_PER_SEC) {
            return -EINVAL;
        }
    }
    // the largest frequency whose product with 65,536,000 fits 64 bits
    if ((txc->modes & ADJ_FREQUENCY) && (txc->freq > 0x20C49BA5E3LL || txc->freq < -0x20C49BA5E3LL))
        return -EINVAL;
    return 0;
}

// Validates the request, injects an offset if asked, then lets __do_adjtimex change the NTP state
// under the lock. An injected offset stays in effect even if the later NTP step returns an error.
int do_adjtimex(__kernel_timex *txc)
{
    timekeeper *tk = &tk_core.tk;
    unsigned long flags;
    bool clock_set = false;

    int ret = timekeeping_validate_timex(txc);
    if (ret)
        return ret;
    add_device_randomness(txc, sizeof(*txc));

    if (txc->modes & ADJ_SETOFFSET) {
        timespec64 delta = {txc->time.tv_sec, (long)txc->time.tv_usec};
        if (!(txc->modes & ADJ_NANO))
            delta.tv_nsec *= NSEC_PER_USEC;
        ret = timekeeping_inject_offset(&delta);
        if (ret)
            return ret;
        // FIXME: the injected offset is logged to audit once audit exists.
    }

    timespec64 ts;
    // Read before the write section opens, because this reader waits on the same sequence count.
    ktime_get_real_ts64(&ts);
    add_device_randomness(&ts, sizeof(ts));

    spin_lock_irqsave(&timekeeper_lock, flags);
    tk_write_begin(&tk_core.seq);
    s32 orig_tai, tai;
    orig_tai = tai = tk->tai_seconds;
    ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
        tk->tai_seconds = tai;
        tk->offset_tai = tk->offset_real + (s64)tai * NSEC_PER_SEC;
        // TK_CLEAR_NTP is left out here, as it would wipe the NTP state that was just set.
        tk_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        clock_set = true;
    }
    // The request may have scheduled or cancelled a leap second. The shadow copy catches up at the
    // next tick, when tk_update computes the value again.
    tk_update_leap_state(tk);
    tk_write_end(&tk_core.seq);
    // The lock is released before timekeeping_advance below, which takes it itself.
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    // FIXME: the NTP change is logged to audit once audit exists.

    // a new rate applies at once
    if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
        clock_set |= timekeeping_advance(TK_ADV_FREQ);
    if (clock_set)
        clock_was_set(CLOCK_SET_WALL);
    ntp_notify_cmos_timer();
    return ret;
}
