#pragma once
// Start-up probing of the timers the device tree describes.
#include <ovrel/types.h>

struct device_node;

void timer_probe(void);
int arch_timer_of_init(device_node *np);
u64 arch_timer_read_counter(void);
u32 arch_timer_get_rate(void);
