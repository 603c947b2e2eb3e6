// fcntl: the command switch over an open file and its descriptor, the
// file's signal owner and the delivery of I/O signals, and the
// asynchronous-notification lists that event sources signal.
//
// Locking: a file's f_lock, then fasync_lock, then an entry's fa_lock
// (write, interrupts off). The owner lock and fa_lock are taken with
// interrupts off everywhere, since kill_fasync and send_sigio run from
// interrupt handlers; the lists are read under RCU.
#include <ovrel/fasync.h>
#include <ovrel/fs.h>
#include <ovrel/memfd.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/filelock.h>
#include <ovrel/mount.h>
#include <ovrel/cred.h>
#include <ovrel/pid.h>
#include <ovrel/pipe_fs_i.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/guard.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/signal.h>

// Stops the build when the mask changes: setfl tests O_APPEND, O_DIRECT and O_NOATIME one by one,
// so a flag added to the mask needs its own look there.
static_assert(SETFL_MASK == (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME));

// The I/O control-block flags that follow from the status flags.
static unsigned int fcntl_iocb_flags(unsigned int f_flags)
{
    // Built from zero, so a status flag that was cleared loses its IOCB bit too: O_APPEND |
    // O_DIRECT gives IOCB_APPEND | IOCB_DIRECT.
    unsigned int res = 0;
    if (f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    if (f_flags & O_DSYNC)
        res |= IOCB_DSYNC;
    if (f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    return res;
}

// The checks come first, then the fasync method, then the store, so a request refused by a check
// leaves f_flags as it was. Returns 0 or a negative error.
static int setfl(int fd, struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    // append-only inodes keep O_APPEND
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    // Switching O_NOATIME on needs the inode's owner or a capability; keeping it or clearing it
    // needs neither.
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(mnt_user_ns(filp->f_path.mnt), inode))
            return -EPERM;
    // on a FIFO O_DIRECT selects packet mode
    if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode) && !(filp->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    int error = 0;
    if (filp->f_op->check_flags)
        error = filp->f_op->check_flags((int)arg);
    if (error)
        return error;
    // FASYNC is the fasync method's to change
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        // The method gets the wanted state as 1 or 0. Where it goes through fasync_helper, a
        // positive answer means that the list changed, which is success here and is reset to 0
        // below.
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
        error = 0;
    }
    // Taken after the method has run: fasync_insert_entry and fasync_remove_entry take f_lock
    // themselves and change FASYNC in f_flags, so holding it across the call would deadlock. The
    // new value is built from f_flags as it stands under the lock.
    guard<spinlock> g(&filp->f_lock);
    filp->f_flags = fcntl_setfl_flags(filp->f_flags, arg);
    filp->f_iocb_flags = fcntl_iocb_flags(filp->f_flags);
    return error;
}

// With force 0 an existing owner stays. A null pid clears the owner but leaves the ids at their
// old values; send_sigio and send_sigurg stop at the null pid before they read them.
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
    guard<rwlock_write_irq> g(&filp->f_owner.lock);
    if (force || !filp->f_owner.pid) {
        // The file holds its own reference on the pid, so a caller needs no more than the RCU read
        // section that covered its lookup.
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        if (pid) {
            // The ids of the task that sets the owner are saved for sigio_perm, which runs later,
            // when current may be an unrelated task.
            const struct cred *cred = current_cred();
            security_file_set_fowner(filp);
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
}

// The sign of who selects the target: 1200 is process 1200, -1200 is process group 1200, and 0
// clears the owner. An unknown id gives -ESRCH and leaves the owner alone.
int f_setown(struct file *filp, int who, int force)
{
    enum pid_type type = PIDTYPE_TGID;
    if (who < 0) {
        // -INT_MIN has no process group
        if (who == -2147483647 - 1)
            return -EINVAL;
        type = PIDTYPE_PGID;
        who = -who;
    }
    int ret = 0;
    rcu_read_lock();
    struct pid *pid = nullptr;
    if (who) {
        pid = find_vpid(who);
        if (!pid)
            ret = -ESRCH;
    }
    if (!ret)
        __f_setown(filp, pid, type, force);
    rcu_read_unlock();
    return ret;
}

void f_delown(struct file *filp) { __f_setown(filp, nullptr, PIDTYPE_TGID, 1); }

// Group 1200 reads as -1200. 0 means that there is no owner or that its tasks are gone.
int f_getown(struct file *filp)
{
    int pid = 0;
    guard<rwlock_read_irq> g(&filp->f_owner.lock);
    rcu_read_lock();
    struct pid *owner = filp->f_owner.pid;
    // The pid object can outlive its tasks because the file holds a reference; pid_task tells
    // whether the number still stands for somebody.
    if (owner && pid_task(owner, filp->f_owner.pid_type)) {
        pid = pid_vnr(owner);
        if (filp->f_owner.pid_type == PIDTYPE_PGID)
            pid = -pid;
    }
    rcu_read_unlock();
    return pid;
}

// Names the kind of owner by type instead of by sign, so a single thread can be chosen as well. A
// pid of 0 clears the owner.
static int f_setown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner;
    if (copy_from_user(&owner, (const void __user *)arg, sizeof(owner)))
        return -EFAULT;
    enum pid_type type;
    int ret = fcntl_owner_type(owner.type, &type);
    if (ret)
        return ret;
    rcu_read_lock();
    struct pid *pid = find_vpid(owner.pid);
    if (owner.pid && !pid)
        ret = -ESRCH;
    else
        __f_setown(filp, pid, type, 1);
    rcu_read_unlock();
    return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
    // Zeroed so that no stale stack bytes reach user space and pid reads 0 when the owner has no
    // live task. A group id comes back positive, with its kind in type, unlike in f_getown.
    struct f_owner_ex owner = {};
    {
        guard<rwlock_read_irq> g(&filp->f_owner.lock);
        rcu_read_lock();
        struct pid *pid = filp->f_owner.pid;
        if (pid && pid_task(pid, filp->f_owner.pid_type))
            owner.pid = pid_vnr(pid);
        rcu_read_unlock();
        owner.type = fcntl_owner_ex_type(filp->f_owner.pid_type);
    }
    // Copied after the guard's block has ended: a user copy may fault and sleep, which a lock held
    // with interrupts off forbids.
    return copy_to_user((void __user *)arg, &owner, sizeof(owner)) ? -EFAULT : 0;
}

static int f_getowner_uids(struct file *filp, unsigned long arg)
{
    struct user_namespace *user_ns = current_user_ns();
    u32 src[2];
    {
        // Both ids are read in one hold of the lock, so they belong to the same owner change. An
        // id without a mapping in the caller's namespace becomes the overflow uid instead of an
        // error.
        guard<rwlock_read_irq> g(&filp->f_owner.lock);
        src[0] = from_kuid_munged(user_ns, filp->f_owner.uid);
        src[1] = from_kuid_munged(user_ns, filp->f_owner.euid);
    }
    u32 __user *dst = (u32 __user *)arg;
    int err = put_user(src[0], &dst[0]);
    err |= put_user(src[1], &dst[1]);
    return err ? -EFAULT : 0;
}

static long fcntl_rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(file);
    u64 __user *argp = (u64 __user *)arg;
    u64 hint;
    switch (cmd) {
    case F_GET_RW_HINT:
        hint = inode->i_write_hint;
        if (copy_to_user(argp, &hint, sizeof(hint)))
            return -EFAULT;
        return 0;
    case F_SET_RW_HINT:
        if (copy_from_user(&hint, argp, sizeof(hint)))
            return -EFAULT;
        // Tested on the full 64 bits before the narrowing: 0x100 is refused here, whereas the cast
        // alone would turn it into 0.
        if (hint > RWH_WRITE_LIFE_EXTREME)
            return -EINVAL;
        inode_lock(inode);
        inode->i_write_hint = (u8)hint;
        inode_unlock(inode);
        return 0;
    default:
        return -EINVAL;
    }
}

// Expects that the path-only and security checks are done, as in the system call below. err starts
// as -EINVAL, so an unknown command or an F_SETSIG out of range just breaks out.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    long err = -EINVAL;
    switch (cmd) {
    case F_DUPFD:
        // The argument is a lower bound, not the number itself: with 3 and 4 taken, asking for 3
        // gives 5.
        err = f_dupfd((unsigned int)arg, filp, 0);
        break;
    case F_DUPFD_CLOEXEC:
        err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
        break;
    case F_GETFD:
        err = get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
        break;
    case F_SETFD:
        err = 0;
        set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
        break;
    case F_GETFL:
        err = filp->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, filp, arg);
        break;
    case F_GETOWN:
        // a small process-group id comes back in the error range
        err = f_getown(filp);
        break;
    case F_SETOWN:
        err = f_setown(filp, (int)arg, 1);
        break;
    case F_GETOWN_EX:
        err = f_getown_ex(filp, arg);
        break;
    case F_SETOWN_EX:
        err = f_setown_ex(filp, arg);
        break;
    case F_GETOWNER_UIDS:
        err = f_getowner_uids(filp, arg);
        break;
    case F_GETSIG:
        err = filp->f_owner.signum;
        break;
    case F_SETSIG:
        // 0 restores plain SIGIO
        if (arg > _NSIG)
            break;
        // Stored without the owner lock. send_sigio_to_task loads it once, so one delivery uses
        // either the old or the new signal throughout.
        WRITE_ONCE(filp->f_owner.signum, (int)arg);
        err = 0;
        break;
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
        err = fcntl_rw_hint(filp, cmd, arg);
        break;
    // file locks: the record is copied in whole and, for a test, back out
    case F_GETLK:
    case F_OFD_GETLK: {
        struct flock fl;
        err = -EFAULT;
        if (copy_from_user(&fl, (struct flock __user *)arg, sizeof(fl)))
            break;
        // Works on the kernel copy; a failed test leaves the user's record untouched.
        err = fcntl_getlk(filp, cmd, &fl);
        if (!err && copy_to_user((struct flock __user *)arg, &fl, sizeof(fl)))
            err = -EFAULT;
        break;
    }
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW: {
        struct flock fl;
        err = -EFAULT;
        if (copy_from_user(&fl, (struct flock __user *)arg, sizeof(fl)))
            break;
        err = fcntl_setlk((unsigned int)fd, filp, cmd, &fl);
        break;
    }
    case F_SETLEASE:
        err = fcntl_setlease((unsigned int)fd, filp, (int)arg);
        break;
    case F_GETLEASE:
        err = fcntl_getlease(filp);
        break;
    case F_NOTIFY:
        // FIXME: directory notification comes with the notification subsystem.
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        err = pipe_fcntl(filp, cmd, arg);
        break;
    case F_ADD_SEALS:
    case F_GET_SEALS:
        err = memfd_fcntl(filp, cmd, arg);
        break;
    default:
        break;
    }
    return err;
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
    // The raw lookup also finds path-only descriptors; the FMODE_PATH test below then lets through
    // just the commands that fcntl_allowed_on_path names.
    struct fd f = fdget_raw(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *filp = fd_file(f);
    long err = -EBADF;
    if (!(filp->f_mode & FMODE_PATH) || fcntl_allowed_on_path(cmd)) {
        err = security_file_fcntl(filp, cmd, arg);
        if (!err)
            err = do_fcntl((int)fd, cmd, arg, filp);
    }
    fdput(f);
    return err;
}

// FIXME: the 32-bit fcntl and fcntl64 take their slots with the
// compatibility layer; their lock records convert with compat_flock_in/out.

// ---- I/O signals ----

// Whether the owner may signal p: a root owner, or one whose ids match the
// task's real or saved uid, and a security module that agrees.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
    // The pointer stays valid through the RCU read section that send_sigio and send_sigurg hold
    // around the call.
    const struct cred *cred = rcu_dereference(p->real_cred);
    // With an owner whose uid and euid are both 1000, a task with uid 0 and suid 1000 can be
    // signalled, one with both at 0 cannot. The task's effective uid plays no part.
    if (!(uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
          uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) ||
          uid_eq(fown->uid, cred->uid)))
        return false;
    return !security_file_send_sigiotask(p, fown, sig);
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
                               enum pid_type type)
{
    // F_SETSIG may change the signal meanwhile: read it once
    int signum = READ_ONCE(fown->signum);
    if (!sigio_perm(p, fown, signum))
        return;
    if (signum) {
        kernel_siginfo si;
        clear_siginfo(&si);
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = sigio_code(signum, reason);
        si.si_band = sigio_band(reason);
        si.si_fd = fd;
        if (!do_send_sig_info(signum, &si, p, type))
            return;
        // a full real-time queue falls back to plain SIGIO
    }
    (void)do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type); // best effort: nobody to tell
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
    guard<rwlock_read_irqsave> g(&fown->lock);
    enum pid_type type = fown->pid_type;
    struct pid *pid = fown->pid;
    if (!pid)
        return;
    rcu_read_lock();
    // A thread or a process is a single target, looked up through PIDTYPE_PID in both cases; type
    // goes along so that the signal can be aimed at the thread or at its process. Other types walk
    // the members of the group.
    if (type <= PIDTYPE_TGID) {
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (p)
            send_sigio_to_task(p, fown, fd, band, type);
    } else {
        struct task_struct *p;
        do_each_pid_task(pid, type, p) { send_sigio_to_task(p, fown, fd, band, type); }
        while_each_pid_task(pid, type, p);
    }
    rcu_read_unlock();
}

static void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, enum pid_type type)
{
    if (sigio_perm(p, fown, SIGURG))
        (void)do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type); // best effort
}

// Returns 1 once an owner is set, even if no task was found or sigio_perm refused, and 0 when
// there is none.
int send_sigurg(struct fown_struct *fown)
{
    guard<rwlock_read_irqsave> g(&fown->lock);
    enum pid_type type = fown->pid_type;
    struct pid *pid = fown->pid;
    if (!pid)
        return 0;
    rcu_read_lock();
    if (type <= PIDTYPE_TGID) {
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (p)
            send_sigurg_to_task(p, fown, type);
    } else {
        struct task_struct *p;
        do_each_pid_task(pid, type, p) { send_sigurg_to_task(p, fown, type); }
        while_each_pid_task(pid, type, p);
    }
    rcu_read_unlock();
    return 1;
}

// ---- notification lists ----

static DEFINE_SPINLOCK(fasync_lock);
static kmem_cache *fasync_cache;

// May sleep, so it has to be called before f_lock and fasync_lock are taken. The entry comes back
// uninitialised; fasync_insert_entry fills it.
struct fasync_struct *fasync_alloc(void)
{
    return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

static void fasync_free_rcu(rcu_head *head)
{
    kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

// Frees at once, so it is meant for an entry that was not linked; a linked one goes through
// fasync_remove_entry and a grace period.
void fasync_free(struct fasync_struct *entry) { kmem_cache_free(fasync_cache, entry); }

// Returns 1 when filp's entry was unlinked, 0 when it had none. The first match is enough, because
// fasync_insert_entry keeps at most one entry per file on a list.
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    int result = 0;
    guard<spinlock> gf(&filp->f_lock);
    guard<spinlock> gl(&fasync_lock);
    for (struct fasync_struct **fp = fapp, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        {
            // A reader may still reach the entry after the unlink. Taking the write lock waits for
            // a kill_fasync that is using the file, and the null makes later ones skip the entry,
            // so the file may go away afterwards.
            guard<rwlock_write_irq> g(&fa->fa_lock);
            fa->fa_file = nullptr;
        }
        *fp = fa->fa_next;
        // fa_next is left intact, so a reader standing on the entry can walk on until the grace
        // period ends.
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    return result;
}

// Returns the entry filp already had, with its descriptor number updated, or null when new_entry
// was linked. In the first case new_entry is still the caller's to free.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry)
{
    guard<spinlock> gf(&filp->f_lock);
    guard<spinlock> gl(&fasync_lock);
    for (struct fasync_struct *fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        guard<rwlock_write_irq> g(&fa->fa_lock);
        fa->fa_fd = fd;
        return fa;
    }
    // Filled in before it is published: kill_fasync walks the list without fasync_lock, and
    // rcu_assign_pointer makes these stores visible ahead of the link.
    rwlock_init(&new_entry->fa_lock);
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= FASYNC;
    return nullptr;
}

// Adds a notification entry for filp unless it has one: 1 when added.
static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

// Positive when the list changed, 0 when there was nothing to change, negative when no entry could
// be allocated.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}

// sig matters just for the SIGURG test below; the signal that goes out is the owner's choice or
// SIGIO.
void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    // a test without any lock: most lists are empty
    if (!READ_ONCE(*fp))
        return;
    rcu_read_lock();
    for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        guard<rwlock_read_irqsave> g(&fa->fa_lock);
        // Null once fasync_remove_entry has been here. The read lock keeps the file in place while
        // its owner is signalled.
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // SIGURG has its own path through send_sigurg, unless a signal is chosen
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
    }
    rcu_read_unlock();
}

void fcntl_init(void)
{
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
                                     SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
}

static int __init fcntl_initcall(void)
{
    fcntl_init();
    return 0;
}
module_init(fcntl_initcall);
