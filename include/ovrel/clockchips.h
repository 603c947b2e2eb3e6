/*
 * Models an event timer as one record that holds the driver's callbacks, its conversion factors
 * and limits, and its current state, and declares the calls that act on that record. A driver
 * fills in the record and passes a pointer to it to one of the register calls; switching state,
 * programming an expiry and suspending have calls of their own. The inline predicates each compare
 * the state field with a single value, so at most one of them holds for a given value.
 */
#pragma once
// Clock-event devices: programmable timers that raise one event at a given
// time or events at a fixed rate, registered by timer drivers and used by
// the tick layer.
#include <ovrel/cpumask.h>
#include <ovrel/ktime.h>
#include <ovrel/list.h>

struct module;

// A device holds one of these values at a time, unlike the feature bits, which combine. Detached
// is 0, so a zero-filled record starts out detached.
enum clock_event_state : u32 {
    STATE_DETACHED = 0,
    STATE_SHUTDOWN,
    STATE_PERIODIC,
    STATE_ONESHOT,
    STATE_ONESHOT_STOPPED,
};

// Feature bits.
#define FEAT_PERIODIC 0x01
// Each feature has its own bit, so a timer that offers both periodic and one-shot operation sets
// 0x01 | 0x02 = 0x03.
#define FEAT_ONESHOT 0x02
#define FEAT_KTIME 0x04
#define FEAT_STOPS_IN_IDLE 0x08
#define FEAT_DUMMY 0x10
#define FEAT_DYNIRQ 0x20
#define FEAT_PERCPU 0x40
#define FEAT_HRTIMER 0x80

// The 64-byte alignment also rounds the size up to a multiple of 64, so neighbours in an array
// never share a 64-byte block.
struct clock_event_device {
    void (*event_handler)(clock_event_device *);
    int (*set_next_event)(u64 evt, clock_event_device *);
    int (*set_next_expiry)(ktime_t expires, clock_event_device *);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_state state;
    unsigned int features;
    u64 retries;
    int (*periodic)(clock_event_device *);
    int (*oneshot)(clock_event_device *);
    int (*oneshot_stopped)(clock_event_device *);
    int (*shutdown)(clock_event_device *);
    int (*resume)(clock_event_device *);
    void (*broadcast_fn)(const struct cpumask *mask);
    void (*on_suspend)(clock_event_device *);
    void (*on_resume)(clock_event_device *);
    u64 min_delta_cycles;
    u64 max_delta_cycles;
    const char *name;
    int rating;
    int irq;
    int broadcast_cpu;
    const struct cpumask *cpumask;
    list_head list_link;
    struct module *owner_module;
} __attribute__((aligned(64)));

void clockevents_register_device(clock_event_device *dev);
// The frequency is 32 bits wide: 5000000000 would arrive as 705032704, so keep it at or below
// 4294967295.
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_config(clock_event_device *dev, u32 freq);
[[nodiscard]] int clockevents_update_freq(clock_event_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt);
void clockevents_switch_state(clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
int clockevents_tick_resume(clock_event_device *dev);
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(clock_event_device *old, clock_event_device *new_dev);
void clockevents_handle_noop(clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);

// These predicates read the state without a lock, so the answer can go stale unless the caller
// keeps the state from changing.
static inline bool clockevent_state_detached(const clock_event_device *dev) { return dev->state == STATE_DETACHED; }
static inline bool clockevent_state_shutdown(const clock_event_device *dev) { return dev->state == STATE_SHUTDOWN; }
static inline bool clockevent_state_periodic(const clock_event_device *dev) { return dev->state == STATE_PERIODIC; }
static inline bool clockevent_state_oneshot(const clock_event_device *dev) { return dev->state == STATE_ONESHOT; }
static inline bool clockevent_state_oneshot_stopped(const clock_event_device *dev)
{
    return dev->state == STATE_ONESHOT_STOPPED;
}
