// pidfd descriptors: files that name a pid record, so they stay valid and
// unambiguous after the process exits and its number is reused. Creation
// (pidfd_open, clone), polling for the process's end, the descriptor
// information, and pidfd_getfd.
#include <ovrel/pidfd.h>
#include <ovrel/anon_inodes.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/pid.h>
#include <ovrel/poll.h>
#include <ovrel/ptrace.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/syscalls.h>

// Each descriptor's file keeps a counted pid record in private_data from __pidfd_prepare until
// release, and tasks are looked up from that record only when needed. Creation reserves a
// descriptor number, builds the file and installs it last, so a failure never exposes a half-made
// descriptor. In the other direction, pidfd_pid recognises such files by their operations table
// and hands back the record. Pollers sleep on the record's wait queue, which do_notify_pidfd
// wakes.
static int pidfd_release(inode *, file *file)
{
    pid *p = (pid *)file->private_data;
    file->private_data = nullptr;
    put_pid(p);
    return 0;
}

// Readable once the whole thread group has exited: the leader's exit
// alone is not the end while other threads live.
static __poll_t pidfd_poll(file *file, poll_table *pts)
{
    pid *p = (pid *)file->private_data;
    __poll_t mask = 0;
    // Joining the wait queue comes before the state check; the other way round, an exit between
    // the two would be missed and the poller could sleep on.
    poll_wait(file, &p->wait_pidfd, pts);
    rcu_read_lock();
    task_struct *task = pid_task(p, PIDTYPE_PID);
    if (!task || (task->exit_state && thread_group_empty(task)))
        mask = EPOLLIN | EPOLLRDNORM;
    rcu_read_unlock();
    return mask;
}

// The numbers of the pid from the reader's namespace down to the pid's
// own; -1 once no task uses it.
static void pidfd_show_fdinfo(seq_file *m, file *f)
{
    pid *p = (pid *)f->private_data;
    pid_namespace *ns = task_active_pid_ns(current);
    pid_t nr = -1;
    if (pid_has_task(p, PIDTYPE_PID))
        nr = pid_nr_ns(p, ns);
    seq_printf(m, "Pid:\t%d\n", nr);
    seq_printf(m, "NSpid:\t%d", nr);
    // For a pid numbered 500, 20 and 1 at levels 0 to 2, a level 0 reader sees 500 20 1 and a
    // level 1 reader sees 20 1. A reader whose namespace does not contain the pid gets 0 and no
    // deeper levels.
    if (nr > 0) {
        // the deeper levels, outermost first
        for (unsigned int i = ns->level + 1; i <= p->level; i++)
            seq_printf(m, "\t%d", p->numbers[i].nr);
    }
    seq_printf(m, "\n");
}

static const file_operations pidfd_fops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

// No reference is taken, so the result may be used only while the caller holds the file, unless it
// takes its own.
pid *pidfd_pid(const file *file)
{
    if (file->f_op == &pidfd_fops)
        return (pid *)file->private_data;
    return (pid *)ERR_PTR(-EBADF);
}

// On success the number is reserved but not yet installed, and the caller must finish with
// fd_install or undo both the number and the file.
int __pidfd_prepare(pid *p, unsigned int flags, file **ret)
{
    if (flags & ~(O_NONBLOCK | O_RDWR | O_CLOEXEC))
        return -EINVAL;
    int pidfd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (pidfd < 0)
        return pidfd;
    file *f = anon_inode_getfile("[pidfd]", &pidfd_fops, p, (int)(flags | O_RDWR | O_CLOEXEC));
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)pidfd);
        return (int)PTR_ERR(f);
    }
    (void)get_pid(p); // the file's reference
    *ret = f;
    return pidfd;
}

int pidfd_prepare(pid *p, unsigned int flags, file **ret)
{
    // only processes, not single threads, get pidfds this way
    if (!p || !pid_has_task(p, PIDTYPE_TGID))
        return -EINVAL;
    return __pidfd_prepare(p, flags, ret);
}

int pidfd_create(pid *p, unsigned int flags)
{
    file *f;
    int pidfd = pidfd_prepare(p, flags, &f);
    if (pidfd < 0)
        return pidfd;
    // Installing makes the file reachable by other threads, which may close it at once, so f is
    // not touched afterwards.
    fd_install((unsigned int)pidfd, f);
    return pidfd;
}

// The extra reference lets the record outlive fdput. On failure flags is left unwritten.
pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
    ::fd f = fdget(fd);
    if (fd_empty(f))
        return (pid *)ERR_PTR(-EBADF);
    pid *p = pidfd_pid(fd_file(f));
    if (!IS_ERR(p)) {
        (void)get_pid(p);
        *flags = fd_file(f)->f_flags;
    }
    fdput(f);
    return p;
}

// Looking up by PIDTYPE_TGID gives -ESRCH for a pid that names only a single thread. The caller
// must drop the task reference.
task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
    unsigned int f_flags;
    pid *p = pidfd_get_pid((unsigned int)pidfd, &f_flags);
    if (IS_ERR(p))
        return (task_struct *)p;
    task_struct *task = get_pid_task(p, PIDTYPE_TGID);
    put_pid(p);
    if (!task)
        return (task_struct *)ERR_PTR(-ESRCH);
    *flags = f_flags;
    return task;
}

void do_notify_pidfd(task_struct *task)
{
    pid *p = task_pid(task);
    if (p)
        wake_up_all(&p->wait_pidfd);
}

SYSCALL_DEFINE2(pidfd_open, pid_t, upid, unsigned int, flags)
{
    if (flags & ~O_NONBLOCK)
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    pid *p = find_get_pid(upid);
    if (!p)
        return -ESRCH;
    // The new file takes its own reference, so the one from find_get_pid is dropped whether or not
    // creation succeeded.
    int fd = pidfd_create(p, flags);
    put_pid(p);
    return fd;
}

static file *__pidfd_fget(task_struct *task, int fd) __no_thread_safety_analysis // conditional lock
{
    // The lock covers both the access check and the fetch, so an exec cannot change the task's
    // credentials in between. A fatal signal ends the wait with an error.
    int ret = down_read_killable(&task->signal->exec_update_lock);
    if (ret)
        return (file *)ERR_PTR(ret);
    file *f;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
        f = (file *)ERR_PTR(-EPERM);
    else if (task->flags & PF_EXITING)
        f = (file *)ERR_PTR(-ESRCH);
    else {
        f = fget_task(task, (unsigned int)fd);
        if (!f)
            f = (file *)ERR_PTR(-EBADF);
    }
    up_read(&task->signal->exec_update_lock);
    return f;
}

static int pidfd_getfd(pid *p, int fd)
{
    task_struct *task = get_pid_task(p, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    file *f = __pidfd_fget(task, fd);
    put_task_struct(task);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int ret = receive_fd(f, O_CLOEXEC);
    fput(f);
    return ret;
}

SYSCALL_DEFINE3(pidfd_getfd, int, pidfd, int, fd, unsigned int, flags)
{
    if (flags)
        return -EINVAL;
    ::fd f = fdget((unsigned int)pidfd);
    if (fd_empty(f))
        return -EBADF;
    // The pid is borrowed from the open file, so fdput has to wait until pidfd_getfd has returned.
    pid *p = pidfd_pid(fd_file(f));
    int ret = IS_ERR(p) ? (int)PTR_ERR(p) : pidfd_getfd(p, fd);
    fdput(f);
    return ret;
}
