#pragma once
// The tick layer: which mode the per-CPU tick runs in.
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
// CPU hot-plug: the dying CPU hands its jiffies duty to another online
// CPU; once it is dead, its tick device is detached and its per-CPU
// clock-event devices are forgotten, so that they register afresh when the
// CPU comes back.
void tick_handover_do_timer(void);
void tick_cleanup_dead_cpu(int cpu);
