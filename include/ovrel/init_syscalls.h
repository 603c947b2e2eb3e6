#pragma once
// File-system calls that start-up code (process 1 before the first program,
// the initial RAM file system unpacker, the root mount) makes by kernel path.
#include <ovrel/types.h>

struct file;
int init_eaccess(const char *filename);
int init_dup(struct file *file);
