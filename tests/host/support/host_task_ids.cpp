// Host service: interrupt context and task ids as the interrupt and process
// code will answer them. Host threads are never in interrupt context; the
// task id is the host thread's.
#include <ovrel/sched.h>
#include <unistd.h>
#include <sys/syscall.h>

bool in_interrupt(void) { return false; }
pid_t task_pid_vnr(task_struct *tsk) { return (pid_t)syscall(SYS_gettid); }
