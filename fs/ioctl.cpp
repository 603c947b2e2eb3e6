// ioctl: the generic commands every file takes (descriptor flags,
// non-blocking and asynchronous mode, freezing, block size, extent maps,
// cloning, attribute flags, and for regular files space reservation and
// block mapping), then the file's own ioctl method. Also the attribute-flag
// layer over the inode's fileattr methods and the extent-map helpers.
#include <ovrel/fs.h>
#include <ovrel/fileattr.h>
#include <ovrel/file_attr.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs_super.h>
#include <ovrel/mount.h>
#include <ovrel/pagemap.h>
#include <ovrel/stat.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/security.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/ratelimit.h>
#include <ovrel/printk.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/guard.h>
#include <ovrel/errno.h>
#include <ovrel/remap_range.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/fs_ioctl.h>

// Carries out ioctl requests on an open file. The system call asks the security hook, then
// do_vfs_ioctl, and only when that answers -ENOIOCTLCMD does it pass the command to the file's own
// method through vfs_ioctl. That code thus means "not handled here" inside the kernel and becomes
// -ENOTTY for user space. Attribute commands convert user structures to a fileattr, and setting
// one takes the mount's write access first and the inode lock inside it. Extent maps are reported
// through a fiemap_extent_info that ioctl_fiemap sets up and the inode's fiemap method receives.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->ioctl)
        return -ENOTTY;
    // a method's result is carried as a 32-bit int
    int error = (int)filp->f_op->ioctl(filp, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (!file->f_op->ioctl)
        return -ENOIOCTLCMD;
    // A 32-bit caller's pointer has only 32 meaningful bits, so the upper half is cleared:
    // 0xffffffff80001000 becomes 0x80001000.
    return file->f_op->ioctl(file, cmd, (unsigned long)(u32)arg);
}

// ---- attribute flags ----

int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
    struct inode *inode = d_inode(dentry);
    // This code rather than an error for the user lets the system call go on to the file's own
    // ioctl method, which may handle the flags itself.
    if (!inode->i_op->fileattr_get)
        return -ENOIOCTLCMD;
    return inode->i_op->fileattr_get(dentry, fa);
}

int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa)
{
    // Zeroed as a whole because the entire structure is copied out, and padding or unset fields
    // would otherwise expose stack contents.
    struct fsxattr xfa = {};
    xfa.fsx_xflags = fa->fsx_xflags;
    xfa.fsx_extsize = fa->fsx_extsize;
    xfa.fsx_nextents = fa->fsx_nextents;
    xfa.fsx_projid = fa->fsx_projid;
    xfa.fsx_cowextsize = fa->fsx_cowextsize;
    return copy_to_user(ufa, &xfa, sizeof(xfa)) ? -EFAULT : 0;
}

int vfs_fileattr_set(struct user_namespace *mnt_userns, struct dentry *dentry, struct fileattr *fa)
{
    struct inode *inode = d_inode(dentry);
    if (!inode->i_op->fileattr_set)
        return -ENOIOCTLCMD;
    if (!inode_owner_or_capable(mnt_userns, inode))
        return -EPERM;
    // The lock covers reading the old attributes, checking the change against them and applying
    // it, so no other change can slip in between and make the check stale.
    inode_lock(inode);
    struct fileattr old = {};
    int err = vfs_fileattr_get(dentry, &old);
    if (!err) {
        // Used twice: the rules take it as an input, and the project id is looked up only for
        // callers in the initial namespace that really change it.
        bool in_init_ns = current_user_ns() == &init_user_ns;
        err = fileattr_set_prepare_rules(&old, fa, inode->i_mode, capable(CAP_OVREL_IMMUTABLE),
                                         in_init_ns);
        // a new project id must have a mapping
        if (!err && in_init_ns && old.fsx_projid != fa->fsx_projid &&
            !projid_valid(make_kprojid(&init_user_ns, fa->fsx_projid)))
            err = -EINVAL;
        // The method runs only after the old state was read and every check passed. Otherwise the
        // first error is returned.
        if (!err)
            err = inode->i_op->fileattr_set(mnt_userns, dentry, fa);
    }
    inode_unlock(inode);
    return err;
}

static int ioctl_getflags(struct file *file, u32 __user *argp)
{
    struct fileattr fa = {};
    // Tells the method which of the two attribute forms is wanted; the fsxattr variant below sets
    // fsx_valid instead.
    fa.flags_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (!err)
        err = put_user(fa.flags, argp);
    return err;
}

static int ioctl_setflags(struct file *file, u32 __user *argp)
{
    u32 flags;
    // The user value is fetched before write access to the mount is taken, so a fault leaves
    // nothing to undo.
    if (get_user(flags, argp))
        return -EFAULT;
    int err = mnt_want_write_file(file);
    if (!err) {
        struct fileattr fa;
        fileattr_fill_flags(&fa, flags);
        err = vfs_fileattr_set(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, &fa);
        mnt_drop_write_file(file);
    }
    return err;
}

static int ioctl_fsgetxattr(struct file *file, void __user *argp)
{
    struct fileattr fa = {};
    fa.fsx_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (!err)
        err = copy_fsxattr_to_user(&fa, (struct fsxattr __user *)argp);
    return err;
}

static int ioctl_fssetxattr(struct file *file, void __user *argp)
{
    struct fsxattr xfa;
    if (copy_from_user(&xfa, argp, sizeof(xfa)))
        return -EFAULT;
    struct fileattr fa;
    // The plain fields are assigned after this call, so nothing the helper writes to fa can
    // replace them.
    fileattr_fill_xflags(&fa, xfa.fsx_xflags);
    fa.fsx_extsize = xfa.fsx_extsize;
    fa.fsx_nextents = xfa.fsx_nextents;
    fa.fsx_projid = xfa.fsx_projid;
    fa.fsx_cowextsize = xfa.fsx_cowextsize;
    int err = mnt_want_write_file(file);
    if (!err) {
        // The result is kept in err so that the write access is dropped on success and failure
        // alike.
        err = vfs_fileattr_set(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, &fa);
        mnt_drop_write_file(file);
    }
    return err;
}

// ---- extent maps ----

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
                            u32 flags)
{
    // a count-only request
    if (fieinfo->fi_extents_max == 0) {
        // Nothing is copied, and the count may grow without limit, since the caller only wants to
        // know how many extents there are.
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    // The return value steers the caller's loop: 0 asks for the next extent, 1 stops without an
    // error, and a negative value is a failure.
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    struct fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = fiemap_extent_flags(flags);
    // The pointer advances in whole extents, so with two already mapped this is the third slot of
    // the user's array.
    struct fiemap_extent __user *dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;
    // Counted only after the copy succeeded, so the number reported to the user covers complete
    // entries only.
    fieinfo->fi_extents_mapped++;
    // Stops as soon as the array is full, which spares the file system from looking up an extent
    // that has no room.
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len,
                u32 supported_flags)
{
    // The limit test below subtracts instead of adding start and *len, because that sum could
    // wrap. With maxbytes 1000, start 900 and *len 200, 800 is below 900 and the length is cut to
    // 100.
    u64 maxbytes = (u64)inode->i_sb->s_maxbytes;
    if (*len == 0)
        return -EINVAL;
    if (start >= maxbytes)
        return -EFBIG;
    // cut the range to the largest file size
    if (*len > maxbytes || (maxbytes - *len) < start)
        *len = maxbytes - start;
    // Syncing is handled here for every file system, so it is accepted even if the caller did not
    // list it.
    supported_flags |= FIEMAP_FLAG_SYNC;
    supported_flags &= FIEMAP_FLAGS_COMPAT;
    u32 incompat_flags = fieinfo->fi_flags & ~supported_flags;
    if (incompat_flags) {
        // The rejected bits replace the request's flags. ioctl_fiemap copies them back to the
        // user, who can see which ones were not supported.
        fieinfo->fi_flags = incompat_flags;
        return -EBADR;
    }
    // Writing dirty pages first gives delayed data its place on disk, so the map can show it.
    if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC)
        return filemap_write_and_wait(inode->i_mapping);
    return 0;
}

static int ioctl_fiemap(struct file *filp, struct fiemap __user *ufiemap)
{
    struct inode *inode = file_inode(filp);
    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    struct fiemap fiemap;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    struct fiemap_extent_info fieinfo = {};
    fieinfo.fi_flags = fiemap.fm_flags;
    fieinfo.fi_extents_max = fiemap.fm_extent_count;
    // The extent array lies directly behind the header in user memory. It is written one entry at
    // a time by fiemap_fill_next_extent, which checks each copy.
    fieinfo.fi_extents_start = (struct fiemap_extent __user *)((char __user *)ufiemap + sizeof(fiemap));
    int error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    // Copied back even after an error, so that rejected flags and a partial count reach the user.
    // A fault here replaces the earlier error.
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

// ---- cloning and deduplication ----

static long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen,
                             u64 destoff)
{
    struct fd src_file = fdget((unsigned int)srcfd);
    if (fd_empty(src_file))
        return -EBADF;
    loff_t cloned = vfs_clone_file_range(fd_file(src_file), (loff_t)off, dst_file, (loff_t)destoff,
                                         (loff_t)olen, 0);
    // Turns the number of bytes cloned into 0 or an error. A request for 8192 bytes that cloned
    // 4096 becomes -EINVAL, while an olen of zero names no length and is not compared.
    long ret;
    if (cloned < 0)
        ret = (long)cloned;
    else if (olen && (u64)cloned != olen)
        ret = -EINVAL; // a clone is all or nothing for its caller
    else
        ret = 0;
    // The source file is used until this point, so each outcome after a successful fdget has to
    // pass here.
    fdput(src_file);
    return ret;
}

static long ioctl_file_clone_range(struct file *file, struct file_clone_range __user *argp)
{
    struct file_clone_range args;
    if (copy_from_user(&args, argp, sizeof(args)))
        return -EFAULT;
    return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length,
                            args.dest_offset);
}

static long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp)
{
    u16 count;
    // The count is read alone first, because the size of the whole structure depends on it.
    if (get_user(count, &argp->dest_count))
        return -EFAULT;
    size_t size = sizeof(struct file_dedupe_range) + (size_t)count * sizeof(struct file_dedupe_range_info);
    // The count comes from the user, so the allocation is limited to one page.
    if (size > PAGE_SIZE)
        return -ENOMEM;
    auto *same = (struct file_dedupe_range *)kmalloc(size, GFP_KERNEL);
    if (!same)
        return -ENOMEM;
    long ret = -EFAULT;
    // This copy reads the count a second time, and by now it may be larger than what the buffer
    // was sized for.
    if (copy_from_user(same, argp, size))
        goto out;
    // the count read first holds, whatever the user changed meanwhile
    same->dest_count = count;
    ret = vfs_dedupe_file_range(file, same);
    if (ret)
        goto out;
    // The results for each destination are stored in the same structure, so it goes back whole,
    // but only after the call succeeded.
    if (copy_to_user(argp, same, size))
        ret = -EFAULT;
out:
    kfree(same);
    return ret;
}

// ---- space reservation and block mapping (regular files) ----

static int ioctl_preallocate(struct file *filp, int mode, void __user *argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;
    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    // Turns the start into an absolute offset. With whence 1, a position of 4096 and l_start 100,
    // the range begins at 4196.
    switch (sr.l_whence) {
    case 0: // SEEK_SET
        break;
    case 1: // SEEK_CUR
        sr.l_start += filp->f_pos;
        break;
    case 2: // SEEK_END
        sr.l_start += i_size_read(inode);
        break;
    default:
        return -EINVAL;
    }
    // The keep-size flag is added for every command, so reserving, punching or zeroing past the
    // end does not change the file's size.
    return vfs_fallocate(filp, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static int ioctl_fibmap(struct file *filp, int __user *p)
{
    struct inode *inode = file_inode(filp);
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ur_block;
    if (get_user(ur_block, p))
        return -EFAULT;
    // A negative number would become an enormous block number when converted to sector_t.
    if (ur_block < 0)
        return -EINVAL;
    sector_t block = (sector_t)ur_block;
    // Replaces block with the mapped number. If it fails, block still holds the input, which fits
    // an int and so passes the range test below.
    int error = bmap(inode, &block);
    // The answer goes back as an int, and 0x80000000 would appear negative. Such a block is
    // reported as -ERANGE with a result of 0.
    if (block > 0x7fffffff) {
        // The limiter is static and so shared by all callers: at most ten warnings in five
        // seconds.
        static DEFINE_RATELIMIT_STATE(fibmap_rs, 5 * HZ, 10);
        error = -ERANGE;
        if (__ratelimit(&fibmap_rs))
            pr_warn("[%s/%d] FS: %s File: %s would truncate fibmap result\n", current->comm,
                    current->pid, inode->i_sb->s_id,
                    (const char *)filp->f_path.dentry->d_name.name);
    }
    ur_block = error ? 0 : (int)block;
    if (put_user(ur_block, p))
        error = -EFAULT;
    return error;
}

static int file_ioctl(struct file *filp, unsigned int cmd, void __user *argp)
{
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, (int __user *)argp);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, 0, argp);
    case FS_IOC_UNRESVSP:
    case FS_IOC_UNRESVSP64:
        return ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, argp);
    case FS_IOC_ZERO_RANGE:
        return ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, argp);
    }
    // Tells the system call to try the file's own ioctl method next.
    return -ENOIOCTLCMD;
}

// ---- descriptor and file-state commands ----

static int ioctl_fionbio(struct file *filp, int __user *argp)
{
    int on;
    // Reading user memory may fault and sleep, so it has to happen before the spinlock is taken.
    if (get_user(on, argp))
        return -EFAULT;
    // The flag word is changed by read-modify-write, and without the lock a simultaneous change to
    // another flag could be lost. The guard releases it on return.
    guard<spinlock> g(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    unsigned int flag = on ? FASYNC : 0;
    // nothing to do when the state stays
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op->fasync)
            return -ENOTTY;
        // f_flags is not changed here, so recording the new state is left to the method. A
        // positive result is turned into 0 for the user.
        int error = filp->f_op->fasync((int)fd, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

static int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    // The capability is needed in the namespace that owns the file system, not in the caller's
    // own.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
        return -EOPNOTSUPP;
    // A file system with its own freeze_super takes over the whole operation; the generic routine
    // serves those with only freeze_fs.
    if (sb->s_op->freeze_super)
        return sb->s_op->freeze_super(sb);
    return freeze_super(sb);
}

static int ioctl_fsthaw(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Mirrors the freeze path, so that a file system which freezes itself can also thaw itself.
    if (sb->s_op->thaw_super)
        return sb->s_op->thaw_super(sb);
    return thaw_super(sb);
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    void __user *argp = (void __user *)arg;
    struct inode *inode = file_inode(filp);
    switch (cmd) {
    case FIOCLEX:
        // Close-on-exec belongs to the descriptor, not to the open file, so this uses fd and
        // leaves duplicates of the descriptor alone.
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, (int __user *)argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, (int __user *)argp);
    case FIOQSIZE:
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            // Reports the space allocated, not the file's length, and copies a full loff_t where
            // most commands here use an int.
            loff_t res = inode_get_bytes(inode);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        // Unlike -ENOIOCTLCMD this is final: the file's own method is not asked about this
        // command.
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, (struct fiemap __user *)argp);
    case FIGETBSZ:
        // a file system without a block size (an anonymous inode's, say)
        if (inode->i_sb->s_blocksize == 0)
            return -EINVAL;
        return put_user((int)inode->i_sb->s_blocksize, (int __user *)argp);
    case FICLONE:
        // Here arg is the source descriptor itself, not a pointer. The zeros stand for both
        // offsets and for a length that is not checked.
        return (int)ioctl_file_clone(filp, arg, 0, 0, 0);
    case FICLONERANGE:
        return (int)ioctl_file_clone_range(filp, (struct file_clone_range __user *)argp);
    case FIDEDUPERANGE:
        return (int)ioctl_file_dedupe_range(filp, (struct file_dedupe_range __user *)argp);
    case FIONREAD:
        // Pipes, sockets and devices know their own readable amount, so for them the command goes
        // on to the file's method.
        if (!S_ISREG(inode->i_mode))
            break;
        // What remains between the position and the end: size 1000 at position 400 gives 600.
        return put_user((int)(i_size_read(inode) - filp->f_pos), (int __user *)argp);
    case FS_IOC_GETFLAGS:
        return ioctl_getflags(filp, (u32 __user *)argp);
    case FS_IOC_SETFLAGS:
        return ioctl_setflags(filp, (u32 __user *)argp);
    case FS_IOC_FSGETXATTR:
        return ioctl_fsgetxattr(filp, argp);
    case FS_IOC_FSSETXATTR:
        return ioctl_fssetxattr(filp, argp);
    default:
        // The regular-file commands are tried only after the common ones, and unknown numbers
        // still come back as -ENOIOCTLCMD.
        if (S_ISREG(inode->i_mode))
            return file_ioctl(filp, cmd, argp);
        break;
    }
    return -ENOIOCTLCMD;
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *filp = fd_file(f);
    // The security hook decides before any command runs, so a refusal leaves the file and the
    // descriptor unchanged.
    long error = security_file_ioctl(filp, cmd, arg);
    if (!error) {
        error = do_vfs_ioctl(filp, fd, cmd, arg);
        // Any other result, success included, is final, so a file's method cannot override a
        // command that the generic layer handled.
        if (error == -ENOIOCTLCMD)
            error = vfs_ioctl(filp, cmd, arg);
    }
    // Released only after the method has returned, because filp is used until then.
    fdput(f);
    return (long)(int)error;
}

// FIXME: the 32-bit ioctl takes its slot with the compatibility layer (its
// flag commands map onto the native ones, then the file's compat_ioctl).
