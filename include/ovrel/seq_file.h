#pragma once
// Sequential files of the pseudo file systems (only the part the library
// calls so far; the pseudo file system code owns the record).
#include <ovrel/types.h>

struct seq_file;

// Appends len bytes to the file's buffer: 0, or -1 when it overflowed.
int seq_write(seq_file *m, const void *data, size_t len);
// Copies the text at s to d, writing the characters listed in esc as octal
// escapes; answers the end of the copy, or null when it would pass s (the
// escaped text may be written over its own source).
char *mangle_path(char *d, const char *s, const char *esc);
