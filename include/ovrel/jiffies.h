#pragma once
// The tick counter. jiffies advances HZ times a second; comparisons go
// through the time_* helpers so that a wrapped counter still orders right.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

#define HZ 250
#define USER_HZ 100
// Nanoseconds per tick.
#define TICK_NSEC 4000000L
// The counter starts five minutes before its low 32 bits wrap, so that code
// comparing times without the helpers fails early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
// The largest offset a time-out may have.
#define MAX_JIFFY_OFFSET ((long)((~0UL >> 2) - 1))

extern volatile unsigned long jiffies;
#define jiffies_64 jiffies
static inline u64 get_jiffies_64(void) { return jiffies; }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_after64 time_after
#define time_before64 time_before

struct timespec64;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
u64 jiffies64_to_msecs(u64 j);
u64 jiffies64_to_nsecs(u64 j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(unsigned long jiffies, struct timespec64 *value);
long jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);

static inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }

// Whole-second rounding of time-outs, skewed per CPU so that CPUs do not all
// wake on the same tick.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
