// The NTP loop as timekeeping uses it every tick and every second: the tick
// length that steers the clock's rate, the phase and slew corrections, the
// leap-second state machine and the error bookkeeping. All of it runs under
// the timekeeper lock.
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timex.h>

#define NTP_SCALE_SHIFT 32
#define NTP_PHASE_LIMIT 16000000L // µs
#define MAXFREQ_SCALED ((s64)500000 << NTP_SCALE_SHIFT)
#define MAXTC 10
#define MAX_TICKADJ 500L // µs per second
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / HZ)
#define SECS_PER_DAY 86400

static long user_tick_us = USEC_PER_SEC / USER_HZ;
static unsigned long jiffy_ns;
static u64 tick_len;
static u64 tick_len_base;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t next_leap_sec = TIME64_MAX;

static void ntp_update_frequency(void)
{
    u64 second_length = (u64)(user_tick_us * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
    second_length += (u64)ntp_tick_adj;
    second_length += (u64)time_freq;
    jiffy_ns = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = second_length / HZ;
    // the change applies at once, not at the next second
    tick_len += new_base - tick_len_base;
    tick_len_base = new_base;
}

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    tick_len = tick_len_base;
    time_offset = 0;
    next_leap_sec = TIME64_MAX;
}

u64 ntp_tick_length(void) { return tick_len; }

ktime_t ntp_get_next_leap(void)
{
    if (time_state == TIME_INS && (time_status & STA_INS)) {
        ktime_t ret;
        if (__builtin_mul_overflow(next_leap_sec, (s64)NSEC_PER_SEC, &ret))
            return KTIME_MAX;
        return ret;
    }
    return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS) {
            time_state = TIME_INS;
            next_leap_sec = secs + SECS_PER_DAY - (secs % SECS_PER_DAY);
        } else if (time_status & STA_DEL) {
            time_state = TIME_DEL;
            next_leap_sec = secs + SECS_PER_DAY - ((secs + 1) % SECS_PER_DAY);
        }
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == next_leap_sec) {
            leap = -1;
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
    time_offset -= delta;
    tick_len = tick_len_base + (u64)delta;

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
