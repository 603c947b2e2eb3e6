#pragma once
// The tick layer: which mode the per-CPU tick runs in.
#include <ovrel/ktime.h>
#include <ovrel/types.h>

// Whether the current CPU's tick device runs in one-shot mode.
int tick_oneshot_mode_active(void);
// Tells every CPU to re-check one-shot and high-resolution capability
// after a clock-source change.
void tick_clock_notify(void);

// Programs the CPU's clock-event device for an absolute monotonic time;
// with force, a time in the past is brought forward to the minimum delta.
int tick_program_event(s64 expires, int force);
// Whether the CPU may now switch its tick to one-shot (high resolution
// when allow_nohz is 0).
int tick_check_oneshot_change(int allow_nohz);
// Switches the CPU's device to one-shot mode with the hrtimer interrupt
// as its handler.
int tick_init_highres(void);
// Turns the tick into an hrtimer once high resolution is on.
void tick_setup_sched_timer(void);
void tick_init(void);
// System suspend and resume of the tick.
void tick_suspend(void);
void tick_resume(void);
// Suspend-to-idle, on each CPU with interrupts off.
void tick_freeze(void);
void tick_unfreeze(void);
// CPU hot-plug: the dying CPU hands its jiffies duty to another online
// CPU; once it is dead, its tick device is detached and its per-CPU
// clock-event devices are forgotten, so that they register afresh when the
// CPU comes back.
void tick_handover_do_timer(void);
void tick_cleanup_dead_cpu(int cpu);

// ---- tickless operation ----------------------------------------------------------------

// Reasons a full-tickless CPU must keep its tick.
enum tick_dep_bits {
    TICK_DEP_BIT_POSIX_TIMER = 0,
    TICK_DEP_BIT_PERF_EVENTS = 1,
    TICK_DEP_BIT_SCHED = 2,
    TICK_DEP_BIT_CLOCK_UNSTABLE = 3,
    TICK_DEP_BIT_RCU = 4,
    TICK_DEP_BIT_RCU_EXP = 5,
};
#define TICK_DEP_MASK_NONE 0
#define TICK_DEP_MASK_POSIX_TIMER (1 << TICK_DEP_BIT_POSIX_TIMER)
#define TICK_DEP_MASK_PERF_EVENTS (1 << TICK_DEP_BIT_PERF_EVENTS)
#define TICK_DEP_MASK_SCHED (1 << TICK_DEP_BIT_SCHED)
#define TICK_DEP_MASK_CLOCK_UNSTABLE (1 << TICK_DEP_BIT_CLOCK_UNSTABLE)
#define TICK_DEP_MASK_RCU (1 << TICK_DEP_BIT_RCU)
#define TICK_DEP_MASK_RCU_EXP (1 << TICK_DEP_BIT_RCU_EXP)

#include <ovrel/cpumask.h>

// The idle loop's hooks (interrupts off): entry and exit of the loop,
// stopping the tick for one idle period or keeping it, restarting it
// before polling.
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
// Answers and clears whether a tick ended the last idle period.
bool tick_nohz_idle_got_tick(void);
// How long the idle CPU may sleep (ns from idle entry); *delta_next gets the
// time to the tick device's next event.
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
// Interrupt entry and exit on an idle (or full-tickless) CPU.
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
// Idle and I/O-wait time of a CPU in microseconds; all ones before any CPU
// went tickless. last_update_time, when given, gets the time of the reading.
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
// Full tickless operation: the CPUs of the mask stop their tick while a
// single task runs, unless a dependency bit is set.
bool tick_nohz_full_cpu(int cpu);
extern cpumask tick_nohz_full_mask;
extern bool tick_nohz_full_running;
void tick_nohz_full_setup(const cpumask *mask);
void tick_nohz_full_kick(void);
void tick_nohz_full_kick_cpu(int cpu);
void tick_nohz_dep_set(enum tick_dep_bits bit);
void tick_nohz_dep_clear(enum tick_dep_bits bit);
void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit);
void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit);
bool tick_nohz_cpu_hotpluggable(unsigned int cpu);
// CPU hot-plug: the dead CPU's tick timer is cancelled and its record reset.
void tick_cancel_sched_timer(int cpu);

// ---- broadcast ---------------------------------------------------------------------------

// Around deep idle states whose tick device stops: 0 lets the CPU enter,
// -EBUSY sends it to a shallower state.
int tick_broadcast_enter(void);
void tick_broadcast_exit(void);
// Whether this CPU's broadcast wake-up is already due (the idle loop polls).
bool tick_check_broadcast_expired(void);
// Runs this CPU's tick handler for a broadcast interrupt: -ENODEV without
// a tick device, -EINVAL without a handler.
int tick_receive_broadcast(void);
// CPU hot-plug: the dying CPU leaves the broadcast masks; a surviving CPU
// takes the broadcast hrtimer over from the dead one.
void tick_broadcast_offline(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
// Registers the hrtimer pseudo broadcast device (after the real timers).
void tick_setup_hrtimer_broadcast(void);
