// The table entries of the time calls: each converts the registers and runs
// the call's body where the time code keeps it.
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/posix-timers.h>
#include <ovrel/syscalls.h>
#include <ovrel/time.h>

// Gives user space the clock, timer and time-of-day calls by passing each argument on to the
// matching sys_ function. User pointers go through without a copy or a check here, so the bodies
// have to fetch and store the records themselves; sys_gettimeofday, for one, uses copy_to_user and
// answers -EFAULT. The body's result goes back to the caller unchanged.
SYSCALL_DEFINE2(gettimeofday, __kernel_old_timeval __user *, tv, struct timezone __user *, tz)
{
    return sys_gettimeofday(tv, tz);
}
SYSCALL_DEFINE2(settimeofday, __kernel_old_timeval __user *, tv, struct timezone __user *, tz)
{
    return sys_settimeofday(tv, tz);
}
SYSCALL_DEFINE2(getitimer, int, which, __kernel_old_itimerval __user *, value)
{
    return sys_getitimer(which, value);
}
// The digit in SYSCALL_DEFINE3 is the number of arguments, and each type stands apart from its
// name with a comma. Adding or dropping an argument means changing the digit as well.
SYSCALL_DEFINE3(setitimer, int, which, const __kernel_old_itimerval __user *, value,
                __kernel_old_itimerval __user *, ovalue)
{
    return sys_setitimer(which, value, ovalue);
}
SYSCALL_DEFINE3(timer_create, clockid_t, which_clock, const sigevent __user *, timer_event_spec,
                int __user *, created_timer_id)
{
    return sys_timer_create(which_clock, timer_event_spec, created_timer_id);
}
SYSCALL_DEFINE2(timer_gettime, int, timer_id, __kernel_itimerspec __user *, setting)
{
    return sys_timer_gettime(timer_id, setting);
}
SYSCALL_DEFINE1(timer_getoverrun, int, timer_id) { return sys_timer_getoverrun(timer_id); }
SYSCALL_DEFINE4(timer_settime, int, timer_id, int, flags, const __kernel_itimerspec __user *, new_setting,
                __kernel_itimerspec __user *, old_setting)
{
    return sys_timer_settime(timer_id, flags, new_setting, old_setting);
}
SYSCALL_DEFINE1(timer_delete, int, timer_id) { return sys_timer_delete(timer_id); }
SYSCALL_DEFINE2(clock_settime, clockid_t, which_clock, const __kernel_timespec __user *, tp)
{
    return sys_clock_settime(which_clock, tp);
}
SYSCALL_DEFINE2(clock_gettime, clockid_t, which_clock, __kernel_timespec __user *, tp)
{
    return sys_clock_gettime(which_clock, tp);
}
SYSCALL_DEFINE2(clock_getres, clockid_t, which_clock, __kernel_timespec __user *, tp)
{
    return sys_clock_getres(which_clock, tp);
}
SYSCALL_DEFINE2(clock_adjtime, clockid_t, which_clock, __kernel_timex __user *, utx)
{
    return sys_clock_adjtime(which_clock, utx);
}
// The order of the arguments is part of the user-space interface: flags come before the request
// and the record for the remaining time is last.
SYSCALL_DEFINE4(clock_nanosleep, clockid_t, which_clock, int, flags, const __kernel_timespec __user *, rqtp,
                __kernel_timespec __user *, rmtp)
{
    return sys_clock_nanosleep(which_clock, flags, rqtp, rmtp);
}
