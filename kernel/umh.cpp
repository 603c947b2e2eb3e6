// User-mode helpers. A request is run from an unbound worker that starts a
// new user-mode task; the task drops to a clean state and executes the
// program. Waiter and helper side hand the request over through an atomic
// exchange of its completion pointer: whichever side finds it already null
// frees the request.
//
// Locking: umhelper_sem guards usermodehelper_disabled (writers change the
// depth); umh_sysctl_lock guards the two capability sets.
#include <ovrel/umh.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/completion.h>
#include <ovrel/errno.h>
#include <ovrel/initrd.h>
#include <ovrel/jiffies.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>
#include <ovrel/binfmts.h>
#include <uapi/ovrel/signal.h>
#include <ovrel/init.h>
#include <ovrel/sysctl.h>

#define CAP_BSET_ALL (~0ULL)
// Signal handling values of kernel_sigaction.
static constexpr unsigned long sig_default = 0, sig_ignore = 1;

static DEFINE_SPINLOCK(umh_sysctl_lock);
static u64 usermodehelper_bset __guarded_by(umh_sysctl_lock) = CAP_BSET_ALL;
static u64 usermodehelper_inheritable __guarded_by(umh_sysctl_lock) = CAP_BSET_ALL;
static DECLARE_RWSEM(umhelper_sem);
static int usermodehelper_disabled = UMH_DISABLED; // until start-up lets user space run
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

// How long a disable waits for running helpers.
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)

static void call_usermodehelper_freeinfo(subprocess_info *info)
{
    if (info->cleanup)
        (*info->cleanup)(info);
    kfree(info);
}

static void umh_complete(subprocess_info *sub_info)
{
    completion *comp = __atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_SEQ_CST);
    // a waiter left: it frees the request; nobody waits: free it here
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

// The helper task: clean state, restricted capabilities, then the program.
static int call_usermodehelper_exec_async(void *data)
{
    subprocess_info *sub_info = (subprocess_info *)data;
    int retval;

    // FIXME: signal handlers reset to default, umask 0022 and nice 0 come
    // with the signal and file-system state of processes.
    // FIXME: fresh kernel credentials with the bounding and inheritable sets
    // cut to usermodehelper_bset / usermodehelper_inheritable come with the
    // credentials subsystem; `init` gets no credentials until then.
    retval = 0;
    if (sub_info->init)
        retval = sub_info->init(sub_info, nullptr);
    if (!retval) {
        wait_for_initramfs();
        retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
                               (const char *const *)sub_info->envp);
    }
    sub_info->retval = retval;
    // UMH_WAIT_EXEC: the waiter learns that the program started or failed to
    if (!(sub_info->wait & UMH_WAIT_PROC))
        umh_complete(sub_info);
    if (!retval)
        return 0;
    do_exit(0);
}

// Waits for the helper task so that its exit status reaches the caller.
static void call_usermodehelper_exec_sync(subprocess_info *sub_info)
{
    pid_t pid;

    // the child signal at default keeps the exit status for kernel_wait
    kernel_sigaction(SIGCHLD, sig_default);
    pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
    if (pid < 0)
        sub_info->retval = pid;
    else
        kernel_wait(pid, &sub_info->retval);
    kernel_sigaction(SIGCHLD, sig_ignore);
    umh_complete(sub_info);
}

static void call_usermodehelper_exec_work(work_struct *work)
{
    subprocess_info *sub_info = container_of(work, subprocess_info, work);

    if (sub_info->wait & UMH_WAIT_PROC) {
        call_usermodehelper_exec_sync(sub_info);
    } else {
        // the worker's parent reaps the helper; CLONE_SIBLING
        pid_t pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, CLONE_SIBLING | SIGCHLD);
        if (pid < 0) {
            sub_info->retval = pid;
            umh_complete(sub_info);
        }
    }
}

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                           int (*init)(subprocess_info *info, cred *new_cred),
                                           void (*cleanup)(subprocess_info *info), void *data)
{
    subprocess_info *sub_info = (subprocess_info *)kzalloc(sizeof(*sub_info), gfp_mask);
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->cleanup = cleanup;
    sub_info->init = init;
    sub_info->data = data;
    return sub_info;
}

static void helper_lock(void)
{
    atomic_inc(&running_helpers);
    smp_mb__after_atomic();
}

static void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(subprocess_info *sub_info, int wait)
{
    unsigned int state = TASK_UNINTERRUPTIBLE;
    completion done;
    int retval = 0;

    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    helper_lock();
    if (usermodehelper_disabled) {
        retval = -EBUSY;
        goto out;
    }
    // an empty path does nothing; the caller's setting a path is its choice
    if (strlen(sub_info->path) == 0)
        goto out;

    init_completion(&done);
    sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
    sub_info->wait = wait;

    (void)queue_work(system_unbound_wq, &sub_info->work);
    if (wait == UMH_NO_WAIT) { // the helper side frees the request
        helper_unlock();
        return 0;
    }

    if (wait & UMH_FREEZABLE)
        state |= TASK_FREEZABLE;
    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_state(&done, state | TASK_KILLABLE);
        if (!retval)
            goto wait_done;
        // a fatal signal: leave the request to the helper side unless it
        // has already given it back
        if (__atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_SEQ_CST)) {
            helper_unlock();
            return retval;
        }
        // the completion is imminent
    }
    (void)wait_for_completion_state(&done, state);
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
    return 0;
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
    long remaining = RUNNING_HELPERS_TIMEOUT;

    if (!depth)
        return -EINVAL;

    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // Helpers accepted before the change may still be running; the count
    // cannot grow meanwhile (new requests see the depth and give up).
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&running_helpers_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&running_helpers) == 0 || remaining <= 0)
            break;
        remaining = schedule_timeout(remaining);
    }
    finish_wait(&running_helpers_waitq, &wait);
    if (atomic_read(&running_helpers) == 0)
        return 0;

    (void)__usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

u64 usermodehelper_cap_read(bool inheritable)
{
    unsigned long flags;
    spin_lock_irqsave(&umh_sysctl_lock, flags);
    u64 cap = inheritable ? usermodehelper_inheritable : usermodehelper_bset;
    spin_unlock_irqrestore(&umh_sysctl_lock, flags);
    return cap;
}

// The write side of kernel/usermodehelper/{bset,inheritable}: capabilities
// can only be removed.
void usermodehelper_cap_restrict(bool inheritable, u64 allowed)
{
    unsigned long flags;
    spin_lock_irqsave(&umh_sysctl_lock, flags);
    if (inheritable)
        usermodehelper_inheritable &= allowed;
    else
        usermodehelper_bset &= allowed;
    spin_unlock_irqrestore(&umh_sysctl_lock, flags);
}

// ---- sysctl: kernel/usermodehelper/{bset,inheritable} ----

// The set as two 32-bit halves, least significant first. Writing needs the
// capabilities to set process capabilities and to load modules.
static int proc_cap_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    bool inheritable = table->data == &usermodehelper_inheritable;
    u64 cap = usermodehelper_cap_read(inheritable);
    unsigned long cap_array[2] = {(unsigned long)(u32)cap, (unsigned long)(u32)(cap >> 32)};
    ctl_table t = *table;
    t.data = cap_array;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write)
        usermodehelper_cap_restrict(inheritable, (u64)(u32)cap_array[0] | ((u64)(u32)cap_array[1] << 32));
    return 0;
}

static ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {},
};

static int __init init_umh_sysctls(void)
{
    register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
    return 0;
}
late_initcall(init_umh_sysctls);
// ---- end sysctl ----
