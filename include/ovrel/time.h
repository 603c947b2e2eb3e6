#pragma once
// Time units and their conversions, the calendar, and time records.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

typedef s64 time64_t;

#ifdef VMOVREL_HOST
#include <time.h> // the host's struct tm has the same fields
#else
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;   // 0-11
    long tm_year; // years since 1900
    int tm_wday;
    int tm_yday;
};
#endif

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

// The largest time value in seconds, and the largest one that may be set:
// thirty years of 365 days below it, so that uptime cannot overflow.
#define TIME64_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (TIME64_MAX / NSEC_PER_SEC)
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - 30LL * 365 * 24 * 3600)

// Seconds since 1970 plus offset (seconds) -> broken-down UTC time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
// Broken-down UTC time -> seconds since 1970 (hour 24 is midnight of the
// next day).
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec);

// A point in time or a duration: seconds and nanoseconds, nanoseconds kept in
// 0..999,999,999 also for negative times.
struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};
struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

static inline bool timespec64_equal(const timespec64 *a, const timespec64 *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
static inline int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
    if (a->tv_sec < b->tv_sec)
        return -1;
    if (a->tv_sec > b->tv_sec)
        return 1;
    return (int)(a->tv_nsec - b->tv_nsec);
}
static inline bool timespec64_valid(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
// Valid and representable in nanoseconds.
static inline bool timespec64_valid_strict(const timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}
// Valid and not beyond the largest time that may be set.
static inline bool timespec64_valid_settod(const timespec64 *ts)
{
    return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}
// Nanoseconds, saturating at the largest value.
static inline s64 timespec64_to_ns(const timespec64 *ts)
{
    if (ts->tv_sec >= KTIME_SEC_MAX)
        return TIME64_MAX;
    if (ts->tv_sec <= -KTIME_SEC_MAX)
        return -TIME64_MAX - 1;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec);
timespec64 ns_to_timespec64(s64 nsec);
// Normalised sum; an overflow of the seconds gives {TIME64_MAX, 0}.
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);
static inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec);
    return r;
}
static inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec);
    return r;
}

// Seconds and microseconds, as the old time-of-day calls give them.
struct __kernel_old_timeval {
    s64 tv_sec;
    s64 tv_usec;
};
static_assert(sizeof(__kernel_old_timeval) == 16);
struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);

// The system time zone.
#ifdef VMOVREL_HOST
#include <sys/time.h> // the host's struct timezone has the same fields
#else
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
#endif
static_assert(sizeof(struct timezone) == 8);
extern struct timezone sys_tz;

// The architecture's clock set-up at start-up.
void time_init(void);

// User layouts of time records.
struct __kernel_timespec {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(__kernel_timespec) == 16);
struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
static_assert(sizeof(old_timespec32) == 8);
struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};
static_assert(sizeof(old_timeval32) == 8);
struct __kernel_itimerspec {
    __kernel_timespec it_interval;
    __kernel_timespec it_value;
};
static_assert(sizeof(__kernel_itimerspec) == 32);
struct old_itimerspec32 {
    old_timespec32 it_interval;
    old_timespec32 it_value;
};
static_assert(sizeof(old_itimerspec32) == 16);

// Copies between user and kernel layouts: 0 or -EFAULT.
[[nodiscard]] int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts);
[[nodiscard]] int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts);
[[nodiscard]] int get_old_timespec32(timespec64 *ts, const void __user *uts);
[[nodiscard]] int put_old_timespec32(const timespec64 *ts, void __user *uts);
[[nodiscard]] int get_itimerspec64(itimerspec64 *it, const __kernel_itimerspec __user *uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64 *it, __kernel_itimerspec __user *uit);
[[nodiscard]] int get_old_itimerspec32(itimerspec64 *its, const old_itimerspec32 __user *uits);
[[nodiscard]] int put_old_itimerspec32(const itimerspec64 *its, old_itimerspec32 __user *uits);

// The time-of-day calls: tv and tz may be null.
int do_sys_settimeofday64(const timespec64 *tv, const struct timezone *tz);
long sys_gettimeofday(__kernel_old_timeval __user *tv, struct timezone __user *tz);
long sys_settimeofday(__kernel_old_timeval __user *tv, struct timezone __user *tz);
long compat_sys_gettimeofday(old_timeval32 __user *tv, struct timezone __user *tz);
long compat_sys_settimeofday(old_timeval32 __user *tv, struct timezone __user *tz);
