#pragma once
// Execution personalities: a task's personality selects variants of the
// system-call behaviour. This kernel has one execution domain, its own.
#include <ovrel/types.h>

#define PER_LINUX 0x0000
#define PER_MASK 0x00ff
#define PER_LINUX32 0x0008
#define UNAME26 0x0020000 // report a 2.6-style release
// Personality flag bits the program loader and the address-space code read.
#define ADDR_NO_RANDOMIZE 0x0040000 // no randomized placement
#define MMAP_PAGE_ZERO 0x0100000    // a readable page at address 0
#define READ_IMPLIES_EXEC 0x0400000 // readable mappings are executable
// The argument of the personality call that only reads the value.
#define PERSONALITY_QUERY 0xffffffffU

struct seq_file;

// The personality system call: stores the new personality unless it is
// PERSONALITY_QUERY and answers the old one.
unsigned int ksys_personality(unsigned int personality);
// Text of /proc/execdomains.
int execdomains_proc_show(seq_file *m, void *v);
