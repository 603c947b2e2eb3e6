// The jiffies clock source: the tick counter read as a clock, the one
// timekeeping starts on before any hardware counter is registered.
#include <ovrel/clocksource.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/time.h>

// 4,000,000 ns per tick with 8 bits of fraction.
#define JIFFIES_SHIFT 8
#define NSEC_PER_JIFFY ((u32)TICK_NSEC)

static u64 jiffies_read(clocksource *) { return (u64)jiffies; }

static clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .uncertainty_ns = NSEC_PER_JIFFY << 3,
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

int init_jiffies_clocksource(void) { return __clocksource_register_scale(&clocksource_jiffies, 1, 0); }

static clocksource refined_jiffies;

// A copy of the jiffies clock whose rate is corrected for tick hardware that
// does not run at exactly HZ.
int register_refined_jiffies(long cycles_per_second)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;

    u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
    u64 shift_hz = (((u64)cycles_per_second << 8) + cycles_per_tick / 2) / cycles_per_tick;
    u64 nsec_per_tick = (((u64)NSEC_PER_SEC << 8) + shift_hz / 2) / (u32)shift_hz;
    refined_jiffies.mult = (u32)(nsec_per_tick << JIFFIES_SHIFT);
    return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

core_initcall(init_jiffies_clocksource);
