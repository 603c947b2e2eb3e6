#pragma once
// Times in signed 64-bit nanoseconds. KTIME_MAX means never as an expiry and
// no event as a next-event answer.
#include <ovrel/time.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_MIN (-KTIME_MAX - 1)

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + (s64)nsecs;
}
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline s64 ktime_to_us(ktime_t kt) { return kt / 1000; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / 1000000; }
static inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return ktime_to_us(later - earlier); }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }
static inline ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }

// The sum, or KTIME_MAX when it overflows or comes out negative.
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);

// Clock readers (timekeeping).
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_coarse(void);
ktime_t ktime_get_coarse_real(void);
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }
