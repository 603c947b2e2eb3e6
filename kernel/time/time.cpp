// Conversions between the kernel's time units: jiffies, nanoseconds,
// microseconds, milliseconds, the user-visible clock tick and timespecs.
// Pure arithmetic; conversions into jiffies round up so that a time-out is
// never shorter than asked.
#include <ovrel/jiffies.h>
#include <ovrel/ktime.h>
#include <ovrel/percpu.h>

static_assert(HZ == 250 && USER_HZ == 100, "the conversion constants below assume these rates");

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }
u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }
u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

unsigned long __msecs_to_jiffies(unsigned int m)
{
    // a negative int means "forever"
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return ((unsigned long)m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
    // beyond the 32-bit truncation of MAX_JIFFY_OFFSET in microseconds
    if (u > (unsigned int)((u64)MAX_JIFFY_OFFSET * (USEC_PER_SEC / HZ)))
        return MAX_JIFFY_OFFSET;
    return ((unsigned long)u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
unsigned long nsecs_to_jiffies(u64 n) { return nsecs_to_jiffies64(n); }

// Fixed-point constants: seconds scaled by 2^24 ticks, nanoseconds by 2^29
// so that one rounding-up multiplication replaces a division.
#define SEC_JIFFIE_SC 24
#define SEC_CONVERSION ((u64)HZ << SEC_JIFFIE_SC)
#define NSEC_CONVERSION 2251799814ULL
#define NSEC_JIFFIE_SC 29
#define TIMESPEC_JIFFIES_SEC_LIMIT 2199023255LL
#define TIMESPEC_JIFFIES_LIMIT 549755813750UL

unsigned long timespec64_to_jiffies(const timespec64 *value)
{
    u64 sec = (u64)value->tv_sec;
    long nsec = value->tv_nsec + TICK_NSEC - 1;
    if (value->tv_sec >= TIMESPEC_JIFFIES_SEC_LIMIT)
        return TIMESPEC_JIFFIES_LIMIT;
    return (sec * SEC_CONVERSION + (((u64)nsec * NSEC_CONVERSION) >> NSEC_JIFFIE_SC)) >> SEC_JIFFIE_SC;
}

void jiffies_to_timespec64(unsigned long j, timespec64 *value)
{
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
    value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

long jiffies_to_clock_t(unsigned long x) { return (long)(((u64)x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ)); }
u64 jiffies_64_to_clock_t(u64 x) { return (x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (x >= ~0UL / HZ * USER_HZ)
        return ~0UL;
    // the product needs more than 64 bits near the limit
    return (unsigned long)(((u128)x * HZ) / USER_HZ);
}

u64 nsec_to_clock_t(u64 x) { return x / (NSEC_PER_SEC / USER_HZ); }

void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

timespec64 ns_to_timespec64(s64 nsec)
{
    timespec64 ts = {0, 0};
    if (nsec > 0) {
        ts.tv_sec = nsec / NSEC_PER_SEC;
        ts.tv_nsec = (long)(nsec % NSEC_PER_SEC);
    } else if (nsec < 0) {
        // the seconds point to the earlier second; -(nsec + 1) cannot overflow
        u64 pos = (u64)(-(nsec + 1));
        ts.tv_sec = -(time64_t)(pos / NSEC_PER_SEC) - 1;
        ts.tv_nsec = (long)(NSEC_PER_SEC - (long)(pos % NSEC_PER_SEC) - 1);
    }
    return ts;
}

__kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
    // the seconds are summed unsigned: their overflow is detected below
    u64 sec = (u64)lhs.tv_sec + (u64)rhs.tv_sec;
    s64 nsec = (s64)lhs.tv_nsec + rhs.tv_nsec;
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        sec++;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        sec--;
    }
    timespec64 res = {(time64_t)sec, (long)nsec};
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
    ktime_t res;
    if (__builtin_add_overflow(lhs, rhs, &res) || res < 0 || res < lhs || res < rhs)
        return KTIME_MAX;
    return res;
}

// Whole-second rounding. CPU c is skewed by 3c ticks; a result that is not
// in the future gives back the argument.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    j += (unsigned long)cpu * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= (unsigned long)cpu * 3;
    return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, raw_smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, raw_smp_processor_id()); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
    return __round_jiffies_up_relative(j, raw_smp_processor_id());
}
