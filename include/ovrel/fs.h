#pragma once
// Open files by kernel path.
#include <ovrel/types.h>

struct file;
[[nodiscard]] struct file *filp_open(const char *filename, int flags, umode_t mode);
void fput(struct file *file);
// The flags the file was opened with.
unsigned int file_flags(const struct file *file);
#define O_RDONLY 00
#define O_WRONLY 01
#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000

// Names of the registered file systems that need a block device, each
// followed by a NUL, the list ended by an empty name; answers the count.
int list_bdev_fs_names(char *buf, size_t size);
