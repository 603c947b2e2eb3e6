#pragma once
// Execution personalities: a task's personality selects variants of the
// system-call behaviour. This kernel has one execution domain, its own.
#include <ovrel/types.h>

#define PER_LINUX 0x0000
#define PER_MASK 0x00ff
#define PER_LINUX32 0x0008
#define UNAME26 0x0020000 // report a 2.6-style release
// Flag bits that exec clears for a set-id program.
#define ADDR_NO_RANDOMIZE 0x0040000
#define MMAP_PAGE_ZERO 0x0100000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define READ_IMPLIES_EXEC 0x0400000
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO)
// The argument of the personality call that only reads the value.
#define PERSONALITY_QUERY 0xffffffffU

struct seq_file;

// The personality system call: stores the new personality unless it is
// PERSONALITY_QUERY and answers the old one.
unsigned int ksys_personality(unsigned int personality);
// Text of /proc/execdomains.
int execdomains_proc_show(seq_file *m, void *v);
