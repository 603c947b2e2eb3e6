#pragma once
// The buffer rules of sysfs attribute files on plain values: the size of a
// show buffer, the window of a read at a position, the bounds of binary
// attributes. Compiled for the host as well.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

// A show routine fills one buffer of this size, terminator included.
constexpr size_t SYSFS_SHOW_SIZE = 4096;

// The count a show result stands for: a result that leaves no room for the
// terminator is cut to SYSFS_SHOW_SIZE - 1 (*bad set, for the caller's
// message); negative results are errors and stay.
ssize_t sysfs_show_count(ssize_t len, bool *bad);
// A read of count bytes at pos from a show buffer holding len bytes: moves
// the bytes from pos to the front of buf and answers how many to hand out.
ssize_t sysfs_show_window(char *buf, ssize_t len, loff_t pos, size_t count);
// Bounds a binary read (write false) or write of *count bytes at pos in a
// file of size size (0: unbounded): 1 to go on with *count cut to the end,
// 0 when nothing is to be done (the answer is 0), or -EFBIG for a write at
// or beyond the end.
int sysfs_bin_bound(loff_t size, loff_t pos, size_t *count, bool write);

// The formatters of show routines (declared for users in sysfs.h).
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);
