// Time records between user space and the kernel in the 64-bit and the
// 32-bit layouts, and the time-of-day calls with the system time zone.
#include <ovrel/errno.h>
#include <ovrel/timekeeping.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <ovrel/vdso_datapage.h>

// Carries time records across the user boundary and reads or sets the time of day with its zone.
// The get helpers copy a record in and widen it to the kernel's types, the put helpers build the
// user layout and copy it out, and both answer 0 or -EFAULT. The two settimeofday entries meet in
// settimeofday_common, which checks and scales the microseconds before do_sys_settimeofday64
// applies time and zone. That function stores sys_tz, which both gettimeofday entries copy out.
struct timezone sys_tz;

int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts)
{
    __kernel_timespec kts;
    // The copy goes to a local record first, so a fault leaves *ts as it was.
    if (copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    // a 32-bit task may leave garbage in the upper half
    if (in_compat_syscall())
        kts.tv_nsec &= 0xFFFFFFFFLL;
    ts->tv_nsec = (long)kts.tv_nsec;
    return 0;
}

int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts)
{
    __kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};
    return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(timespec64 *ts, const void __user *uts)
{
    old_timespec32 ts32;
    if (copy_from_user(&ts32, uts, sizeof(ts32)))
        return -EFAULT;
    ts->tv_sec = ts32.tv_sec;
    ts->tv_nsec = ts32.tv_nsec;
    return 0;
}

int put_old_timespec32(const timespec64 *ts, void __user *uts)
{
    // Both fields are cut to 32 bits, so seconds above 2,147,483,647 lose their upper part.
    old_timespec32 ts32 = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
    return copy_to_user(uts, &ts32, sizeof(ts32)) ? -EFAULT : 0;
}

// Reads the interval first and then the value. If the second copy fails, it_interval has already
// been overwritten, so *it may be used only after a return of 0.
int get_itimerspec64(itimerspec64 *it, const __kernel_itimerspec __user *uit)
{
    int ret = get_timespec64(&it->it_interval, &uit->it_interval);
    return ret ? ret : get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const itimerspec64 *it, __kernel_itimerspec __user *uit)
{
    int ret = put_timespec64(&it->it_interval, &uit->it_interval);
    return ret ? ret : put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_itimerspec32(itimerspec64 *its, const old_itimerspec32 __user *uits)
{
    int ret = get_old_timespec32(&its->it_interval, &uits->it_interval);
    return ret ? ret : get_old_timespec32(&its->it_value, &uits->it_value);
}

int put_old_itimerspec32(const itimerspec64 *its, old_itimerspec32 __user *uits)
{
    int ret = put_old_timespec32(&its->it_interval, &uits->it_interval);
    return ret ? ret : put_old_timespec32(&its->it_value, &uits->it_value);
}

// Whether a time zone was ever set (the one-time warp of real time).
static bool tz_first_set_done;

// Validates time and zone before it stores either. The zone is applied first, so it stays in force
// even when do_settimeofday64 then refuses the time.
int do_sys_settimeofday64(const timespec64 *tv, const struct timezone *tz)
{
    if (tv && !timespec64_valid_settod(tv))
        return -EINVAL;
    // FIXME: the security modules' verdict (security_settime64) comes with
    // the security framework; until then only the caller's checks apply.
    if (tz) {
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        // user-space gettimeofday reads the zone from the vDSO page
        update_vsyscall_tz();
        // The first zone uses up the single warp even when a time comes with it; in that case
        // do_settimeofday64 sets the clock and no warp is needed.
        if (!tz_first_set_done) {
            tz_first_set_done = true;
            if (!tv)
                timekeeping_warp_clock();
        }
    }
    if (tv)
        return do_settimeofday64(tv);
    return 0;
}

long sys_gettimeofday(__kernel_old_timeval __user *tv, struct timezone __user *tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        // The division cuts off the rest: 1,999 ns are reported as 1 microsecond.
        __kernel_old_timeval ktv = {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

// Takes the time by value because the callers have already fetched it in their own width; have_tv
// tells a missing time from a time of zero.
static long settimeofday_common(bool have_tv, s64 sec, s64 usec, struct timezone __user *tz)
{
    timespec64 new_ts;
    struct timezone new_tz;
    if (have_tv) {
        // The range check comes before the scaling, so the product stays below one second: 250,000
        // becomes 250,000,000 ns.
        if (usec < 0 || usec >= USEC_PER_SEC)
            return -EINVAL;
        new_ts = {sec, (long)(usec * NSEC_PER_USEC)};
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday64(have_tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_settimeofday(__kernel_old_timeval __user *tv, struct timezone __user *tz)
{
    __kernel_old_timeval ktv = {};
    if (tv && copy_from_user(&ktv, tv, sizeof(ktv)))
        return -EFAULT;
    return settimeofday_common(tv != nullptr, ktv.tv_sec, ktv.tv_usec, tz);
}

long compat_sys_gettimeofday(old_timeval32 __user *tv, struct timezone __user *tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        old_timeval32 ktv = {(s32)ts.tv_sec, (s32)(ts.tv_nsec / NSEC_PER_USEC)};
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

long compat_sys_settimeofday(old_timeval32 __user *tv, struct timezone __user *tz)
{
    // Zeroed because a null tv skips the copy while the fields are still passed on below.
    old_timeval32 ktv = {};
    if (tv && copy_from_user(&ktv, tv, sizeof(ktv)))
        return -EFAULT;
    return settimeofday_common(tv != nullptr, ktv.tv_sec, ktv.tv_usec, tz);
}
