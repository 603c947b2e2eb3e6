// The nanosecond clock readers and the tick counter itself.
#include <ovrel/bug.h>
#include <ovrel/jiffies.h>
#include "timekeeping_internal.h"

// Starts five minutes before the low 32 bits wrap.
volatile unsigned long jiffies = INITIAL_JIFFIES;

// The sequence loop makes base and nsecs come from one state of the timekeeper; without it a
// writer could move time from shifted_ns into base_ns between the two reads. It spins while the
// count is odd, so it must not be called inside a write section on the same CPU.
ktime_t ktime_get(void)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t base;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        base = tk->mono.base_ns;
        // Masking lets the counter wrap: with mask 0xff, last_cycles 250 and a read of 5 the delta
        // is 11, and with mult 4, shifted_ns 6 and shift 1 that gives (44 + 6) >> 1 = 25 ns.
        nsecs = timekeeping_get_ns(&tk->mono);
    } while (tk_read_retry(&tk_core.seq, seq));
    return base + (ktime_t)nsecs;
}

static ktime_t tk_offset(const timekeeper *tk, enum tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_REAL:
        return tk->offset_real;
    case TK_OFFS_BOOT:
        return tk->offset_boot;
    default:
        return tk->offset_tai;
    }
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t base;
    u64 nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        // The offset is read in the same pass as the base, so a clock set in between cannot pair a
        // new offset with an old base.
        base = tk->mono.base_ns + tk_offset(tk, offs);
        nsecs = timekeeping_get_ns(&tk->mono);
    } while (tk_read_retry(&tk_core.seq, seq));
    return base + (ktime_t)nsecs;
}

ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t base, nsecs;
    WARN_ON_ONCE(timekeeping_suspended);
    do {
        seq = tk_read_begin(&tk_core.seq);
        base = tk->mono.base_ns + tk_offset(tk, offs);
        // The counter is not read, so the answer stands still between accumulations and lags the
        // fine readers.
        nsecs = (ktime_t)(tk->mono.shifted_ns >> tk->mono.shift);
    } while (tk_read_retry(&tk_core.seq, seq));
    return base + nsecs;
}

// Unlike the variant with an offset, this gives no warning while suspended.
ktime_t ktime_get_coarse(void)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t t;
    do {
        seq = tk_read_begin(&tk_core.seq);
        t = tk->mono.base_ns + (ktime_t)(tk->mono.shifted_ns >> tk->mono.shift);
    } while (tk_read_retry(&tk_core.seq, seq));
    return t;
}
ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }

ktime_t ktime_get_raw(void)
{
    timekeeper *tk = &tk_core.tk;
    u32 seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = tk_read_begin(&tk_core.seq);
        base = tk->raw.base_ns;
        nsecs = timekeeping_get_ns(&tk->raw);
    } while (tk_read_retry(&tk_core.seq, seq));
    return base + (ktime_t)nsecs;
}
