#pragma once
// Shared between the files of exit, release and waiting (exit*.cpp, wait*.cpp).
#include <ovrel/sched/task.h>
#include <ovrel/pid.h>
#include <uapi/ovrel/signal.h>

#ifndef CLD_EXITED
// the child-status causes of SIGCHLD, until the signal records define them
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#endif

// The options wait4 and waitid accept.
#define WAIT4_VALID_OPTIONS (WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)
#define WAITID_VALID_OPTIONS (WAIT4_VALID_OPTIONS | WEXITED | WNOWAIT)
// The pid type wait_opts.wo_type uses for "any child".
#define PIDTYPE_ANY_CHILD 4

// The wait status of a thread that ends with this exit() argument.
static inline int exit_status_from_code(int error_code) { return (error_code & 0xff) << 8; }
// The wait statuses of a stop and of a continue.
static inline int wait_stopped_status(int stop_code) { return (stop_code << 8) | 0x7f; }
#define WAIT_CONTINUED_STATUS 0xffff

// The waitid event of a dead child with this wait status.
void wait_info_from_exit_status(int status, int *cause, int *info_status);

// A wait4 pid argument as a request: the pid type (PIDTYPE_PID,
// PIDTYPE_PGID or PIDTYPE_ANY_CHILD) and the number to look up (0: the
// caller's process group). -ESRCH for the most negative number.
int wait4_selector(pid_t upid, int *type, pid_t *nr);
// The waitid selector and pid as a request; -EINVAL for a bad pair. A pidfd
// (P_PIDFD) answers PIDTYPE_PID with the descriptor in *nr.
int waitid_selector(int which, pid_t upid, int *type, pid_t *nr);
// -EINVAL unless the options suit the call.
int wait4_options_check(int options);
int waitid_options_check(int options);

// Step 22 of do_exit: reparent the children, become a zombie or be
// released, tell the parent.
void exit_notify(task_struct *tsk, bool group_dead);
