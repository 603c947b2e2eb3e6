// Seeking: the lseek system calls and the library of llseek methods that
// file types put in their operation tables, all sharing vfs_setpos.
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/uaccess.h>
#include <ovrel/syscalls.h>
#include <ovrel/errno.h>

// Works out and stores new file positions. The system calls take the descriptor, check whence and
// go through vfs_llseek to the file's own llseek method. Most of the library methods reduce to
// generic_file_llseek_size with different limits, while default_llseek does its own arithmetic
// under the inode lock. Negative positions are refused unless the file is marked as using unsigned
// offsets.
static inline bool unsigned_offsets(struct file *file) { return file->f_mode & FMODE_UNSIGNED_OFFSET; }

// Stores a new position; a changed position also resets the directory
// reader's cookie.
static loff_t store_pos(struct file *file, loff_t offset)
{
    // An unchanged position leaves f_version as it is.
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

// Returns the stored position, or -EINVAL with the file untouched. An offset equal to maxsize is
// still accepted.
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !unsigned_offsets(file))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    return store_pos(file, offset);
}

// SEEK_SET has no case of its own: the offset goes unchanged to the final range check. With eof
// 1000, SEEK_END and -100 give 900.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // a position query never rewrites the position, so it cannot undo
        // a concurrent move
        if (offset == 0)
            return file->f_pos;
        {
            // The lock makes reading and updating the position one step; two concurrent moves of
            // 10 from 100 end at 120, not 110.
            spin_lock(&file->f_lock);
            offset = vfs_setpos(file, file->f_pos + offset, maxsize);
            spin_unlock(&file->f_lock);
            return offset;
        }
    // The unsigned comparison turns a negative offset into a huge one, so it ends in -ENXIO too.
    case SEEK_DATA:
        // the whole file is data
        if ((u64)offset >= (u64)eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        // a virtual hole at the end of the file
        if ((u64)offset >= (u64)eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

// The size serves as both the limit and the end, so no seek can go beyond it. SEEK_DATA and
// SEEK_HOLE are refused.
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(file, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

// The end is passed as 0 because SEEK_END, the case that would use it, is rejected here.
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
    default:
        return -EINVAL;
    }
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
        return generic_file_llseek_size(file, offset, whence, size, 0);
    default:
        return -EINVAL;
    }
}

// Succeeds without moving: both arguments are ignored and the current position is returned.
loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

// Holds the inode lock so that size and position are read and updated together, and applies no
// upper limit.
loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;

    inode_lock(inode);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        // This comparison is signed, so a negative offset passes it and is judged by the sign
        // check at the end.
        if (offset >= i_size_read(inode)) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= i_size_read(inode)) {
            retval = -ENXIO;
            goto out;
        }
        offset = i_size_read(inode);
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || unsigned_offsets(file))
        retval = store_pos(file, offset);
out:
    inode_unlock(inode);
    return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    // Files without this mode bit never reach their llseek method.
    if (!(file->f_mode & FMODE_LSEEK))
        return -ESPIPE;
    return file->f_op->llseek(file, offset, whence);
}

loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    loff_t retval = -EINVAL;
    // whence is unsigned, so this one comparison also rejects values that were negative in the
    // caller.
    if (whence <= SEEK_MAX)
        retval = vfs_llseek(fd_file(f), offset, (int)whence);
    fdput_pos(f);
    return retval;
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, loff_t, offset, unsigned int, whence)
{
    return ksys_lseek(fd, offset, whence);
}

// FIXME: _llseek belongs to the 32-bit table; it takes its slot with the
// compatibility layer.
SYSCALL_DEFINE5(llseek, unsigned int, fd, unsigned long, offset_high, unsigned long, offset_low,
                loff_t __user *, result, unsigned int, whence)
{
    struct fd f = fdget_pos(fd);
    if (fd_empty(f))
        return -EBADF;
    int retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        // Joins the two halves: high 1 and low 0 give 4294967296. The cast drops any bits of the
        // low half above 32.
        loff_t offset = (loff_t)(((u64)offset_high << 32) | (u32)offset_low);
        loff_t pos = vfs_llseek(fd_file(f), offset, (int)whence);
        retval = (int)pos;
        // The position may not fit the int return value, so it travels through result and success
        // is reported as 0.
        if (pos >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &pos, sizeof(pos)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}
