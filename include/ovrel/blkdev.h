#pragma once
// Block devices as start-up code sees them.
void printk_all_partitions(void);
