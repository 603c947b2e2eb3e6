#pragma once
// State shared by the tick files: the per-CPU tick device, the jiffies duty
// and the next periodic tick.
#include <ovrel/clockchips.h>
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
