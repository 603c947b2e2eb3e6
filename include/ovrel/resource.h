#pragma once
// Resource limits: sixteen soft/hard pairs per process, kept in its signal
// state; do_prlimit is the one place that changes them.
#include <ovrel/types.h>
#include <uapi/ovrel/resource.h>

struct task_struct;

// The limits of the first process (RLIMIT_NPROC and RLIMIT_SIGPENDING are
// set at boot from the thread limit).
#define MLOCK_LIMIT (8UL << 20)
#define MQ_BYTES_MAX 819200
#define _STK_LIM (8UL << 20)
#define INR_OPEN_CUR 1024
#define INR_OPEN_MAX 4096
extern const struct rlimit init_rlimits[RLIM_NLIMITS];

// The system's open-file maximum ("nr_open").
extern unsigned int sysctl_nr_open;

// Reads (old) and sets (new) a limit of tsk's process: 0 or an error.
[[nodiscard]] int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
// The rules a new limit must meet against the old one: 0, -EINVAL or -EPERM.
// `may_raise` says whether the caller holds CAP_SYS_RESOURCE.
[[nodiscard]] int rlimit_check_new(unsigned int resource, const struct rlimit *old_rlim, const struct rlimit *new_rlim,
                                   unsigned int nr_open, bool may_raise);
// Fills r with the usage of tsk (who: RUSAGE_SELF, _CHILDREN, _THREAD or _BOTH).
struct rusage;
void getrusage(task_struct *tsk, int who, rusage *r);

// The limits themselves are read with task_rlimit()/rlimit() of
// <ovrel/sched/signal.h>.
// Sets the first process's limits and the initial namespace's count limits
// (after the thread limit is known).
void rlimit_init(void);
