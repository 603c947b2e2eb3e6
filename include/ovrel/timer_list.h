#pragma once
// The timer list report (the "timer_list" proc file and its kernel-log
// variant).
#include <ovrel/types.h>

struct seq_file;

// Position of a reader of the report: cpu -1 stands for a header item;
// the first pass prints the CPUs' timers, the second their tick devices.
struct timer_list_iter {
    int cpu;
    bool second_pass;
    u64 now; // monotonic ns, taken when reading starts at position 0
};

// A CPU's tickless state as the report shows it.
struct tick_sched_report {
    int nohz_mode;
    u64 last_tick;
    int tick_stopped;
    unsigned long idle_jiffies, idle_calls, idle_sleeps;
    u64 idle_entrytime, idle_waketime, idle_exittime, idle_sleeptime, iowait_sleeptime;
    unsigned long last_jiffies;
    u64 next_timer, idle_expires;
};
void tick_sched_get_report(int cpu, tick_sched_report *out);

// Sequence-file operations: start/next answer null at the end.
timer_list_iter *timer_list_start(timer_list_iter *iter, long long *pos);
timer_list_iter *timer_list_next(timer_list_iter *iter, long long *pos);
void timer_list_stop(timer_list_iter *iter);
int timer_list_show(seq_file *m, timer_list_iter *iter);
// Prints the whole report to the kernel log.
void sysrq_timer_list_show(void);
