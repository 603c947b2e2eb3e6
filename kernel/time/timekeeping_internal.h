#pragma once
// The timekeeper record and its helpers, shared by the files of timekeeping
// (the clock readers, the accumulation, suspend and the NTP entry).
#include <asm/barrier.h>
#include <ovrel/clocksource.h>
#include <ovrel/spinlock.h>
#include <ovrel/timekeeping.h>

// What turns a cycle count into nanoseconds:
// ns = base_ns + ((((read() - last_cycles) & mask) * mult + shifted_ns) >> shift).
struct clock_read_base {
    clocksource *source_clock;
    u64 mask;
    u64 last_cycles;
    u32 mult;
    u32 shift;
    u64 shifted_ns;
    s64 base_ns;
    s64 base_real_ns;
};

struct timekeeper {
    clock_read_base mono;
    clock_read_base raw;
    s64 wall_sec;
    s64 mono_sec;
    timespec64 wall_to_mono;
    s64 offset_real;
    s64 offset_boot;
    s64 offset_tai;
    s32 tai_seconds;
    u32 was_set_seq;
    u8 cs_change_seq;
    s64 next_leap;
    s64 raw_seconds;
    timespec64 mono_to_boot;
    u64 cycles_per_tick;
    u64 shifted_ns_per_tick;
    s64 tick_remainder;
    u64 raw_shifted_ns_per_tick;
    u64 ntp_tick_len;
    s64 ntp_err;
    u32 ntp_err_shift;
    u32 mult_err_bump;
    u32 skip_next_second;
};

// Actions of the update step.
#define TK_CLEAR_NTP (1 << 0)
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

// A sequence counter: odd while the live timekeeper is being written.
struct tk_seqcount {
    u32 sequence;
};
static inline u32 tk_read_begin(const tk_seqcount *s)
{
    u32 seq;
    while ((seq = __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE)) & 1)
        cpu_relax();
    return seq;
}
static inline bool tk_read_retry(const tk_seqcount *s, u32 start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}
static inline void tk_write_begin(tk_seqcount *s)
{
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
static inline void tk_write_end(tk_seqcount *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

// The live timekeeper and its sequence counter.
struct tk_core_state {
    tk_seqcount seq;
    timekeeper tk;
};
extern tk_core_state tk_core;
// Publishes the timekeeper to the user-readable data page.
void update_vsyscall(timekeeper *tk);
extern spinlock timekeeper_lock;
extern bool timekeeping_suspended;

static inline u64 tk_clock_read(const clock_read_base *tkr)
{
    clocksource *clock = READ_ONCE(tkr->source_clock);
    return clock->read(clock);
}
// Nanoseconds since the last accumulation, with the within-second part.
static inline u64 timekeeping_get_ns(const clock_read_base *tkr)
{
    u64 delta = (tk_clock_read(tkr) - tkr->last_cycles) & tkr->mask;
    return (delta * tkr->mult + tkr->shifted_ns) >> tkr->shift;
}

// Writers' steps, called with the timekeeper lock held and the sequence
// counter open.
void tk_forward_now(timekeeper *tk);
void tk_update(timekeeper *tk, unsigned int action);
void tk_xtime_add(timekeeper *tk, const timespec64 *ts);
void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm);
// Publishes a base to the fast monotonic (or raw) readers.
void tk_fast_publish(const clock_read_base *tkr, bool raw);
