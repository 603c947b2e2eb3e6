// Reading a whole file, or a window of it, into a kernel buffer for kernel
// components (module, firmware and policy loaders). Writers are kept out
// for the duration; the security modules judge the read by its purpose.
#include <ovrel/binfmts.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/kernel_read_file.h>
#include <ovrel/path.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/security.h>
#include <ovrel/vmalloc.h>
#include <uapi/ovrel/fcntl.h>

// Checks the file, shuts out writers, asks the security module, then fills the caller's buffer or
// a fresh vmalloc one in a kernel_read loop. The wrappers below differ in how they get the open
// file: by path, by path under init_task's root, or by descriptor. The result is the byte count or
// a negative errno. If *buf was null on entry, success leaves the new buffer for the caller to
// free.
ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         enum kernel_read_file_id id)
{
    // A read from a later offset needs a buffer supplied by the caller, and file_size so that the
    // caller learns where the file ends.
    if (offset != 0 && (!*buf || !file_size))
        return -EINVAL;
    if (!S_ISREG(file_inode(f)->i_mode))
        return -EINVAL;

    ssize_t ret = deny_write_access(f);
    if (ret)
        return ret;

    void *allocated = nullptr;
    loff_t i_size = i_size_read(file_inode(f));
    size_t copied = 0;
    bool whole_file;
    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    // the whole file must fit unless the caller asked for a window
    if (!file_size && offset == 0 && (size_t)i_size > buf_size) {
        ret = -EFBIG;
        goto out;
    }
    // With i_size 5000 and buf_size 4096, a caller that passed file_size gets the first 4096 bytes
    // and whole_file is false. With buf_size 8192 it is true, and the post-read hook runs too.
    whole_file = offset == 0 && (size_t)i_size <= buf_size;
    ret = security_kernel_read_file(f, id, whole_file);
    if (ret)
        goto out;
    if (file_size)
        *file_size = (size_t)i_size;

    if (!*buf) {
        *buf = allocated = vmalloc((unsigned long)i_size);
        if (!*buf) {
            ret = -ENOMEM;
            goto out;
        }
    }

    {
        loff_t pos = offset;
        while (copied < buf_size) {
            size_t wanted = buf_size - copied;
            if (i_size - pos < (loff_t)wanted)
                wanted = (size_t)(i_size - pos);
            // A short read is no error: pos and copied move on together and the loop asks for the
            // rest.
            ssize_t bytes = kernel_read(f, (char *)*buf + copied, wanted, &pos);
            if (bytes < 0) {
                ret = bytes;
                goto out_free;
            }
            if (bytes == 0)
                break;
            copied += (size_t)bytes;
        }
        if (whole_file) {
            // A whole read that stopped early must not reach the hook as if it were complete.
            if (pos != i_size) {
                ret = -EIO;
                goto out_free;
            }
            ret = security_kernel_post_read_file(f, (char *)*buf, i_size, id);
        }
    }

out_free:
    // This also covers a refusal by the post-read hook. A buffer the caller brought is never freed
    // here.
    if (ret < 0 && allocated) {
        vfree(*buf);
        *buf = nullptr;
    }
out:
    allow_write_access(f);
    return ret == 0 ? (ssize_t)copied : ret;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
                                   size_t *file_size, enum kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, enum kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    struct path root;
    // The task lock keeps init_task.fs in place until get_fs_root has taken its own reference on
    // the path.
    task_lock(&init_task);
    get_fs_root(init_task.fs, &root);
    task_unlock(&init_task);
    file *f = file_open_root(&root, path, O_RDONLY, 0);
    path_put(&root);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 enum kernel_read_file_id id)
{
    ::fd f = fdget((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (!fd_file(f) || !(fd_file(f)->f_mode & FMODE_READ))
        goto out;
    ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
out:
    fdput(f);
    return ret;
}
