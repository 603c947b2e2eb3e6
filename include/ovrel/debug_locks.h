#pragma once
// The global lock-debugging switch: turned off for good by the first oops
// or panic, so that lock validation does not pile reports on top of it.
#include <ovrel/compiler.h>

extern int debug_locks;
extern int debug_locks_silent;

// Answers true when this call switched lock debugging off (and it was not
// silenced); the console is then made verbose.
bool debug_locks_off(void);
