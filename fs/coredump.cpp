// Core dumps: whether a dying process dumps, parking its other threads
// while the dump is written, opening the destination (a new file or a pipe
// to a helper program) and handing it to the executable format's writer.
#include <ovrel/pidfd.h>
#include <ovrel/coredump.h>
#include <ovrel/binfmts.h>
#include <ovrel/completion.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/fasync.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/file_attr.h>
#include <ovrel/filename.h>
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/fs_super.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/pid.h>
#include <ovrel/pipe_fs_i.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/umh.h>
#include <ovrel/ratelimit.h>
#include <ovrel/jiffies.h>
#include <ovrel/sysctl.h>
#include <ovrel/init.h>
#include <ovrel/poll.h>
#include <asm/processor.h>
#include <ovrel/utsname.h>
#include <ovrel/rwsem.h>
#include <ovrel/atomic.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/resource.h>
#include <uapi/ovrel/signal.h>

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
static atomic_t core_pipe_count;

void validate_coredump_safety(void)
{
    if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|') {
        printk(KERN_WARNING "Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                            "Pipe handler or fully qualified core dump path required.\n"
                            "Set kernel.core_pattern before fs.suid_dumpable.\n");
    }
}

// ---- settings ----

// The pattern is checked after every successful access, reads included.
static int proc_dostring_coredump(ctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    int error = proc_dostring(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

int proc_dointvec_minmax_coredump(ctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

static ctl_table coredump_sysctls[] = {
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

static int __init init_fs_coredump_sysctls(void)
{
    register_sysctl_init("kernel", coredump_sysctls);
    return 0;
}
fs_initcall(init_fs_coredump_sysctls);

// ---- the rendezvous of the other threads ----

// A thread parked while the dump runs; the dumper clears `task` to let it go.
struct core_thread {
    task_struct *task;
    core_thread *next;
};

struct core_state {
    atomic_t nr_threads;
    core_thread dumper;
    completion startup;
};

// Marks the process as exiting for the dump and kills the other threads:
// the number of threads to wait for, or -EAGAIN when the process is already
// going away (a group exit or an exec).
static int zap_threads(task_struct *tsk, core_state *cs, int exit_code)
{
    int nr = -EAGAIN;
    spin_lock_irq(&tsk->sighand->siglock);
    signal_struct *sig = tsk->signal;
    if (!signal_group_exit(sig)) {
        sig->core_state = cs;
        sig->group_exit_code = exit_code;
        sig->flags = SIGNAL_GROUP_EXIT;
        sig->group_stop_count = 0;
        nr = 0;
        task_struct *t;
        for_each_thread(tsk, t) {
            task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
            if (t != tsk && !(t->flags & PF_POSTCOREDUMP)) {
                sigaddset(&t->pending.signal, SIGKILL);
                signal_wake_up(t, true);
                nr++;
            }
        }
        clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
        tsk->flags |= PF_DUMPCORE;
        atomic_set(&cs->nr_threads, nr);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    return nr;
}

static int coredump_wait(int exit_code, core_state *cs)
{
    task_struct *tsk = current;
    init_completion(&cs->startup);
    cs->dumper.task = tsk;
    cs->dumper.next = nullptr;
    int core_waiters = zap_threads(tsk, cs, exit_code);
    if (core_waiters > 0) {
        (void)wait_for_completion_state(&cs->startup, TASK_UNINTERRUPTIBLE | TASK_FREEZABLE); // uninterruptible: no early end
        // the registers they left behind must be final
        for (core_thread *p = cs->dumper.next; p; p = p->next)
            (void)wait_task_inactive(p->task, ~0U);
    }
    return core_waiters;
}

static void coredump_finish(bool core_dumped)
{
    spin_lock_irq(&current->sighand->siglock);
    if (core_dumped && !__fatal_signal_pending(current))
        current->signal->group_exit_code |= 0x80;
    core_thread *next = current->signal->core_state->dumper.next;
    current->signal->core_state = nullptr;
    spin_unlock_irq(&current->sighand->siglock);
    while (next) {
        core_thread *curr = next;
        next = curr->next;
        task_struct *task = curr->task;
        // the parked thread's stack holds curr: read before releasing it
        smp_mb();
        WRITE_ONCE(curr->task, nullptr);
        (void)wake_up_process(task);
    }
}

void coredump_task_exit(task_struct *tsk)
{
    spin_lock_irq(&tsk->sighand->siglock);
    core_state *cs = tsk->signal->core_state;
    // from here on a dump starting in another thread does not wait for this one
    tsk->flags |= PF_POSTCOREDUMP;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (!cs || cs->dumper.task == tsk)
        return;
    core_thread self;
    self.task = tsk;
    if (tsk->flags & PF_SIGNALED)
        self.next = __atomic_exchange_n(&cs->dumper.next, &self, __ATOMIC_ACQ_REL);
    else
        self.task = nullptr;
    if (atomic_dec_and_test(&cs->nr_threads))
        complete(&cs->startup);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(self.task))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool dump_interrupted(void) { return fatal_signal_pending(current); }

int dump_collect_threads(task_struct **tasks, int max)
{
    core_state *cs = current->signal->core_state;
    int n = 0;
    if (max > 0)
        tasks[0] = current;
    n++;
    for (core_thread *ct = cs ? cs->dumper.next : nullptr; ct; ct = ct->next, n++)
        if (n < max)
            tasks[n] = ct->task;
    return n;
}

// ---- the name ----

static void core_hostname(const core_name_source *src, char *buf, size_t len)
{
    down_read(&uts_sem);
    strscpy(buf, utsname()->nodename, len);
    up_read(&uts_sem);
}

static const char *core_exe_path(const core_name_source *src, char *buf, size_t len)
{
    file *exe = get_mm_exe_file(current->mm);
    if (!exe)
        return nullptr;
    char *path = file_path(exe, buf, (int)len);
    fput(exe);
    return path;
}

static int build_corename(core_name *cn, const dump_context *cprm)
{
    const cred *c = current_cred();
    core_name_source src = {};
    src.tgid = task_tgid_vnr(current);
    src.tgid_init = task_tgid_nr_ns(current, &init_pid_ns);
    src.tid = task_pid_vnr(current);
    src.tid_init = task_pid_nr_ns(current, &init_pid_ns);
    src.uid = from_kuid(&init_user_ns, c->uid);
    src.gid = from_kgid(&init_user_ns, c->gid);
    src.dumpable = (int)(cprm->mm_flags & MMF_DUMPABLE_MASK);
    src.signo = cprm->siginfo->si_signo;
    src.time = ktime_get_real_seconds();
    src.core_limit = rlimit(RLIMIT_CORE);
    src.comm = current->comm;
    src.core_uses_pid = core_uses_pid != 0;
    src.hostname = core_hostname;
    src.exe_path = core_exe_path;
    return format_corename(cn, core_pattern, &src);
}

// ---- the pipe destination ----

// Runs in the helper before its program: the read end of a new pipe
// becomes its standard input, the write end the dump's output.
static int umh_coredump_setup(subprocess_info *info, cred *new_cred)
{
    auto *cp = (dump_context *)info->data;
    int err;
    if (cp->pid) {
        // descriptor 3: a process descriptor of the dumping process, so the
        // helper can name it without racing pid reuse
        file *pidfd_file = nullptr;
        int fd = pidfd_prepare(cp->pid, 0, &pidfd_file);
        if (fd < 0)
            return fd;
        put_unused_fd((unsigned int)fd);
        err = replace_fd(3, pidfd_file, 0);
        fput(pidfd_file);
        if (err < 0)
            return err;
    }
    file *files[2];
    err = create_pipe_files(files, 0);
    if (err)
        return err;
    cp->file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    if (err < 0)
        return err;
    // a crashing helper must not start a helper for itself
    current->signal->rlim[RLIMIT_CORE] = {1, 1};
    return 0;
}

// Waits until the helper has read everything: the dumper becomes a reader
// of its own pipe until it is the only one left.
static void wait_for_dump_helpers(file *f)
{
    pipe_info *pipe = (pipe_info *)f->private_data;
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    pipe_unlock(pipe);
    (void)wait_event_interruptible(pipe->rd_wait, READ_ONCE(pipe->readers) == 1); // an interrupted wait just ends it
    pipe_lock(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// ---- the file destination ----

// Removes what stands at the name (errors ignored), then creates the file.
static file *open_core_file(const char *name, bool need_suid_safe)
{
    const int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
    if (need_suid_safe) {
        // relative to the first process's root, never the dumper's own
        path root;
        task_lock(&init_task);
        get_fs_root(init_task.fs, &root);
        task_unlock(&init_task);
        file *f = file_open_root(&root, name, open_flags, 0600);
        path_put(&root);
        return f;
    }
    filename *fn = getname_kernel(name);
    if (!IS_ERR(fn))
        (void)do_unlinkat(AT_FDCWD, fn); // another dumper may race us: the open says
    return filp_open(name, open_flags, 0600);
}

// At most 10 of each refusal message per 5 seconds.
static DEFINE_RATELIMIT_STATE(core_owner_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(core_mode_rs, 5 * HZ, 10);

// The checks a fresh core file must pass: 0 to go on.
static int check_core_file(file *f, const char *name)
{
    inode *ino = file_inode(f);
    user_namespace *mnt_userns = mnt_user_ns(f->f_path.mnt);
    // a second name linked meanwhile would leak the dump
    if (ino->i_nlink > 1)
        return -EMLINK;
    if (d_unhashed(f->f_path.dentry))
        return -ENOENT;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    if (!uid_eq(current_fsuid(), i_uid_into_mnt(mnt_userns, ino))) {
        if (__ratelimit(&core_owner_rs))
            printk(KERN_INFO "Core dump to %s aborted: cannot preserve file owner\n", name);
        return -EPERM;
    }
    if ((ino->i_mode & 0677) != 0600) {
        if (__ratelimit(&core_mode_rs))
            printk(KERN_INFO "Core dump to %s aborted: cannot preserve file permissions\n", name);
        return -EPERM;
    }
    if (!(f->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    return do_truncate(mnt_userns, f->f_path.dentry, 0, 0, f);
}

// A private descriptor table for the rest of the dump.
static int coredump_unshare_files(void)
{
    task_struct *task = current;
    files_struct *old = task->files;
    if (!old || atomic_read(&old->count) == 1)
        return 0;
    files_struct *copy = dup_fd(old, ~0U, 0);
    if (IS_ERR(copy))
        return (int)PTR_ERR(copy);
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    put_files_struct(old);
    return 0;
}

// ---- the dump ----

void do_coredump(const kernel_siginfo *siginfo)
{
    core_state cs;
    core_name cn = {};
    mm_struct *mm = current->mm;
    linux_binfmt *binfmt;
    const cred *old_cred;
    cred *new_cred;
    int retval = 0;
    bool core_dumped = false;
    bool need_suid_safe = false;
    char **helper_argv = nullptr;
    dump_context cprm = {};

    cprm.siginfo = siginfo;
    cprm.regs = current_pt_regs();
    cprm.limit = rlimit(RLIMIT_CORE);
    // later changes by other threads do not matter: the snapshot holds
    cprm.mm_flags = mm ? __atomic_load_n(&mm->flags, __ATOMIC_RELAXED) : 0;

    // FIXME: the audit record of the dump (audit_core_dumps) once auditing exists.
    if (!mm)
        return;
    binfmt = mm->binfmt;
    if (!binfmt || !binfmt->core_dump)
        return;
    if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
        return;

    new_cred = prepare_creds();
    if (!new_cred)
        return;
    // a privileged-tainted process dumps as root, and only somewhere safe
    if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
        new_cred->fsuid = GLOBAL_ROOT_UID;
        need_suid_safe = true;
    }

    retval = coredump_wait(siginfo->si_signo, &cs);
    if (retval < 0) {
        put_cred(new_cred);
        return;
    }
    old_cred = override_creds(new_cred);

    retval = build_corename(&cn, &cprm);
    if (retval < 0) {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        goto fail_unlock;
    }

    if (cn.ispipe) {
        if (cprm.limit == 1) {
            // what a dump helper runs with: it cannot start a helper for itself
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current),
                   current->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto fail_unlock;
        }
        cprm.limit = RLIM_INFINITY;
        unsigned int dump_count = (unsigned int)atomic_inc_return(&core_pipe_count);
        if (core_pipe_limit && core_pipe_limit < dump_count) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current),
                   current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_dropcount;
        }
        helper_argv = (char **)kmalloc_array((size_t)cn.argc + 1, sizeof(char *), GFP_KERNEL);
        if (!helper_argv) {
            printk(KERN_WARNING "%s failed to allocate memory\n", __func__);
            goto fail_dropcount;
        }
        for (int i = 0; i < cn.argc; i++)
            helper_argv[i] = cn.cn.corename + cn.argv[i];
        helper_argv[cn.argc] = nullptr;
        if (cn.uses_pidfd)
            cprm.pid = task_tgid(current);

        retval = -ENOMEM;
        subprocess_info *sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr,
                                                              GFP_KERNEL, umh_coredump_setup,
                                                              nullptr, &cprm);
        if (sub_info)
            retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
        if (retval) {
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.cn.corename);
            goto close_fail;
        }
    } else {
        if (cprm.limit < binfmt->min_core_size)
            goto fail_unlock;
        if (need_suid_safe && cn.cn.corename[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
                   task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_unlock;
        }
        file *f = open_core_file(cn.cn.corename, need_suid_safe);
        if (IS_ERR(f))
            goto fail_unlock;
        cprm.file = f;
        if (check_core_file(f, cn.cn.corename))
            goto close_fail;
    }

    // the writer must not hand descriptors to another process's table
    if (coredump_unshare_files())
        goto close_fail;
    if (!dump_interrupted()) {
        if (!cprm.file) {
            printk(KERN_INFO "Core dump to |%s disabled\n", cn.cn.corename);
            goto close_fail;
        }
        if (!dump_vma_snapshot(&cprm))
            goto close_fail;
        bool reg = S_ISREG(file_inode(cprm.file)->i_mode);
        if (reg)
            sb_start_write(file_inode(cprm.file)->i_sb);
        core_dumped = binfmt->core_dump(&cprm);
        // a trailing hole must still give the file its full length
        if (cprm.to_skip) {
            cprm.to_skip--;
            (void)dump_emit(&cprm, "", 1); // a failure leaves the dump as written
        }
        if (reg)
            sb_end_write(file_inode(cprm.file)->i_sb);
        dump_vma_snapshot_free(&cprm);
    }
    if (cn.ispipe && core_pipe_limit && cprm.file)
        wait_for_dump_helpers(cprm.file);
close_fail:
    if (cprm.file)
        (void)filp_close(cprm.file, nullptr);
fail_dropcount:
    if (cn.ispipe)
        atomic_dec(&core_pipe_count);
fail_unlock:
    kfree(helper_argv);
    kfree(cn.cn.corename);
    coredump_finish(core_dumped);
    revert_creds(old_cred);
    put_cred(new_cred);
}
