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

// --- cpusets (control groups): none ------------------------------------------------
#include <ovrel/cpuhotplug.h>
struct sched_domain_attr;
void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
// Without cpusets all active CPUs form one partition.
STANDIN void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }
STANDIN void rebuild_sched_domains(void)
{
    cpus_read_lock();
    partition_sched_domains(1, nullptr, nullptr);
    cpus_read_unlock();
}
