// The NTP loop as timekeeping uses it every tick and every second: the tick
// length that steers the clock's rate, the phase and slew corrections, the
// leap-second state machine and the error bookkeeping. All of it runs under
// the timekeeper lock.
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/timekeeping.h>
#include <ovrel/compiler.h>
#include <ovrel/timex.h>

// Keeps the length of a tick as ns with 32 fraction bits, and bends it so that the clock drifts
// towards the reference instead of jumping. Requests enter through __do_adjtimex, which updates
// the shared static state; ntp_update_frequency turns the nominal tick and frequency into
// tick_len_base. Once a second second_overflow rebuilds tick_len from that base plus a share of
// the phase offset and the adjtime slew, and moves the leap-second state on. Timekeeping picks the
// result up through ntp_tick_length. Nothing here takes a lock, so callers must already hold the
// one that guards this state.
#define NTP_SCALE_SHIFT 32
#define NTP_PHASE_LIMIT 16000000L // µs
#define MAXFREQ_SCALED ((s64)500000 << NTP_SCALE_SHIFT)
#define MAXTC 10
#define MAX_TICKADJ 500L // µs per second
// The slew cap spread over one second's ticks: 500 µs at 250 ticks a second is 2000 ns per tick,
// before scaling.
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / HZ)
#define SECS_PER_DAY 86400

static long user_tick_us = USEC_PER_SEC / USER_HZ;
static unsigned long jiffy_ns;
static u64 tick_len;
static u64 tick_len_base;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
// Remaining phase error divided by HZ, in ns with 32 fraction bits, so a share of it can be added
// straight to tick_len.
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
// Frequency correction in ns per second with 32 fraction bits; 1 ppm is 1000 << 32.
static s64 time_freq;
static long time_adjust;
static s64 ntp_tick_adj;
// TIME64_MAX stands for no leap second scheduled.
static time64_t next_leap_sec = TIME64_MAX;

static void ntp_update_frequency(void)
{
    u64 second_length = (u64)(user_tick_us * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
    second_length += (u64)ntp_tick_adj;
    // A negative correction works through unsigned wraparound, as the sum itself stays positive.
    second_length += (u64)time_freq;
    jiffy_ns = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = second_length / HZ;
    // the change applies at once, not at the next second
    tick_len += new_base - tick_len_base;
    // Only the difference between the bases went into tick_len, so the phase and slew parts
    // already added for this second survive.
    tick_len_base = new_base;
}

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    // Must follow ntp_update_frequency, which carries old corrections over; this assignment drops
    // them. The learned time_freq is kept.
    tick_len = tick_len_base;
    time_offset = 0;
    next_leap_sec = TIME64_MAX;
}

u64 ntp_tick_length(void) { return tick_len; }

// Reports insertions only; a pending deletion yields KTIME_MAX.
ktime_t ntp_get_next_leap(void)
{
    if (time_state == TIME_INS && (time_status & STA_INS)) {
        ktime_t ret;
        // An unscheduled leap (TIME64_MAX) overflows here and so also comes out as KTIME_MAX.
        if (__builtin_mul_overflow(next_leap_sec, (s64)NSEC_PER_SEC, &ret))
            return KTIME_MAX;
        return ret;
    }
    return KTIME_MAX;
}

// Returns -1 when a second is to be repeated, 1 when one is to be skipped, otherwise 0. The leap
// tests compare for equality, so secs has to pass through the scheduled value.
int second_overflow(time64_t secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS) {
            time_state = TIME_INS;
            // The coming midnight: secs 86500 gives 86500 + 86400 - 100 = 172800.
            next_leap_sec = secs + SECS_PER_DAY - (secs % SECS_PER_DAY);
        } else if (time_status & STA_DEL) {
            time_state = TIME_DEL;
            // One second before midnight, the second to be skipped: 86500 gives 86500 + 86400 -
            // 101 = 172799.
            next_leap_sec = secs + SECS_PER_DAY - ((secs + 1) % SECS_PER_DAY);
        }
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == next_leap_sec) {
            leap = -1;
            // next_leap_sec stays set for one more second, because __do_adjtimex compares against
            // it in TIME_OOP.
            time_state = TIME_OOP;
            pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == next_leap_sec) {
            leap = 1;
            next_leap_sec = TIME64_MAX;
            time_state = TIME_WAIT;
            pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        next_leap_sec = TIME64_MAX;
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Waits until both request bits are cleared; otherwise the same request would schedule
        // another leap the next day.
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    time_maxerror += MAXFREQ / NSEC_PER_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    // the phase correction: a fraction of the remaining offset this second
    s64 delta = time_offset >= 0 ? time_offset >> (time_constant + 2)
                                 : -((-time_offset) >> (time_constant + 2));
    // With time_constant 2 the share is 1/16: a 1 ms offset is stored as 4000 ns per tick at HZ
    // 250, so 250 ns go on each tick, 62.5 µs over the second.
    time_offset -= delta;
    tick_len = tick_len_base + (u64)delta;

    // Slew is paid out at no more than 500 µs a second: 1200 µs takes 500, 500, then 200.
    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_len += (u64)MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_len -= (u64)MAX_TICKADJ_SCALED;
    } else {
        tick_len += (u64)(((s64)time_adjust * NSEC_PER_USEC / HZ) << NTP_SCALE_SHIFT);
        time_adjust = 0;
    }
    return leap;
}

void ntp_init(void)
{
    ntp_clear();
    // FIXME: the 11-minute real-time-clock sync comes with the real-time-clock class.
}

// Test and adjtimex hooks: the status bits and the leap-second state.
int ntp_get_status(void) { return time_status; }
void ntp_set_status(int status) { time_status = status; }
int ntp_get_state(void) { return time_state; }

#define MAXPHASE 500000000L // ns
#define MAXTIMECONST 10
#define MAXTAI 100000
#define MINSEC 256
#define MAXSEC 2048
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
// Rounded up so that converting a frequency to the scaled form and back does not lose a unit to
// truncation.
#define PPM_SCALE_INV ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1)
#define MAXFREQ_SCALED_CONST ((s64)MAXFREQ << NTP_SCALE_SHIFT)

static time64_t time_reftime;

static s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Arithmetic shift that rounds towards zero for negative values, as the
// scaled conversions are symmetric.
static s64 shift_right_sym(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }

// Takes a new measured offset, in µs or ns according to STA_NANO. It replaces the remaining phase
// error and also nudges the frequency by how long that error took to build up.
static void ntp_update_offset(long offset)
{
    if (!(time_status & STA_PLL))
        return;
    s64 off = offset;
    if (!(time_status & STA_NANO)) {
        // Clamped before the multiplication so that a huge µs value cannot overflow.
        off = clamp_s64(off, -USEC_PER_SEC, USEC_PER_SEC);
        off *= NSEC_PER_USEC;
    }
    off = clamp_s64(off, -MAXPHASE, MAXPHASE);

    time64_t now = ktime_get_real_seconds();
    // With STA_FREQHOLD a zero interval cancels both loops' frequency terms, leaving just the
    // phase correction.
    s64 secs = (time_status & STA_FREQHOLD) ? 0 : now - time_reftime;
    time_reftime = now;

    // frequency-locked loop above the interval bounds
    s64 freq_adj = 0;
    time_status &= ~STA_MODE;
    // An interval of 300 s uses this loop only if STA_FLL is set; 3000 s uses it regardless.
    if (secs >= MINSEC && ((time_status & STA_FLL) || secs > MAXSEC)) {
        time_status |= STA_MODE;
        // |off| <= MAXPHASE keeps these products within 64 bits, so no
        // 128-bit division (which the kernel has no helper for) is needed.
        freq_adj = off * (1LL << (NTP_SCALE_SHIFT - 2)) / secs;
    }
    // phase-locked loop
    secs = secs < (1LL << (time_constant + 3)) ? secs : (1LL << (time_constant + 3));
    // Adds off * secs / 2^(2 * (time_constant + 4)) ns per second: 1,000,000 ns over 16 s at
    // constant 2 gives 16,000,000 / 4096, about 3906. The shift stays positive because
    // time_constant never exceeds 10.
    freq_adj += (s64)((__int128)(off * secs) << (NTP_SCALE_SHIFT - 2 * (time_constant + 4)));
    time_freq = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED_CONST, MAXFREQ_SCALED_CONST);
    time_offset = off * (1LL << NTP_SCALE_SHIFT) / HZ;
}

static void process_adj_status(const __kernel_timex *txc, time64_t now)
{
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        next_leap_sec = TIME64_MAX;
    }
    // Starts the interval when the loop is switched on, so the first offset is not measured
    // against a stale reference time.
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = now;
    // the read-only bits stay
    time_status &= 0xFF00;
    // Writable bits are replaced, not merged: a caller that leaves out STA_UNSYNC marks the clock
    // synchronised.
    time_status |= txc->status & ~0xFF00;
}

// The order matters: status and unit bits come first because the time constant and offset steps
// read them, and the constant is set before the offset that uses it.
static void process_adjtimex_modes(const __kernel_timex *txc, time64_t now, s32 *time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc, now);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        // The user value is ppm with 16 fraction bits: 65536 (1 ppm) becomes 1000 << 32.
        time_freq = txc->freq * PPM_SCALE;
        time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED_CONST, MAXFREQ_SCALED_CONST);
    }
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = (long)clamp_s64(txc->maxerror, 0, NTP_PHASE_LIMIT);
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = (long)clamp_s64(txc->esterror, 0, NTP_PHASE_LIMIT);
    if (txc->modes & ADJ_TIMECONST) {
        long c = (long)clamp_s64(txc->constant, 0, MAXTC);
        // In µs mode the constant is raised by 4, then capped: 3 becomes 7, and 8 becomes 10.
        if (!(time_status & STA_NANO))
            c += 4;
        time_constant = c > MAXTC ? MAXTC : c;
    }
    // Shares the constant field with ADJ_TIMECONST; an out-of-range value leaves the TAI offset
    // unchanged.
    if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAXTAI)
        *time_tai = (s32)txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset((long)txc->offset);
    if (txc->modes & ADJ_TICK)
        user_tick_us = (long)txc->tick;
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

// Applies the requested modes, then fills txc with the resulting state, so modes of 0 is a pure
// read. The return value is the leap state, or TIME_ERROR while unsynchronised.
int __do_adjtimex(__kernel_timex *txc, const timespec64 *ts, s32 *time_tai)
{
    int result;
    if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        long save_adjust = time_adjust;
        // The extra bit of ADJ_OFFSET_SS_READ asks for a read only; either way the caller gets the
        // slew that was left before the call.
        if (!(txc->modes & ADJ_OFFSET_SS_READ & ~ADJ_OFFSET_SINGLESHOT)) {
            time_adjust = (long)txc->offset;
            ntp_update_frequency();
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, ts->tv_sec, time_tai);
        txc->offset = shift_right_sym(time_offset * HZ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset = txc->offset / NSEC_PER_USEC;
    }

    result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    // Shifts by 19 before multiplying because the full product would not fit in 64 bits. For 1
    // ppm, 1000 << 32 becomes 8,192,000, and the multiply and final shift give 65536 again.
    txc->freq = shift_right_sym(shift_right_sym(time_freq, PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = MAXFREQ_SCALED_CONST / PPM_SCALE;
    txc->tick = user_tick_us;
    txc->tai = *time_tai;
    // no pulse-per-second discipline in this kernel
    txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->shift = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

    // the leap second as a reader during it should see it
    if (unlikely(ts->tv_sec >= next_leap_sec)) {
        // The time has reached the leap but second_overflow has not run yet, so only the reply is
        // adjusted: at 172800 the reader sees 172799 with TIME_OOP. The stored state is left
        // alone.
        if (time_state == TIME_INS && (time_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        }
        if (time_state == TIME_DEL && (time_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        }
        // The repeated second is over, though the state has yet to move on.
        if (time_state == TIME_OOP && ts->tv_sec == next_leap_sec)
            result = TIME_WAIT;
    }
    return result;
}

void ntp_notify_cmos_timer(void)
{
    // FIXME: the real-time-clock sync work comes with the real-time-clock class.
}
