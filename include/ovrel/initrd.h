#pragma once
// The initial RAM disk and the root file system of start-up.
#include <ovrel/types.h>

// Virtual range of the initial RAM disk (0 when there is none).
extern unsigned long initrd_start, initrd_end;
extern bool initrd_below_start_ok;
// Forgets a disk that starts below the usable memory (overwritten), unless
// initrd_below_start_ok.
void initrd_check_overwritten(void);
void reserve_initrd_mem(void);
void wait_for_initramfs(void);
void prepare_namespace(void);

// Physical place of the initial RAM disk (device tree, "initrd=", UEFI).
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
// Unpacks buffer into the root file system; answers null or the first error.
const char *unpack_to_rootfs(char *buf, unsigned long len);
const char *unpack_builtin_archive(void);
int populate_rootfs(void);
void free_initrd_mem(unsigned long start, unsigned long end);
// Frees the disk [start, end) but nothing of the crash-kernel reserve
// [crash_start, crash_end); a disk overlapping it is zeroed whole first.
// Answers whether it overlapped.
bool free_initrd_outside(unsigned long start, unsigned long end, unsigned long crash_start,
                         unsigned long crash_end);
