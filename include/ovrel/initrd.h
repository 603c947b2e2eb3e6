#pragma once
// The initial RAM disk and the root file system of start-up.
#include <ovrel/types.h>

// Virtual range of the initial RAM disk (0 when there is none).
extern unsigned long initrd_start, initrd_end;
extern bool initrd_below_start_ok;
void reserve_initrd_mem(void);
void wait_for_initramfs(void);
void prepare_namespace(void);
