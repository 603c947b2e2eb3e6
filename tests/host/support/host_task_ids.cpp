// Host service: task ids as the process code will answer them; the task id
// is the host thread's.
#include <ovrel/sched.h>
#include <unistd.h>
#include <sys/syscall.h>

pid_t task_pid_vnr(task_struct *tsk) { return (pid_t)syscall(SYS_gettid); }
