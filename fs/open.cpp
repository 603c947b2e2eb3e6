// Opening and closing files: the open system calls, the kernel-internal
// open entry points, the one routine that completes every open file
// (do_dentry_open), the open-method helpers and the close step.
#include <ovrel/tty.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/filelock.h>
#include <ovrel/fcntl.h>
#include <ovrel/namei.h>
#include <ovrel/filename.h>
#include <ovrel/dcache.h>
#include <ovrel/mount.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/module.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/pagemap.h>
#include <uapi/ovrel/openat2.h>
#include <uapi/ovrel/capability.h>
#include "file_internal.h"

// Opened O_PATH files carry this empty table: no method is ever called.
static const file_operations empty_fops = {};

// Takes the module reference of a table's owner: the table, or null when
// the module is going away.
static const file_operations *fops_get(const file_operations *fops)
{
    // A null result has two causes, no table at all or an owner module that refuses a reference;
    // do_dentry_open answers both with -ENODEV. A non-null result carries one module reference,
    // given back with module_put.
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

static void file_drop_access(struct file *f)
{
    struct inode *inode = f->f_inode;
    // Mirrors the counting in do_dentry_open: a file open for reading but not for writing holds a
    // read count. With O_RDWR both bits survive the mask, so the comparison fails and nothing is
    // dropped.
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        file_readcount_dec(inode);
    // FMODE_WRITER, not FMODE_WRITE, records that write access was really taken: a FIFO open for
    // writing has only the latter and must drop none. Clearing the bit keeps a second call from
    // dropping it twice.
    if (f->f_mode & FMODE_WRITER) {
        file_put_write_access(inode);
        __mnt_drop_write(f->f_path.mnt);
        f->f_mode &= ~FMODE_WRITER;
    }
}

// Write access on the inode and the mount for a writable open.
static int file_get_write(struct file *f, struct inode *inode)
{
    int error = file_get_write_access(inode);
    if (error)
        return error;
    // The mount is asked second, so a refusal here has to give back the inode's write access; the
    // caller gets both or neither.
    error = __mnt_want_write(f->f_path.mnt);
    if (error) {
        file_put_write_access(inode);
        return error;
    }
    return 0;
}

static bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Completes an open whose f_path is already filled in. It takes the file's own path reference,
// then the read or write accounting, then the module reference, and last calls the open method:
// the one passed in if given, else the table's. Failures before FMODE_OPENED is set unwind through
// the labels at the end.
static int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
    int error;

    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
    f->f_sb_err = errseq_sample(&f->f_path.mnt->mnt_sb->s_wb_err);

    // An O_PATH file is finished here holding just the path reference: the assignment replaces
    // whatever mode bits were set, and no count, write access or module reference is taken.
    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FMODE_PATH | FMODE_OPENED;
        f->f_op = &empty_fops;
        return 0;
    }

    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        file_readcount_inc(inode);
    } else if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
        error = file_get_write(f, inode);
        if (unlikely(error))
            goto cleanup_file;
        f->f_mode |= FMODE_WRITER;
    }

    // position updates need serialising on files that have a position
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    f->f_op = fops_get(inode->i_fop);
    if (WARN_ON(!f->f_op)) {
        f->f_op = nullptr;
        error = -ENODEV;
        goto cleanup_all;
    }
    // FIXME: the security module's open hook runs here once it exists.
    error = break_lease(file_inode(f), f->f_flags);
    if (error)
        goto cleanup_all;

    // Set before the open method runs so that the method can take them away again, as
    // nonseekable_open and stream_open do; setting them afterwards would undo that.
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }
    // The read and write abilities below are worked out only now because the open method is handed
    // the file and may have changed f_op.
    f->f_mode |= FMODE_OPENED;
    if ((f->f_mode & FMODE_READ) && likely(f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    if ((f->f_mode & FMODE_LSEEK) && !f->f_op->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    if (f->f_mapping->aops && f->f_mapping->aops->direct_IO)
        f->f_mode |= FMODE_CAN_ODIRECT;

    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    file_init_iocb_flags(f);
    file_ra_state_init(&f->f_ra, f->f_mapping);

    // FMODE_OPENED is already set, so this failure bypasses the labels: the path, module and
    // access references stay with the file, and the caller has to release it with fput, as
    // dentry_open does.
    if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    // pairs with the page-cache collapse code, which checks for writers
    if (f->f_mode & FMODE_WRITE)
        smp_mb();
    return 0;

cleanup_all:
    // An open method must return zero or a negative errno. A positive value would pass through
    // ERR_PTR in dentry_open as an ordinary-looking pointer, so it becomes -EINVAL.
    if (WARN_ON_ONCE(error > 0))
        error = -EINVAL;
    if (f->f_op)
        module_put(f->f_op->owner);
    file_drop_access(f);
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

// The caller supplies the dentry, but f_path.mnt must already be set, because do_dentry_open reads
// mnt->mnt_sb. Opening the same file twice would take its references again, hence the BUG_ON.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
    BUG_ON(file->f_mode & FMODE_OPENED);
    file->f_path.dentry = dentry;
    return do_dentry_open(file, d_backing_inode(dentry), open);
}

// Records the dentry without opening anything, so FMODE_OPENED is not set despite the zero return.
// An error pointer is turned into its errno; a null dentry is stored as it is.
int finish_no_open(struct file *file, struct dentry *dentry)
{
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    file->f_path.dentry = dentry;
    return 0;
}

int vfs_open(const struct path *path, struct file *file)
{
    // A plain copy takes no reference; do_dentry_open adds the file's own, so the caller still has
    // to drop the ones it holds.
    file->f_path = *path;
    return do_dentry_open(file, d_backing_inode(path->dentry), nullptr);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);
    struct file *f = alloc_empty_file(flags, cred);
    if (!IS_ERR(f)) {
        int error = vfs_open(path, f);
        if (error) {
            fput(f);
            f = (struct file *)ERR_PTR(error);
        }
    }
    return f;
}

struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred)
{
    // The file is allocated before the create, so a failed allocation leaves the directory
    // unchanged.
    struct file *f = alloc_empty_file(flags, cred);
    if (IS_ERR(f))
        return f;
    int error = vfs_create(mnt_user_ns(path->mnt), d_inode(path->dentry->d_parent), path->dentry,
                           mode, true);
    if (!error)
        error = vfs_open(path, f);
    if (unlikely(error)) {
        fput(f);
        return (struct file *)ERR_PTR(error);
    }
    return f;
}

// The inode is passed apart from the path, so the mapping and the operations come from it even if
// f_path names a different one.
struct file *open_with_fake_path(const struct path *path, int flags, struct inode *inode,
                                 const struct cred *cred)
{
    struct file *f = alloc_empty_file_noaccount(flags, cred);
    if (!IS_ERR(f)) {
        f->f_path = *path;
        int error = do_dentry_open(f, inode, nullptr);
        if (error) {
            fput(f);
            f = (struct file *)ERR_PTR(error);
        }
    }
    return f;
}

char *file_path(struct file *filp, char *buf, int buflen) { return d_path(&filp->f_path, buf, buflen); }

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    open_flags op;
    open_how how = build_open_how(flags, mode);
    int err = build_open_flags(&how, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    return do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    struct file *file = ERR_CAST<struct file>(name);
    if (!IS_ERR(name)) {
        file = file_open_name(name, flags, mode);
        putname(name);
    }
    return file;
}

struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
    open_flags op;
    open_how how = build_open_how(flags, mode);
    int err = build_open_flags(&how, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    return do_file_open_root(root, filename, &op);
}

long do_sys_openat2(int dfd, const char __user *filename, open_how *how)
{
    open_flags op;
    int fd = build_open_flags(how, &op);
    if (fd)
        return fd;
    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    // The descriptor is reserved first, so running out of them is noticed before the open has side
    // effects such as creating the file. It is published with fd_install only after success, since
    // from then on other threads can use it; a failed open gives the number back.
    fd = get_unused_fd_flags((unsigned int)how->flags);
    if (fd >= 0) {
        struct file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            fd = (int)PTR_ERR(f);
        } else {
            // FIXME: the open notification (file notification service).
            fd_install((unsigned int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
    open_how how = build_open_how(flags, mode);
    return do_sys_openat2(dfd, filename, &how);
}

// 64-bit callers always get large-file semantics.
static inline int force_o_largefile(int flags) { return flags | O_LARGEFILE; }

SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
    return do_sys_open(dfd, filename, force_o_largefile(flags), mode);
}

SYSCALL_DEFINE4(openat2, int, dfd, const char __user *, filename, open_how __user *, how, size_t,
                usize)
{
    open_how tmp;
    if (usize < OPEN_HOW_SIZE_VER0)
        return -EINVAL;
    if (usize > PAGE_SIZE)
        return -E2BIG;
    // a newer caller's extra fields must be zero: we would ignore them
    if (usize > sizeof(tmp)) {
        // With usize 8 more than sizeof(tmp), the loop reads those 8 bytes: all zero passes, a
        // non-zero one gives -E2BIG and an unreadable one -EFAULT. The PAGE_SIZE limit above
        // bounds the loop.
        const char __user *rest = (const char __user *)how + sizeof(tmp);
        for (size_t i = 0; i < usize - sizeof(tmp); i++) {
            char c;
            if (get_user(c, rest + i))
                return -EFAULT;
            if (c)
                return -E2BIG;
        }
    }
    if (copy_from_user(&tmp, how, sizeof(tmp)))
        return -EFAULT;
    // FIXME: the audit record of the request once auditing exists.
    if (!(tmp.flags & O_PATH))
        tmp.flags = (u64)force_o_largefile((int)tmp.flags) | (tmp.flags & ~0xffffffffULL);
    return do_sys_openat2(dfd, filename, &tmp);
}

int filp_close(struct file *filp, fl_owner_t id)
{
    int retval = 0;
    if (file_count(filp) == 0) {
        pr_err("VFS: Close: file count is 0 (f_op=%ps)", filp->f_op);
        BUG();
    }
    // The flush result is what the caller sees, but it does not stop the close: the reference is
    // dropped regardless.
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    // FIXME: unless O_PATH, the directory-notification flush runs here once
    // the notification service exists.
    if (likely(!(filp->f_mode & FMODE_PATH)))
        locks_remove_posix(filp, id);
    fput(filp);
    return retval;
}

SYSCALL_DEFINE0(vhangup)
{
    if (capable(CAP_SYS_TTY_CONFIG)) {
        tty_vhangup_self();
        return 0;
    }
    return -EPERM;
}

// ---- open-method helpers ----

int generic_file_open(struct inode *inode, struct file *filp)
{
    // A caller without O_LARGEFILE may be unable to express offsets past MAX_NON_LFS, so a bigger
    // file is refused; one of exactly that size still opens.
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

int stream_open(struct inode *inode, struct file *filp)
{
    // Besides the position bits this drops FMODE_ATOMIC_POS, which do_dentry_open set earlier for
    // regular files and directories: a stream has no position whose updates need serialising.
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
    return 0;
}
