// Stand-ins of the scheduler areas built alongside the core (domain
// chains, load tracking and balancing, CPU-time accounting), of timed sleeps and wait queues, and of the signal checks
// the scheduler makes.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include "../sched/sched.h"
#include "../sched/fair.h"

// --- CPU-accounting groups (control groups): none ------------------------------------

STANDIN void cpuacct_charge(task_struct *tsk, u64 cputime) {}

// --- OOM victims (reclaim): none ------------------------------------------------------

STANDIN bool tsk_is_oom_victim(task_struct *tsk) { return false; }

// --- workqueue services of the scheduler areas not built yet -------------------------------
// no CPU isolation
STANDIN const cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

// --- waiting for children and rcuwait slots (processes) ------------------------------
#include <ovrel/rcuwait.h>
#include <ovrel/sched/task.h>
// the memory-barrier system call's per-address-space state: none yet
STANDIN void membarrier_update_current_mm(mm_struct *next_mm) {}

// --- placement at exec -------------------------------------------------------------
// No balancing at exec yet: the task stays on its CPU.
STANDIN void sched_exec(void) {}
