#pragma once
// High-resolution timers: callbacks at a nanosecond time of one of four
// clocks, kept per CPU in ordered queues, run from the clock-event interrupt
// (or the HRTIMER softirq for soft timers), or from the tick before
// high-resolution mode is on.
#include <ovrel/ktime.h>
#include <ovrel/smp.h>
#include <ovrel/spinlock.h>
#include <ovrel/timerqueue.h>

typedef int clockid_t;
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

// Start modes.
enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_HARD = 0x08,
    HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer_clock_queue;

struct hrtimer {
    timerqueue_node node; // node.expires is the hard expiry
    ktime_t softexpires;
    enum hrtimer_restart (*function)(hrtimer *);
    hrtimer_clock_queue *base;
    u8 state;
    u8 is_relative;
    u8 soft_expiry;
    u8 hard_expiry;
};

struct hrtimer_sleeper {
    hrtimer timer;
    struct task_struct *task;
};

struct hrtimer_cpu_context;

struct hrtimer_clock_queue {
    hrtimer_cpu_context *owner;
    unsigned int index;
    clockid_t clockid;
    u32 running_seq; // odd while `running` and a timer's state change
    hrtimer *running;
    timerqueue_head timer_tree;
    ktime_t (*get_time)(void);
    ktime_t offset;
};

#define HRTIMER_MAX_CLOCK_BASES 8
#define HRTIMER_ACTIVE_HARD 0x0F
#define HRTIMER_ACTIVE_SOFT 0xF0
#define HRTIMER_ACTIVE_ALL 0xFF

// Flag bits of hrtimer_cpu_context.flags.
#define HRTIMER_HRES_ACTIVE 0x01
#define HRTIMER_IN_EXPIRY_IRQ 0x02
#define HRTIMER_HANG_SEEN 0x04
#define HRTIMER_SOFT_RAISED 0x08
#define HRTIMER_ONLINE 0x10

struct hrtimer_cpu_context {
    spinlock lock;
    unsigned int cpu;
    unsigned int active_mask;
    unsigned int offsets_seq;
    unsigned int flags;
    unsigned int nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    unsigned int max_hang_time;
    ktime_t expires_next;
    hrtimer *first_timer;
    ktime_t soft_expires_next;
    hrtimer *soft_first_timer;
    hrtimer_clock_queue clock_base[HRTIMER_MAX_CLOCK_BASES];
    // Makes the CPU re-evaluate its next event when a timer was queued
    // on it from a CPU going offline.
    call_single_data_t retrigger_call;
} __attribute__((aligned(64)));

// The bit sets given to clock_was_set.
#define CLOCK_SET_WALL 0xAA
#define CLOCK_SET_BOOT 0x44

extern unsigned int hrtimer_resolution;

void hrtimer_init(hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode);
// Starts the sleeper's timer at its set expiry range.
void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, enum hrtimer_mode mode);
// High-resolution sleeps in the state the caller set: 0 when the timer
// expired, -EINTR when woken earlier (a null expiry: sleep until woken).
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
// The sleeping core of the nanosleep calls: 0 when the time elapsed.
int do_nanosleep(hrtimer_sleeper *t, enum hrtimer_mode mode);
// A sleep of `rqtp` on `clockid`; a signal on a relative sleep leaves a
// restart record that goes on to the same end.
long hrtimer_nanosleep(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
// Stores the time left where the restart record says (-516, or -14).
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
static inline void hrtimer_start(hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, tim, 0, mode);
}
[[nodiscard]] int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
bool hrtimer_active(const hrtimer *timer);
static inline bool hrtimer_is_queued(const hrtimer *timer) { return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED; }
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
static inline ktime_t hrtimer_get_remaining(const hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }
static inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->softexpires; }
static inline void hrtimer_set_expires(hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t time, u64 delta)
{
    timer->softexpires = time;
    timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
static inline ktime_t hrtimer_cb_get_time(const hrtimer *timer) { return timer->base->get_time(); }
ktime_t hrtimer_get_next_event(void);
ktime_t hrtimer_next_event_without(const hrtimer *exclude);
struct clock_event_device;
void hrtimer_interrupt(clock_event_device *dev);
void hrtimer_run_queues(void);
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
void hrtimers_resume_local(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
void hrtimers_init(void);
// Whether high-resolution mode is on for this CPU.
bool hrtimer_hres_active(void);
