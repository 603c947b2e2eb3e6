#pragma once
// The tick counter. jiffies advances HZ times a second; comparisons go
// through the time_* helpers so that a wrapped counter still orders right.
#include <ovrel/compiler.h>

#define HZ 250
extern volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

// A relative delay moved so that the expiry falls on a whole second (the
// timer subsystem's), letting periodic work of many CPUs run together.
unsigned long round_jiffies_relative(unsigned long j);
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
