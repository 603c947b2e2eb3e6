// File status: the kernel's stat answer filled from an inode, the lookups
// of the stat family, the records written to user memory, readlink, and
// the allocated-byte count of an inode.
#include <ovrel/fs.h>
#include <ovrel/stat.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/namei.h>
#include <ovrel/filename.h>
#include <ovrel/mount.h>
#include <ovrel/fs_super.h>
#include <ovrel/cred.h>
#include <ovrel/security.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/guard.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/stat.h>
#include <uapi/ovrel/fcntl.h>
#include "mount.h"

// Answers the stat family of calls and keeps an inode's count of allocated bytes. A query resolves
// a name or descriptor to a path, passes the security check in vfs_getattr, and has a kstat filled
// by the file system's getattr or, without one, by this generic copy. The cp_ functions then turn
// the owner ids into the caller's view and copy a finished user record out. Name lookups that end
// in -ESTALE are repeated once with LOOKUP_REVAL. The byte count is split between i_blocks, in
// units of 512, and i_bytes, the remainder, so both must change together under i_lock.
void generic_fillattr(struct user_namespace *mnt_userns, struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = i_uid_into_mnt(mnt_userns, inode);
    stat->gid = i_gid_into_mnt(mnt_userns, inode);
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode_get_ctime(inode);
    stat->blksize = i_blocksize(inode);
    stat->blocks = (u64)inode->i_blocks;
}

// Adds to the attribute words without clearing them, so bits set earlier survive. The mask tells
// the user which attributes were examined, so that a clear bit there means "not set" and not
// "unknown".
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat)
{
    if (inode->i_flags & S_IMMUTABLE)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (inode->i_flags & S_APPEND)
        stat->attributes |= STATX_ATTR_APPEND;
    stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
                      unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    // Cleared here because the code that follows, including a file system's getattr, may leave
    // fields unset, and callers pass an uninitialised kstat from their stack.
    memset(stat, 0, sizeof(*stat));
    stat->result_mask |= STATX_BASIC_STATS;
    if (inode->i_sb->s_flags & SB_NOATIME)
        stat->result_mask &= ~STATX_ATIME;
    // Only the sync bits concern a file system; the lookup flags that vfs_statx passes along are
    // stripped.
    query_flags &= AT_STATX_SYNC_TYPE;
    if (IS_AUTOMOUNT(inode))
        stat->attributes |= STATX_ATTR_AUTOMOUNT;
    stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
    struct user_namespace *mnt_userns = mnt_user_ns(path->mnt);
    // A file system's own method replaces the generic copy entirely, but starts from the mask and
    // attribute bits set above.
    if (inode->i_op->getattr)
        return inode->i_op->getattr(mnt_userns, path, stat, request_mask, query_flags);
    generic_fillattr(mnt_userns, inode, stat);
    return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
                unsigned int query_flags)
{
    // Comes before the kstat is touched, so on refusal its contents are undefined.
    int ret = security_inode_getattr(path);
    if (ret)
        return ret;
    return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, struct kstat *stat)
{
    // The raw form also accepts descriptors opened only as path references.
    struct fd f = fdget_raw((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_getattr(&fd_file(f)->f_path, stat, STATX_BASIC_STATS, 0);
    fdput(f);
    return error;
}

// A stale answer is worth one more walk that trusts no cached state.
static bool stat_retry_estale(int error, unsigned int lookup_flags)
{
    return error == -ESTALE && !(lookup_flags & LOOKUP_REVAL);
}

// The stat of a name; the caller keeps its reference on name.
static int vfs_statx(int dfd, struct filename *name, int flags, struct kstat *stat, u32 request_mask)
{
    // Checked here as well as in do_statx, because newfstatat arrives through vfs_fstatat without
    // that earlier check.
    if (statx_check_flags((unsigned int)flags))
        return -EINVAL;
    unsigned int lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup_flags |= LOOKUP_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    int error;
    struct path path;
retry:
    error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
    if (error)
        return error;
    error = vfs_getattr(&path, stat, request_mask, (unsigned int)flags);
    if (!error) {
        // The mount details come from the path, which the inode's getattr result doesn't cover, so
        // they are added after it succeeds.
        stat->mnt_id = (u64)real_mount(path.mnt)->mnt_id;
        stat->result_mask |= STATX_MNT_ID;
        if (path.mnt->mnt_root == path.dentry)
            stat->attributes |= STATX_ATTR_MOUNT_ROOT;
        stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
        // FIXME: direct-I/O alignments of block devices come with the block layer.
    }
    path_put(&path);
    // The path has been released by now, so the retry can fill it again. LOOKUP_REVAL is set on
    // the way, which makes a second -ESTALE final.
    if (stat_retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags)
{
    struct filename *name = getname_flags(filename, (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0, nullptr);
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    // Plain stat calls are kept from triggering an automount at the last component; statx leaves
    // that to its caller's flags.
    int ret = vfs_statx(dfd, name, flags | AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
    putname(name);
    return ret;
}

// The caller's view of the owner ids.
static void stat_user_ids(const struct kstat *stat, uid_t *uid, gid_t *gid)
{
    struct user_namespace *ns = current_user_ns();
    *uid = from_kuid_munged(ns, stat->uid);
    *gid = from_kgid_munged(ns, stat->gid);
}

static int cp_new_stat(const struct kstat *stat, struct uapi_stat __user *statbuf)
{
    struct uapi_stat tmp;
    uid_t uid;
    gid_t gid;
    stat_user_ids(stat, &uid, &gid);
    stat_fill_native(&tmp, stat, uid, gid);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_statx(const struct kstat *stat, struct uapi_statx __user *buffer)
{
    struct uapi_statx tmp;
    uid_t uid;
    gid_t gid;
    stat_user_ids(stat, &uid, &gid);
    stat_fill_statx(&tmp, stat, uid, gid);
    return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask,
             struct uapi_statx __user *buffer)
{
    // Bad arguments are refused before the lookup, which could block or trigger an automount.
    int error = statx_check_request(flags, mask);
    if (error)
        return error;
    struct kstat stat;
    error = vfs_statx(dfd, filename, (int)flags, &stat, mask);
    if (error)
        return error;
    return cp_statx(&stat, buffer);
}

SYSCALL_DEFINE4(newfstatat, int, dfd, const char __user *, filename, struct uapi_stat __user *,
                statbuf, int, flag)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    if (error)
        return error;
    return cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct uapi_stat __user *, statbuf)
{
    struct kstat stat;
    int error = vfs_fstat((int)fd, &stat);
    if (!error)
        error = cp_new_stat(&stat, statbuf);
    return error;
}

SYSCALL_DEFINE5(statx, int, dfd, const char __user *, filename, unsigned int, flags, unsigned int,
                mask, struct uapi_statx __user *, buffer)
{
    struct filename *name = getname_flags(filename, (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0, nullptr);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int ret = do_statx(dfd, name, flags, mask, buffer);
    putname(name);
    return ret;
}

// FIXME: the 32-bit stat, stat64 and readlink forms take their slots with
// the compatibility layer; their records are built by stat_fill_compat and
// stat_fill_stat64.

static int do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    // Without LOOKUP_FOLLOW the walk stops at the link itself. Empty names are let through so that
    // a descriptor can refer to a link directly.
    unsigned int lookup_flags = LOOKUP_EMPTY;
    struct path path;
    int empty = 0;
    int error;
retry:
    error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (!error) {
        struct inode *inode = d_inode(path.dentry);
        // The answer for something that isn't a link: -ENOENT if the name was empty, -EINVAL
        // otherwise.
        error = empty ? -ENOENT : -EINVAL;
        // a link, or an inode with a readlink of its own
        if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
            error = security_inode_readlink(path.dentry);
            if (!error) {
                // The access time is updated once reading is permitted, before the copy to the
                // user, so even a failed copy counts as an access.
                touch_atime(&path);
                error = vfs_readlink(path.dentry, buf, bufsiz);
            }
        }
        path_put(&path);
        if (stat_retry_estale(error, lookup_flags)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

SYSCALL_DEFINE4(readlinkat, int, dfd, const char __user *, pathname, char __user *, buf, int,
                bufsiz)
{
    return do_readlinkat(dfd, pathname, buf, bufsiz);
}

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    // Works through a 64-bit local because i_blocks has a type of its own. The caller must hold
    // i_lock: this is a read, a change and a write back.
    u64 blocks = (u64)inode->i_blocks;
    stat_bytes_add(&blocks, &inode->i_bytes, bytes);
    inode->i_blocks = (blkcnt_t)blocks;
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    guard<spinlock> g(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    u64 blocks = (u64)inode->i_blocks;
    stat_bytes_sub(&blocks, &inode->i_bytes, bytes);
    inode->i_blocks = (blkcnt_t)blocks;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    guard<spinlock> g(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
}

loff_t inode_get_bytes(struct inode *inode)
{
    guard<spinlock> g(&inode->i_lock);
    // Reads both halves under the lock, so a concurrent update can't pair a new block count with
    // an old remainder.
    return (loff_t)(((u64)inode->i_blocks << 9) + inode->i_bytes);
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    // the caller serialises: the inode is new or its lock is held
    inode->i_blocks = (blkcnt_t)((u64)bytes >> 9);
    // For 1300 bytes, i_blocks becomes 2 and this remainder 276; inode_get_bytes then returns 2 *
    // 512 + 276 = 1300.
    inode->i_bytes = (unsigned short)(bytes & 511);
}
