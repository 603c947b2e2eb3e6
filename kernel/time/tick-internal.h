#pragma once
// State shared by the tick files: the per-CPU tick device, the jiffies duty,
// the next periodic tick, the per-CPU tickless state and the broadcast
// device.
#include <ovrel/clockchips.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/percpu.h>
#include <ovrel/spinlock.h>

enum tick_device_mode { MODE_PERIODIC = 0, MODE_ONESHOT = 1 };

struct tick_device {
    clock_event_device *device;
    enum tick_device_mode mode;
};

DECLARE_PER_CPU(tick_device, tick_cpu_device);

// The CPU that advances jiffies: -2 before anyone took it, -1 nobody.
#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2
extern int jiffies_cpu;
// A full-tickless boot CPU hands the duty to the first housekeeping CPU
// that sets up its tick device; -1 when there is nothing to hand over.
extern int jiffies_boot_cpu;
// Monotonic time of the next periodic tick, under jiffies_lock.
extern ktime_t next_period;
extern spinlock jiffies_lock;
extern spinlock clockevents_lock;

void tick_check_new_device(clock_event_device *dev);
void tick_handle_periodic(clock_event_device *dev);
void tick_setup_periodic(clock_event_device *dev, int broadcast);
void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t nextevt);
int tick_switch_to_oneshot(void (*handler)(clock_event_device *));
bool tick_is_oneshot_available(void);
void tick_oneshot_notify(void);
tick_device *tick_get_device(int cpu);
void tick_resume_oneshot(void);
// Whether the jiffies-duty CPU's device may be replaced: a device may also
// stand for a dead CPU's record.
bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev);
void tick_install_replacement(clock_event_device *dev);
bool tick_is_broadcast_device(clock_event_device *dev);
// A frequency change without the broadcast lock.
int __clockevents_update_freq(clock_event_device *dev, u32 freq);

// ---- tickless operation --------------------------------------------------------------

enum tick_nohz_mode { NOHZ_INACTIVE = 0, NOHZ_LOWRES, NOHZ_HIGHRES };

// Per-CPU tick and tickless-idle state, touched by its own CPU with
// interrupts off (the dependency bits and clock_change_pending excepted).
struct tick_sched_state {
    hrtimer tick_timer;
    unsigned long clock_change_pending;
    enum tick_nohz_mode nohz_mode;
    unsigned int in_idle : 1;
    unsigned int tick_stopped : 1;
    unsigned int idle_active : 1;
    unsigned int had_jiffies_duty : 1;
    unsigned int got_tick_in_idle : 1;
    ktime_t last_tick;
    ktime_t next_tick;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    unsigned long last_jiffies;
    ktime_t stop_expiry;
    ktime_t stop_expiry_base;
    ktime_t next_timer;
    ktime_t idle_expires;
    int dependencies; // atomic
    unsigned long seen_jiffies;
    unsigned int stall_count;
} __attribute__((aligned(64)));

DECLARE_PER_CPU(tick_sched_state, tick_cpu_sched);
tick_sched_state *tick_get_tick_sched(int cpu);

// Monotonic time of the last jiffies increment (0 until the first one-shot
// set-up).
extern ktime_t jiffies_base_time;
// Bit 0: some CPU runs a tickless mode.
extern unsigned long nohz_active;
// "nohz=": whether idle CPUs may stop their tick at all.
extern bool nohz_enabled;
extern cpumask tick_nohz_full_mask;
extern bool tick_nohz_full_running;

void tick_do_update_jiffies64(ktime_t now);
bool tick_nohz_full_cpu(int cpu);
// Re-evaluates the tick of a full-tickless CPU (interrupt and idle exit).
void tick_nohz_full_update_tick(tick_sched_state *ts);
void tick_nohz_restart_sched_tick(tick_sched_state *ts, ktime_t now);
void tick_nohz_init(void);

// ---- broadcast -----------------------------------------------------------------------

enum tick_broadcast_mode { TICK_BROADCAST_OFF = 0, TICK_BROADCAST_ON = 1, TICK_BROADCAST_FORCE = 2 };
enum tick_broadcast_state { TICK_BROADCAST_EXIT = 0, TICK_BROADCAST_ENTER = 1 };

void tick_broadcast_init(void);
void tick_install_broadcast_device(clock_event_device *dev, int cpu);
int tick_device_uses_broadcast(clock_event_device *dev, int cpu);
void tick_broadcast_control(enum tick_broadcast_mode mode);
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
void tick_broadcast_switch_to_oneshot(void);
bool tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
bool tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
int tick_receive_broadcast(void);
int tick_broadcast_update_freq(clock_event_device *dev, u32 freq);
void tick_broadcast_offline(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);
tick_device *tick_get_broadcast_device(void);
const cpumask *tick_get_broadcast_mask(void);
const cpumask *tick_get_broadcast_oneshot_mask(void);
clock_event_device *tick_get_wakeup_device(int cpu);
void tick_handle_periodic_broadcast(clock_event_device *dev);
void tick_setup_hrtimer_broadcast(void);
