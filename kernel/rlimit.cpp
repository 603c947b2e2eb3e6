// Resource limits and usage: the boot limits of the first process,
// do_prlimit (the one place limits change), the limit calls, getrusage and
// times.
// the area headers name the limit record before the limit readers hide it
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/resource.h>
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/security.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/pid.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/jiffies.h>
#include <ovrel/timekeeping.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>

// Keeps a process's resource limits and adds up its resource usage for user space. The native and
// 32-bit limit calls turn user records into struct rlimit and pass them to do_prlimit, which works
// on the array in the shared signal structure, so a change holds for the whole process. prlimit64
// first finds, checks and pins its target task. The usage calls add totals stored in that same
// structure to the counters of live threads, in nanoseconds and pages, and convert units at the
// end. User memory is copied only while no lock is held.
unsigned int sysctl_nr_open = 1024 * 1024;

// The first process's limits; the process and pending-signal counts are
// set at boot from the thread limit.
const struct rlimit init_rlimits[RLIM_NLIMITS] = {
    [RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_FSIZE] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_DATA] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_STACK] = {_STK_LIM, RLIM_INFINITY},
    [RLIMIT_CORE] = {0, RLIM_INFINITY},
    [RLIMIT_RSS] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_NPROC] = {0, 0},
    [RLIMIT_NOFILE] = {INR_OPEN_CUR, INR_OPEN_MAX},
    [RLIMIT_MEMLOCK] = {MLOCK_LIMIT, MLOCK_LIMIT},
    [RLIMIT_AS] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_LOCKS] = {RLIM_INFINITY, RLIM_INFINITY},
    [RLIMIT_SIGPENDING] = {0, 0},
    [RLIMIT_MSGQUEUE] = {MQ_BYTES_MAX, MQ_BYTES_MAX},
    [RLIMIT_NICE] = {0, 0},
    [RLIMIT_RTPRIO] = {0, 0},
    [RLIMIT_RTTIME] = {RLIM_INFINITY, RLIM_INFINITY},
};

void __init rlimit_init(void)
{
    struct rlimit *rlim = init_task.signal->rlim;
    for (int i = 0; i < RLIM_NLIMITS; i++)
        rlim[i] = init_rlimits[i];
    // Integer division rounds down: 1001 threads give a limit of 500. max_threads must have its
    // final value before this runs.
    unsigned long half = (unsigned long)max_threads / 2;
    rlim[RLIMIT_NPROC] = {half, half};
    rlim[RLIMIT_SIGPENDING] = {half, half};
    // the initial namespace's counts are bounded by the same limits
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        init_user_ns.ucount_max[i] = (long)half;
    // These calls read the array just filled, so they must follow the two assignments above;
    // earlier, the table's zeros for processes and pending signals would be passed on.
    set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_NPROC, rlim[RLIMIT_NPROC].rlim_cur);
    set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_MSGQUEUE, rlim[RLIMIT_MSGQUEUE].rlim_cur);
    set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_SIGPENDING, rlim[RLIMIT_SIGPENDING].rlim_cur);
    set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_MEMLOCK, rlim[RLIMIT_MEMLOCK].rlim_cur);
}

int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
    // Runs first because resource indexes the limit array below. The null old limits make the
    // helper skip its raise test, which is done under the lock instead, against the stored hard
    // limit. With the starting sysctl_nr_open of 1048576, an open-file hard limit of 1048577 gets
    // -EPERM even for a privileged caller.
    int retval = rlimit_check_new(resource, nullptr, new_rlim, sysctl_nr_open, true);
    if (retval)
        return retval;

    // the limits are the process's: changed under its leader's task lock
    struct rlimit *rlim = tsk->signal->rlim + resource;
    task_lock(tsk->group_leader);
    if (new_rlim) {
        // Only raising the hard limit needs the capability. An unprivileged process that lowers it
        // from 100 to 50 cannot go back to 100, but may move its soft limit anywhere up to 50.
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
        if (!retval)
            retval = security_task_setrlimit(tsk, resource, new_rlim);
    }
    if (!retval) {
        // The old pair is saved before the new one overwrites it, both under one hold of the lock,
        // so a caller passing both pointers gets exactly the values it replaced.
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);

    // a new finite CPU limit re-arms the process's profiling expiry
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        (void)update_rlimit_cpu(tsk, new_rlim->rlim_cur); // gone signal handling: nothing to arm
    return retval;
}

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    // On failure value was never filled in, so the copy is attempted only when ret is 0.
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        return -EFAULT;
    return ret;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
    struct rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

// The 32-bit record: values above 32 bits read as unlimited.
COMPAT_SYSCALL_WRAPPER(getrlimit)
{
    unsigned int resource = (unsigned int)regs->regs[0];
    compat_rlimit __user *rlim = (compat_rlimit __user *)regs->regs[1];
    struct rlimit r;
    int ret = do_prlimit(current, resource, nullptr, &r);
    if (ret)
        return ret;
    // Clamping comes before the narrowing cast: a 4 GiB limit, 0x100000000, would otherwise be cut
    // to 0 and read as no allowance at all.
    compat_rlimit r32 = {
        .rlim_cur = r.rlim_cur > COMPAT_RLIM_INFINITY ? COMPAT_RLIM_INFINITY : (u32)r.rlim_cur,
        .rlim_max = r.rlim_max > COMPAT_RLIM_INFINITY ? COMPAT_RLIM_INFINITY : (u32)r.rlim_max,
    };
    return copy_to_user(rlim, &r32, sizeof(r32)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_WRAPPER(setrlimit)
{
    unsigned int resource = (unsigned int)regs->regs[0];
    const compat_rlimit __user *rlim = (const compat_rlimit __user *)regs->regs[1];
    compat_rlimit r32;
    if (copy_from_user(&r32, rlim, sizeof(r32)))
        return -EFAULT;
    // Only the 32-bit unlimited marker is widened; other values carry over unchanged. A 5 GiB hard
    // limit that was read as unlimited and is written back therefore asks for a raise, and meets
    // the capability check in do_prlimit.
    struct rlimit r = {
        .rlim_cur = r32.rlim_cur == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : r32.rlim_cur,
        .rlim_max = r32.rlim_max == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : r32.rlim_max,
    };
    return do_prlimit(current, resource, &r, nullptr);
}

// Another process's limits: the same user and group ids throughout, or
// CAP_SYS_RESOURCE over it.
static int check_prlimit_permission(task_struct *task, unsigned int flags)
{
    // This compares tasks, not processes: another thread of the caller's own process still goes
    // through the checks below.
    if (current == task)
        return 0;
    const cred *c = current_cred();
    rcu_read_lock();
    const cred *tcred = __task_cred(task);
    // The caller's real ids must equal the target's real, effective and saved ids. A target with
    // real uid 1000 but effective uid 0 does not match a caller with uid 1000, which then needs
    // the capability in the target's user namespace.
    bool id_match = uid_eq(c->uid, tcred->euid) && uid_eq(c->uid, tcred->suid) && uid_eq(c->uid, tcred->uid) &&
                    gid_eq(c->gid, tcred->egid) && gid_eq(c->gid, tcred->sgid) && gid_eq(c->gid, tcred->gid);
    int ret = 0;
    if (!id_match && !ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
        ret = -EPERM;
    // The security module is asked even when the ids match, and can still refuse.
    if (!ret)
        ret = security_task_prlimit(c, tcred, flags);
    rcu_read_unlock();
    return ret;
}

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource, const rlimit64 __user *, new_rlim,
                rlimit64 __user *, old_rlim)
{
    rlimit64 old64, new64;
    struct rlimit old, nr;
    unsigned int checkflags = 0;
    int ret;

    if (old_rlim)
        checkflags |= LSM_PRLIMIT_READ;
    if (new_rlim) {
        // Copying from user memory may fault and sleep, so it is finished before the RCU section
        // begins.
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        nr.rlim_cur = new64.rlim_cur;
        nr.rlim_max = new64.rlim_max;
        checkflags |= LSM_PRLIMIT_WRITE;
    }

    rcu_read_lock();
    task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    ret = check_prlimit_permission(tsk, checkflags);
    if (ret) {
        rcu_read_unlock();
        return ret;
    }
    // The reference must be taken inside the RCU section that found the task; after the unlock
    // nothing else would keep it from being freed.
    get_task_struct(tsk);
    rcu_read_unlock();

    // a target outside the caller's process must still have its signal state
    struct rlimit *np = new_rlim ? &nr : nullptr, *op = old_rlim ? &old : nullptr;
    if (same_thread_group(tsk, current)) {
        ret = do_prlimit(tsk, resource, np, op);
    } else {
        // Holding the task list lock keeps the target from being released between the sighand test
        // and the end of the change. The caller's own process needs no such test, as the running
        // thread keeps its signal state.
        read_lock(&task_list_lock);
        ret = tsk->sighand ? do_prlimit(tsk, resource, np, op) : -ESRCH;
        read_unlock(&task_list_lock);
    }
    put_task_struct(tsk);

    // old is filled only on success. If this copy faults, the call returns -EFAULT although a new
    // limit is already in force.
    if (!ret && old_rlim) {
        old64.rlim_cur = old.rlim_cur;
        old64.rlim_max = old.rlim_max;
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    return ret;
}

// ---- usage ----

static void accumulate_thread_rusage(task_struct *t, rusage *r)
{
    // Adds rather than assigns, so getrusage can call it once per thread on the same record, which
    // must start zeroed.
    r->ru_nvcsw += t->nvcsw;
    r->ru_nivcsw += t->nivcsw;
    r->ru_minflt += t->min_flt;
    r->ru_majflt += t->maj_flt;
    // FIXME: blocks read and written come with per-task I/O accounting.
}

static void ns_to_timeval(u64 ns, __kernel_old_timeval_rusage *tv)
{
    // Fractions of a microsecond are dropped: 2345678901 ns becomes 2 s and 345678 us.
    tv->tv_sec = (long)(ns / 1000000000ULL);
    tv->tv_usec = (long)(ns % 1000000000ULL / 1000);
}

void getrusage(task_struct *p, int who, rusage *r)
{
    signal_struct *sig = p->signal;
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0, flags;

    *r = rusage{};
    // Here p must be the current task: the times come from current but the counts from p.
    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(current, &utime, &stime);
        accumulate_thread_rusage(p, r);
        maxrss = sig->maxrss;
        goto out;
    }

    spin_lock_irqsave(&sig->stats_lock, flags);
    // The children's totals are assigned and the process's own are added afterwards. The order
    // matters for RUSAGE_BOTH: run the other way round, these assignments would wipe out the
    // process's own counts.
    if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
        utime = sig->cutime;
        stime = sig->cstime;
        r->ru_nvcsw = sig->cnvcsw;
        r->ru_nivcsw = sig->cnivcsw;
        r->ru_minflt = sig->cmin_flt;
        r->ru_majflt = sig->cmaj_flt;
        r->ru_inblock = sig->cinblock;
        r->ru_oublock = sig->coublock;
        maxrss = sig->cmaxrss;
    }
    if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
        // the exited threads, then every live one
        utime += sig->utime;
        stime += sig->stime;
        r->ru_nvcsw += sig->nvcsw;
        r->ru_nivcsw += sig->nivcsw;
        r->ru_minflt += sig->min_flt;
        r->ru_majflt += sig->maj_flt;
        r->ru_inblock += sig->inblock;
        r->ru_oublock += sig->oublock;
        // Peaks are compared, not summed: children at 300 pages and the process at 200 give 300.
        if (maxrss < sig->maxrss)
            maxrss = sig->maxrss;
        task_struct *t;
        rcu_read_lock();
        __for_each_thread(sig, t) {
            // FIXME: the process's times are adjusted as a whole (its own
            // prev_cputime) once thread-group CPU time exists.
            utime += t->utime;
            stime += t->stime;
            accumulate_thread_rusage(t, r);
        }
        rcu_read_unlock();
    }
    spin_unlock_irqrestore(&sig->stats_lock, flags);
out:
    // except for children: the address space's high-water mark and
    // current resident set count too
    if (who != RUSAGE_CHILDREN) {
        // Takes a reference that mmput drops, and gives null for a task without an address space,
        // which leaves maxrss as it is.
        mm_struct *mm = get_task_mm(p);
        if (mm) {
            unsigned long rss = get_mm_rss(mm);
            if (maxrss < mm->hiwater_rss)
                maxrss = mm->hiwater_rss;
            // The recorded high-water mark can lag behind the present size: a mark of 900 pages
            // with 1000 resident reports 1000.
            if (maxrss < rss)
                maxrss = rss;
            mmput(mm);
        }
    }
    ns_to_timeval(utime, &r->ru_utime);
    ns_to_timeval(stime, &r->ru_stime);
    // Converts pages to KiB: with 4 KiB pages, 250 pages are reported as 1000.
    r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

SYSCALL_DEFINE2(getrusage, int, who, rusage __user *, ru)
{
    // RUSAGE_BOTH is refused here, so only callers inside the kernel can ask for the combined
    // figure.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    rusage r;
    getrusage(current, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(times, tms __user *, tbuf)
{
    // A null buffer is allowed: the caller then gets just the tick count.
    if (tbuf) {
        signal_struct *sig = current->signal;
        u64 utime = sig->utime, stime = sig->stime;
        task_struct *t;
        unsigned long flags;
        spin_lock_irqsave(&sig->stats_lock, flags);
        rcu_read_lock();
        __for_each_thread(sig, t) {
            utime += t->utime;
            stime += t->stime;
        }
        rcu_read_unlock();
        // Converting after the sum keeps partial ticks: at 100 ticks a second, two threads with 6
        // ms each give 1 tick, while converting each alone would give 0.
        tms tmp = {
            .tms_utime = (long)nsec_to_clock_t(utime),
            .tms_stime = (long)nsec_to_clock_t(stime),
            .tms_cutime = (long)nsec_to_clock_t(sig->cutime),
            .tms_cstime = (long)nsec_to_clock_t(sig->cstime),
        };
        spin_unlock_irqrestore(&sig->stats_lock, flags);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    // The jiffies counter does not start at zero, so its initial value is subtracted to count from
    // boot.
    return (long)jiffies_64_to_clock_t(get_jiffies_64() - INITIAL_JIFFIES);
}
