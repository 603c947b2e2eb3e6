// Directory reading: iterate_dir (locking, position hand-over, access
// time) and the fill callbacks and system calls of getdents64 and the
// 32-bit getdents.
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/uaccess.h>
#include <ovrel/syscalls.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// Serves getdents64 and the 32-bit getdents. A call keeps a callback struct on its stack with a
// dir_context inside it, and iterate_dir passes that context to the file system's iterate method
// under the inode lock. The fill function named in ctx.actor gets the struct back with
// container_of, appends one variable-length record to user memory and returns false to stop the
// walk. Afterwards the call patches d_off of the last record with the final position and returns
// the bytes written, so an error of the walk shows only when no record was written.
#define DIRENT_PATH_MAX 4096

// The getdents64 record (packed, little-endian).
struct ovrel_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
// User space reads the fields at these offsets. The name starts at 19 while sizeof is padded to
// 24, so the header length must be taken from offsetof(d_name).
static_assert(offsetof(ovrel_dirent64, d_off) == 8 && offsetof(ovrel_dirent64, d_reclen) == 16 &&
              offsetof(ovrel_dirent64, d_type) == 18 && offsetof(ovrel_dirent64, d_name) == 19);

// The 32-bit getdents record; the type byte is the record's last byte.
struct compat_linux_dirent {
    u32 d_ino;
    u32 d_off;
    unsigned short d_reclen;
    char d_name[];
};
static_assert(offsetof(compat_linux_dirent, d_reclen) == 8 &&
              offsetof(compat_linux_dirent, d_name) == 10);

// Returns the iterate method's result, -ENOTDIR when the file has neither method, or -ENOENT for a
// removed directory. The caller sets ctx->actor; ctx->pos is overwritten here from the file
// position.
int iterate_dir(struct file *file, dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    bool shared = false;
    int res = -ENOTDIR;

    // iterate_shared is preferred and runs with the lock held for reading, so several walks can
    // run at once; iterate gets it for writing. The same flag picks the matching unlock at the
    // end.
    if (file->f_op->iterate_shared)
        shared = true;
    else if (!file->f_op->iterate)
        goto out;
    // FIXME: the security module's read-permission check.
    if (shared)
        res = down_read_killable(&inode->i_rwsem);
    else
        res = down_write_killable(&inode->i_rwsem);
    // A fatal signal during the wait leaves the lock untaken, so this exit must bypass the unlock.
    if (res)
        goto out;
    res = -ENOENT;
    // Tested under the lock, because the directory can be removed while this call waits for it.
    if (!IS_DEADDIR(inode)) {
        ctx->pos = file->f_pos;
        if (shared)
            res = file->f_op->iterate_shared(file, ctx);
        else
            res = file->f_op->iterate(file, ctx);
        // Stored even when the walk failed, so the next call continues after the entries already
        // delivered.
        file->f_pos = ctx->pos;
        // FIXME: the access notification (file notification service).
        if (!(file->f_flags & O_NOATIME))
            touch_atime(&file->f_path);
    }
    if (shared)
        inode_unlock_shared(inode);
    else
        inode_unlock(inode);
out:
    return res;
}

int verify_dirent_name(const char *name, int len)
{
    // The name comes from the file system, hence -EIO and not -EINVAL. Lengths 1 to 4095 pass.
    if (len <= 0 || len >= DIRENT_PATH_MAX)
        return -EIO;
    // With a slash inside, user space would take one entry's name for a path through other
    // directories.
    if (memchr(name, '/', (size_t)len))
        return -EIO;
    return 0;
}

// The state of one getdents call next to its context.
struct getdents_callback64 {
    dir_context ctx;
    char __user *current_dir; // where the next record goes
    char __user *prev;        // the previous record of this call, or null
    int count;                // bytes still free
    int error;                // reported only when no record was written
};

static bool filldir64(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                      unsigned int d_type)
{
    getdents_callback64 *buf = container_of(ctx, getdents_callback64, ctx);
    // Header, name and terminating null, rounded up to 8 to keep the next record's u64 fields
    // aligned: a 3-byte name needs 19 + 3 + 1 = 23 and takes 24.
    int reclen = (int)ALIGN(offsetof(ovrel_dirent64, d_name) + (size_t)namlen + 1, sizeof(u64));
    int prev_reclen;

    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL; // only used if we fail
    if (reclen > buf->count)
        return false;
    prev_reclen = buf->prev ? (int)(buf->current_dir - buf->prev) : 0;
    // A signal stops the walk only after a first record, so a call with a signal pending still
    // makes progress.
    if (prev_reclen && signal_pending(current))
        return false;
    char __user *prev = buf->current_dir - prev_reclen;
    if (!access_ok(prev, (unsigned long)(reclen + prev_reclen)))
        goto efault;
    {
        // the continuation field of the previous record (or of this one,
        // rewritten by the next record or at the end of the call)
        s64 off = offset;
        // d_off is where reading resumes after a record, that is, the position of the entry that
        // follows, known only when that entry arrives. With entries at 10 and 11, the first record
        // goes out with 10 and is changed to 11 by the second.
        char __user *offp = prev_reclen ? buf->prev + offsetof(ovrel_dirent64, d_off)
                                        : buf->current_dir + offsetof(ovrel_dirent64, d_off);
        ovrel_dirent64 hdr;
        hdr.d_ino = ino;
        hdr.d_off = off;
        hdr.d_reclen = (unsigned short)reclen;
        hdr.d_type = (unsigned char)d_type;
        if (copy_to_user(offp, &off, sizeof(off)))
            goto efault;
        if (copy_to_user(buf->current_dir, &hdr, offsetof(ovrel_dirent64, d_name)))
            goto efault;
        if (copy_to_user(buf->current_dir + offsetof(ovrel_dirent64, d_name), name, (size_t)namlen))
            goto efault;
        char nul = 0;
        if (copy_to_user(buf->current_dir + offsetof(ovrel_dirent64, d_name) + namlen, &nul, 1))
            goto efault;
    }
    // Advanced only after the copies succeeded, so after a fault prev still names the last
    // complete record.
    buf->prev = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, ovrel_dirent64 __user *, dirent, unsigned int, count)
{
    getdents_callback64 buf = {
        .ctx = {.actor = filldir64, .pos = 0},
        .current_dir = (char __user *)dirent,
        .prev = nullptr,
        .count = (int)count,
        .error = 0,
    };
    struct fd f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    int error = iterate_dir(fd_file(f), &buf.ctx);
    // A walk stopped by the fill function can still return success, so the callback's error takes
    // over. If no entry was offered it is still 0, which means end of directory.
    if (error >= 0)
        error = buf.error;
    long ret = error;
    // One written record is enough to return a byte count, which also hides the -EINVAL that
    // filldir64 leaves behind after a success. Two 24-byte records in a buffer of 1024 leave count
    // at 976 and return 48.
    if (buf.prev) {
        s64 d_off = buf.ctx.pos;
        if (copy_to_user(buf.prev + offsetof(ovrel_dirent64, d_off), &d_off, sizeof(d_off)))
            ret = -EFAULT;
        else
            ret = (long)count - buf.count;
    }
    fdput_pos(f);
    return ret;
}

// ---- the 32-bit record ----

struct compat_getdents_callback {
    dir_context ctx;
    char __user *current_dir;
    char __user *prev;
    int count;
    int error;
};

static bool compat_filldir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                           unsigned int d_type)
{
    compat_getdents_callback *buf = container_of(ctx, compat_getdents_callback, ctx);
    // The extra 2 bytes hold the terminating null and the type. A 3-byte name needs 10 + 3 + 2 =
    // 15 and takes 16, with the null at offset 13 and the type at 15.
    int reclen = (int)ALIGN(offsetof(compat_linux_dirent, d_name) + (size_t)namlen + 2, sizeof(u32));
    int prev_reclen;

    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    // An inode number above 32 bits is refused, since cutting it would give another file's number:
    // 0x100000001 would become 1.
    if (ino != (u32)ino) {
        buf->error = -EOVERFLOW;
        return false;
    }
    prev_reclen = buf->prev ? (int)(buf->current_dir - buf->prev) : 0;
    if (prev_reclen && signal_pending(current))
        return false;
    {
        char __user *dirent = buf->current_dir;
        char __user *offp = prev_reclen ? buf->prev + offsetof(compat_linux_dirent, d_off)
                                        : dirent + offsetof(compat_linux_dirent, d_off);
        u32 off = (u32)offset;
        compat_linux_dirent hdr;
        hdr.d_ino = (u32)ino;
        hdr.d_off = off;
        hdr.d_reclen = (unsigned short)reclen;
        char nul = 0, type = (char)d_type;
        if (copy_to_user(offp, &off, sizeof(off)) ||
            copy_to_user(dirent, &hdr, offsetof(compat_linux_dirent, d_name)) ||
            copy_to_user(dirent + offsetof(compat_linux_dirent, d_name), name, (size_t)namlen) ||
            copy_to_user(dirent + offsetof(compat_linux_dirent, d_name) + namlen, &nul, 1) ||
            copy_to_user(dirent + reclen - 1, &type, 1)) {
            buf->error = -EFAULT;
            return false;
        }
    }
    buf->prev = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return true;
}

// The 32-bit getdents.
// FIXME: bound to number 141 of the 32-bit table with the compatibility layer.
long compat_sys_getdents(unsigned int fd, void __user *dirent, unsigned int count)
{
    compat_getdents_callback buf = {
        .ctx = {.actor = compat_filldir, .pos = 0},
        .current_dir = (char __user *)dirent,
        .prev = nullptr,
        .count = (int)count,
        .error = 0,
    };
    struct fd f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    int error = iterate_dir(fd_file(f), &buf.ctx);
    if (error >= 0)
        error = buf.error;
    long ret = error;
    // As in getdents64, written records win over an error, and the last one gets the position
    // where the walk stopped.
    if (buf.prev) {
        u32 d_off = (u32)buf.ctx.pos;
        if (copy_to_user(buf.prev + offsetof(compat_linux_dirent, d_off), &d_off, sizeof(d_off)))
            ret = -EFAULT;
        else
            ret = (long)count - buf.count;
    }
    fdput_pos(f);
    return ret;
}
