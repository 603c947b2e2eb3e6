// prctl: per-thread and per-process attributes without a call of their
// own. The security modules see each request first; what they decline is
// handled by the option table here or handed to the architecture.
#include <ovrel/prctl.h>
#include <ovrel/binfmts.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/sched/prio.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/security.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <asm/fpsimd.h>
#include <asm/spectre.h>
#include <uapi/ovrel/resource.h>

// The init process of a pid namespace (its number there is 1).
static bool is_namespace_init(task_struct *p)
{
    pid *pd = task_pid(p);
    return pd && pd->numbers[pd->level].nr == 1;
}

void prctl_mark_subreaper_descendants(task_struct *tsk) __no_thread_safety_analysis // task_list_lock held
{
    task_struct *p;
    // Each process whose ancestry reaches tsk without passing a namespace
    // init gets the mark. A descendant of an already marked process is
    // marked already, so marking it again changes nothing.
    for_each_process(p) {
        if (p->signal->has_child_subreaper || is_namespace_init(p))
            continue;
        for (task_struct *a = p->real_parent; a && a != &init_task; a = a->real_parent) {
            if (same_thread_group(a, tsk)) {
                p->signal->has_child_subreaper = 1;
                break;
            }
            if (is_namespace_init(a) || a == a->real_parent)
                break;
        }
    }
}

static int prctl_set_child_subreaper(unsigned long arg2)
{
    task_struct *me = current;
    me->signal->is_child_subreaper = !!arg2;
    if (!arg2)
        return 0;
    read_lock(&task_list_lock);
    prctl_mark_subreaper_descendants(me);
    read_unlock(&task_list_lock);
    return 0;
}

// PR_SET_NAME: at most 15 bytes, always terminated.
static int prctl_set_name(const char __user *uname)
{
    char comm[TASK_COMM_LEN];
    long n = strncpy_from_user(comm, uname, sizeof(comm) - 1);
    if (n < 0)
        return -EFAULT;
    comm[n < (long)sizeof(comm) - 1 ? n : (long)sizeof(comm) - 1] = '\0';
    set_task_comm(current, comm);
    // FIXME: the process connector's name-change event is sent here once
    // the connector exists.
    return 0;
}

static int prctl_get_name(char __user *uname)
{
    char comm[TASK_COMM_LEN];
    __get_task_comm(comm, sizeof(comm), current);
    return copy_to_user(uname, comm, sizeof(comm)) ? -EFAULT : 0;
}

static int prctl_set_timerslack(unsigned long ns)
{
    task_struct *me = current;
    // real-time and deadline threads run without slack
    if (rt_policy((int)me->policy) || dl_policy((int)me->policy))
        return 0;
    me->timer_slack_ns = ns ? ns : me->default_timer_slack_ns;
    return 0;
}

static int prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    task_struct *me = current;
    if (arg4 | arg5)
        return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3 != 0)
            return -EINVAL;
        me->flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        me->flags |= PF_MCE_PROCESS;
        if (arg3 == PR_MCE_KILL_EARLY)
            me->flags |= PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE)
            me->flags &= ~PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT)
            me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL; // the own-policy mark stays set
        return 0;
    default:
        return -EINVAL;
    }
}

static long prctl_mce_kill_get(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg2 | arg3 | arg4 | arg5)
        return -EINVAL;
    unsigned int f = current->flags;
    if (!(f & PF_MCE_PROCESS))
        return PR_MCE_KILL_DEFAULT;
    return (f & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
}

static int prctl_set_thp_disable(unsigned long arg2) __no_thread_safety_analysis // conditional lock
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    if (arg2)
        __atomic_fetch_or(&mm->flags, 1UL << MMF_DISABLE_THP, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&mm->flags, ~(1UL << MMF_DISABLE_THP), __ATOMIC_RELAXED);
    mmap_write_unlock(mm);
    return 0;
}

static int prctl_io_flusher(bool set, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                            unsigned long arg5)
{
    // the capability is checked before the arguments
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (arg3 | arg4 | arg5)
        return -EINVAL;
    task_struct *me = current;
    const unsigned int marks = PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
    if (!set)
        return arg2 ? -EINVAL : (me->flags & marks) == marks;
    if (arg2 == 1)
        me->flags |= marks;
    else if (arg2 == 0)
        me->flags &= ~marks;
    else
        return -EINVAL;
    return 0;
}

long prctl_dispatch(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    task_struct *me = current;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!prctl_pdeathsig_valid(arg2))
            return -EINVAL;
        me->pdeath_signal = (int)arg2;
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, (int __user *)arg2) ? -EFAULT : 0;
    case PR_GET_DUMPABLE:
        return me->mm ? get_dumpable(me->mm) : -EINVAL;
    case PR_SET_DUMPABLE:
        // mode 2 comes only from the system default
        if ((arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER) || !me->mm)
            return -EINVAL;
        set_dumpable(me->mm, (int)arg2);
        return 0;
    case PR_GET_TIMING:
        return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
        return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
    case PR_SET_NAME:
        return prctl_set_name((const char __user *)arg2);
    case PR_GET_NAME:
        return prctl_get_name((char __user *)arg2);
    case PR_GET_SECCOMP:
    case PR_SET_SECCOMP:
        // FIXME: answered by seccomp once it exists.
        return -EINVAL;
    case PR_SET_TIMERSLACK:
        return prctl_set_timerslack(arg2);
    case PR_GET_TIMERSLACK:
        return (long)me->timer_slack_ns;
    case PR_TASK_PERF_EVENTS_DISABLE:
    case PR_TASK_PERF_EVENTS_ENABLE:
        // FIXME: performance events answer once they exist; without any
        // counters there is nothing to switch.
        return 0;
    case PR_MCE_KILL:
        return prctl_mce_kill(arg2, arg3, arg4, arg5);
    case PR_MCE_KILL_GET:
        return prctl_mce_kill_get(arg2, arg3, arg4, arg5);
    case PR_SET_MM:
        return prctl_set_mm((int)arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        return prctl_set_child_subreaper(arg2);
    case PR_GET_CHILD_SUBREAPER:
        return put_user((int)me->signal->is_child_subreaper, (int __user *)arg2) ? -EFAULT : 0;
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        __atomic_fetch_or(&me->atomic_flags, 1UL << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return (__atomic_load_n(&me->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1;
    case PR_GET_TID_ADDRESS: {
        u64 addr = (u64)(unsigned long)me->clear_child_tid;
        return put_user(addr, (u64 __user *)arg2) ? -EFAULT : 0;
    }
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return prctl_set_thp_disable(arg2);
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return me->mm ? (long)((__atomic_load_n(&me->mm->flags, __ATOMIC_RELAXED) >> MMF_DISABLE_THP) & 1) : 0;
    case PR_SVE_SET_VL:
        return sve_set_current_vl(arg2);
    case PR_SVE_GET_VL:
        return sve_get_current_vl();
    case PR_GET_SPECULATION_CTRL:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return arch_prctl_spec_ctrl_get(me, arg2);
    case PR_SET_SPECULATION_CTRL:
        if (arg4 || arg5)
            return -EINVAL;
        return arch_prctl_spec_ctrl_set(me, arg2, arg3);
    case PR_PAC_RESET_KEYS:
    case PR_PAC_SET_ENABLED_KEYS:
    case PR_PAC_GET_ENABLED_KEYS:
    case PR_SET_TAGGED_ADDR_CTRL:
    case PR_GET_TAGGED_ADDR_CTRL:
        // FIXME: the architecture answers once it has pointer-authentication
        // keys and tagged-address control for user space; without them the
        // options are unsupported.
        return -EINVAL;
    case PR_SET_IO_FLUSHER:
        return prctl_io_flusher(true, arg2, arg3, arg4, arg5);
    case PR_GET_IO_FLUSHER:
        return prctl_io_flusher(false, arg2, arg3, arg4, arg5);
    default:
        return -EINVAL;
    }
}

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
                unsigned long, arg5)
{
    long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;
    return prctl_dispatch(option, arg2, arg3, arg4, arg5);
}
