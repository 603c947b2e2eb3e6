// Small system calls about a process and the system it runs on: process
// ids, process groups and sessions, nice values, the system identification,
// system statistics and the current CPU.
#include <ovrel/tty.h>
#include <ovrel/syscalls.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/pid.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/security.h>
#include <ovrel/user_namespace.h>
#include <ovrel/utsname.h>
#include <ovrel/personality.h>
#include <ovrel/random.h>
#include <ovrel/ktime.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/sprintf.h>
#include <ovrel/topology.h>
#include <ovrel/smp.h>
#include <ovrel/uaccess.h>
#include <ovrel/vdso_datapage.h>
#include <uapi/ovrel/sysinfo.h>

// ---- process ids ------------------------------------------------------------------------

SYSCALL_DEFINE0(getpid) { return task_tgid_vnr(current); }

SYSCALL_DEFINE0(gettid) { return task_pid_vnr(current); }

// The parent may change under us when it exits: read it under RCU.
SYSCALL_DEFINE0(getppid)
{
    rcu_read_lock();
    long ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    return ppid;
}

// ---- nice values ------------------------------------------------------------------------

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// Whether the caller may change p's nice value at all.
static bool set_one_prio_perm(task_struct *p)
{
    const cred *c = current_cred(), *pcred = __task_cred(p);
    if (uid_eq(pcred->uid, c->euid) || uid_eq(pcred->euid, c->euid))
        return true;
    return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

// Sets one thread's nice value; `error` is the result so far, replaced by
// this thread's (the last thread's result wins).
static int set_one_prio(task_struct *p, int niceval, int error)
{
    if (!set_one_prio_perm(p))
        return -EPERM;
    if (niceval < task_nice(p) && !can_nice(p, niceval))
        return -EACCES;
    int no_nice = security_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

// The per-user record of `uid` when it is not the caller's own: the caller
// drops it with free_uid. Null when the user has no processes.
static user_struct *prio_find_user(kuid_t uid, bool *own)
{
    *own = uid_eq(uid, current_uid());
    if (*own)
        return current_user();
    return find_user(uid);
}

// Calls fn on every thread that `which` and `who` select (the caller,
// its process group or its real user id when `who` is 0); answers whether
// any thread was selected. Under RCU and the task list's read lock.
template <typename Fn> static bool for_each_prio_target(int which, int who, Fn fn)
{
    bool found = false;
    task_struct *p, *g;
    switch (which) {
    case PRIO_PROCESS:
        p = who ? find_task_by_vpid(who) : current;
        if (p) {
            fn(p);
            found = true;
        }
        break;
    case PRIO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        do_each_pid_task(pgrp, PIDTYPE_PGID, g) {
            for_each_thread(g, p) {
                fn(p);
                found = true;
            }
        }
        while_each_pid_task(pgrp, PIDTYPE_PGID, g);
        break;
    }
    case PRIO_USER: {
        kuid_t uid = who ? make_kuid(current_user_ns(), who) : current_uid();
        bool own;
        user_struct *user = prio_find_user(uid, &own);
        if (!user)
            break;
        for_each_process_thread(g, p) {
            if (uid_eq(task_uid(p), uid) && task_pid_vnr(p)) {
                fn(p);
                found = true;
            }
        }
        if (!own)
            free_uid(user);
        break;
    }
    }
    return found;
}

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    niceval = clamp(niceval, MIN_NICE, MAX_NICE);

    int error = -ESRCH;
    rcu_read_lock();
    read_lock(&task_list_lock);
    for_each_prio_target(which, who, [&](task_struct *p) { error = set_one_prio(p, niceval, error); });
    read_unlock(&task_list_lock);
    rcu_read_unlock();
    return error;
}

// The highest (20 - nice) of the selected threads: 40 for nice -20, 1 for 19.
SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;

    long retval = -ESRCH;
    rcu_read_lock();
    read_lock(&task_list_lock);
    for_each_prio_target(which, who, [&](task_struct *p) {
        long niceval = 20 - task_nice(p);
        if (niceval > retval)
            retval = niceval;
    });
    read_unlock(&task_list_lock);
    rcu_read_unlock();
    return retval;
}

// ---- process groups and sessions -------------------------------------------------------

SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
    task_struct *group_leader = current->group_leader;
    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    rcu_read_lock();
    // The task list's write lock serialises against fork, exit and other
    // changes of groups and sessions.
    write_lock_irq(&task_list_lock);
    long err = -ESRCH;
    struct pid *pgrp;
    task_struct *p = find_task_by_vpid(pid);
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;

    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }

    err = -EPERM;
    if (p->signal->leader)
        goto out;

    pgrp = task_pid(p);
    if (pgid != pid) {
        pgrp = find_vpid(pgid);
        task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }

    err = security_task_setpgid(p, pgid);
    if (err)
        goto out;
    if (task_pgrp(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    write_unlock_irq(&task_list_lock);
    rcu_read_unlock();
    return err;
}

// The process-group or session id of `pid` (0: the caller) in the caller's
// pid namespace, with the security hook's say.
static long do_getpgid_or_sid(pid_t pid, enum pid_type type, int (*hook)(task_struct *))
{
    rcu_read_lock();
    long ret;
    struct pid *grp;
    if (!pid) {
        grp = task_pid_type(current, type);
    } else {
        task_struct *p = find_task_by_vpid(pid);
        ret = -ESRCH;
        if (!p)
            goto out;
        grp = task_pid_type(p, type);
        if (!grp)
            goto out;
        ret = hook(p);
        if (ret)
            goto out;
    }
    ret = pid_vnr(grp);
out:
    rcu_read_unlock();
    return ret;
}

SYSCALL_DEFINE1(getpgid, pid_t, pid) { return do_getpgid_or_sid(pid, PIDTYPE_PGID, security_task_getpgid); }

SYSCALL_DEFINE1(getsid, pid_t, pid) { return do_getpgid_or_sid(pid, PIDTYPE_SID, security_task_getsid); }

// Makes the caller's process the leader of a new session and process group.
static long ksys_setsid(void)
{
    task_struct *group_leader = current->group_leader;
    pid *sid = task_pid(group_leader);
    pid_t session = pid_vnr(sid);
    long err = -EPERM;

    write_lock_irq(&task_list_lock);
    // Already a session leader, or a process group with our id exists
    // (which would let us join a session other than our own).
    if (group_leader->signal->leader)
        goto out;
    if (pid_task(sid, PIDTYPE_PGID))
        goto out;

    group_leader->signal->leader = 1;
    change_pid(group_leader, PIDTYPE_SID, sid);
    change_pid(group_leader, PIDTYPE_PGID, sid);
    // A new session starts without a terminal.
    proc_clear_tty(group_leader);
    err = session;
out:
    write_unlock_irq(&task_list_lock);
    // FIXME: the process connector's session event and a new scheduler
    // autogroup come with those subsystems.
    return err;
}

SYSCALL_DEFINE0(setsid) { return ksys_setsid(); }

// ---- system identification -------------------------------------------------------------

// The release as a 2.6 one: "2.6.<60 + minor><rest after the leading
// digits-and-dots part>", for programs that parse only such numbers. The
// result and its terminator are at most 65 bytes.
static void uname26_release(char *buf, size_t size, const char *release)
{
    // the kernel's minor version: the number after the first dot
    unsigned int minor = 0;
    const char *q = release;
    while (*q && *q != '.')
        q++;
    if (*q == '.')
        for (q++; *q >= '0' && *q <= '9'; q++)
            minor = minor * 10 + (unsigned int)(*q - '0');
    // the rest: after digits and at most three dots
    const char *rest = release;
    for (int ndots = 0; *rest; rest++) {
        if (*rest == '.') {
            if (++ndots >= 3)
                break;
        } else if (*rest < '0' || *rest > '9') {
            break;
        }
    }
    snprintf(buf, size, "2.6.%u%s", minor + 60, rest);
}

SYSCALL_DEFINE1(newuname, new_utsname __user *, name)
{
    new_utsname tmp;
    down_read(&uts_sem);
    memcpy(&tmp, utsname(), sizeof(tmp));
    up_read(&uts_sem);
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;

    if (current->personality & UNAME26) {
        char buf[__NEW_UTS_LEN + 1];
        uname26_release(buf, sizeof(buf), tmp.release);
        if (copy_to_user(name->release, buf, strlen(buf) + 1))
            return -EFAULT;
    }
    if ((current->personality & PER_MASK) == PER_LINUX32) {
        static const char machine[12] = "armv8l";
        if (copy_to_user(name->machine, machine, sizeof(machine)))
            return -EFAULT;
    }
    return 0;
}

// Stores a new host or domain name (not necessarily terminated in user
// space) into `field` of the caller's UTS namespace.
static long set_uts_field(char *(*field)(new_utsname *), int which, const char __user *name, int len)
{
    if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned int)len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    if (copy_from_user(tmp, name, (unsigned long)len))
        return -EFAULT;
    add_device_randomness(tmp, (size_t)len);
    down_write(&uts_sem);
    char *dst = field(utsname());
    memcpy(dst, tmp, (size_t)len);
    memset(dst + len, 0, (size_t)(__NEW_UTS_LEN + 1 - len));
    up_write(&uts_sem);
    uts_proc_notify(which);
    return 0;
}

SYSCALL_DEFINE2(sethostname, const char __user *, name, int, len)
{
    return set_uts_field([](new_utsname *u) { return u->nodename; }, UTS_PROC_HOSTNAME, name, len);
}

SYSCALL_DEFINE2(setdomainname, const char __user *, name, int, len)
{
    return set_uts_field([](new_utsname *u) { return u->domainname; }, UTS_PROC_DOMAINNAME, name, len);
}

// ---- system statistics -------------------------------------------------------------------

#define SI_LOAD_SHIFT 16

// Fills the native record; memory fields in bytes when they fit.
static void do_sysinfo(sysinfo *info)
{
    memset(info, 0, sizeof(*info));
    timespec64 tp = ktime_to_timespec64(ktime_get_boottime());
    timens_add_boottime(&tp);
    info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);

    get_avenrun(info->loads, 0, SI_LOAD_SHIFT - FSHIFT);
    info->procs = (u16)READ_ONCE(nr_tasks);

    si_meminfo(info);
    // FIXME: the swap fields stay 0 until the swap subsystem exists.

    // Multiply out the unit when nothing can overflow: total memory plus
    // swap bounds every field.
    u64 mem_total = (u64)info->totalram + info->totalswap;
    unsigned int bitcount = 0;
    for (unsigned int unit = info->mem_unit; unit > 1; unit >>= 1)
        bitcount++;
    if (mem_total >= info->totalram && (bitcount == 0 || (mem_total >> (64 - bitcount)) == 0)) {
        info->totalram <<= bitcount;
        info->freeram <<= bitcount;
        info->sharedram <<= bitcount;
        info->bufferram <<= bitcount;
        info->totalswap <<= bitcount;
        info->freeswap <<= bitcount;
        info->totalhigh <<= bitcount;
        info->freehigh <<= bitcount;
        info->mem_unit = 1;
    }
}

SYSCALL_DEFINE1(sysinfo, sysinfo __user *, info)
{
    sysinfo val;
    do_sysinfo(&val);
    if (copy_to_user(info, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

// ---- the current CPU ------------------------------------------------------------------------

SYSCALL_DEFINE3(getcpu, unsigned int __user *, cpup, unsigned int __user *, nodep, void __user *, unused)
{
    int cpu = (int)raw_smp_processor_id();
    int err = 0;
    if (cpup)
        err |= put_user((unsigned int)cpu, cpup);
    if (nodep)
        err |= put_user((unsigned int)cpu_to_node(cpu), nodep);
    return err ? -EFAULT : 0;
}
