// Fake kernel threads for host tests of the workqueue engine: each thread
// is a host thread with a task record of its own that sleeps in the fake
// scheduler until it is first woken, then runs its function.
#pragma once
#include <ovrel/sched.h>

// Threads created so far and still running their function.
int fake_kthreads_alive(void);
// Ends the program with the tests' verdict: worker threads sleep for ever
// in the fake scheduler and cannot be joined.
[[noreturn]] void fake_kthread_exit_program(int code);
// Runs the fake timers due at the current jiffies (tests move jiffies);
// answers how many ran.
int fake_timers_run(void);
