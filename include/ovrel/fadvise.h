#pragma once
// File access advice: how a process will read a byte range of an open file.
#include <ovrel/types.h>

struct file;

#define POSIX_FADV_NORMAL 0     // no particular order
#define POSIX_FADV_RANDOM 1     // random order: read only what is asked
#define POSIX_FADV_SEQUENTIAL 2 // in order: a larger readahead window
#define POSIX_FADV_WILLNEED 3   // soon: read it ahead now
#define POSIX_FADV_DONTNEED 4   // not again soon: drop the clean cached pages
#define POSIX_FADV_NOREUSE 5    // once: accepted, no effect

// The file's own fadvise operation if it has one, else generic_fadvise:
// 0, -ESPIPE or -EINVAL.
[[nodiscard]] int vfs_fadvise(file *file, loff_t offset, loff_t len, int advice);
[[nodiscard]] int generic_fadvise(file *file, loff_t offset, loff_t len, int advice);
[[nodiscard]] int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
