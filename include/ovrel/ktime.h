#pragma once
// Monotonic time in nanoseconds (the time subsystem keeps the clock).
#include <ovrel/types.h>

typedef s64 ktime_t;

ktime_t ktime_get(void);
static inline s64 ktime_to_us(ktime_t kt) { return kt / 1000; }
static inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return ktime_to_us(later - earlier); }
