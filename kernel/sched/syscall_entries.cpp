// The table entries of the scheduler's calls: each converts the registers
// and runs the scheduler's own routine.
#include <ovrel/errno.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include <ovrel/time.h>

SYSCALL_DEFINE0(sched_yield)
{
    do_sched_yield();
    return 0;
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, __kernel_timespec __user *, interval)
{
    timespec64 t;
    int ret = sched_rr_get_interval(pid, &t);
    if (ret == 0 && put_timespec64(&t, interval))
        ret = -EFAULT;
    return ret;
}
