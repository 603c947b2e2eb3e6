#pragma once
// The scheduler clock's counter registration: a timer driver hands its
// free-running counter here; sched_clock() converts it to nanoseconds.
#include <ovrel/types.h>

struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 sched_clock_mask;
    u64 (*read_sched_clock)(void);
    u32 mult;
    u32 shift;
};

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
clock_read_data *sched_clock_read_begin(unsigned int *seq);
bool sched_clock_read_retry(unsigned int seq);
void update_sched_clock(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);
