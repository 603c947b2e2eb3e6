// The descriptor-based configuration calls: fsopen (a context for a new
// mount), fspick (a context to reconfigure a mounted super block) and
// fsconfig (parameters, creation, reconfiguration); reading the descriptor
// hands out the context's log messages one at a time.
//
// Locking: every command and read on one context serialises on its
// uapi_mutex (interruptibly), which comes before the super block's s_umount.
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_parser.h>
#include <ovrel/anon_inodes.h>
#include <ovrel/capability.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/filename.h>
#include <ovrel/kernel.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/mount.h>
#include <uapi/ovrel/fs_context.h>
#include "fs_context_internal.h"

// The longest type name, key and string value fsopen and fsconfig copy.
#define FSOPEN_NAME_MAX 4095
#define FSCONFIG_STRING_MAX 255
#define FSCONFIG_BINARY_MAX (1024 * 1024)

// A kernel copy of a user string of at most max characters: -EFAULT on a
// fault, -EINVAL when longer, -ENOMEM.
static char *copy_user_string(const char __user *s, long max)
{
    // One byte more than max leaves room for the NUL of a string of exactly max characters.
    char *buf = (char *)kmalloc(max + 1, GFP_KERNEL);
    if (!buf)
        return (char *)ERR_PTR(-ENOMEM);
    // Asking for max + 1 bytes tells a string that just fits from one that is too long. With max
    // 255, 255 characters and their NUL give len 255, while 256 characters fill the buffer without
    // a NUL and give len 256, which the check below refuses. A buffer that is returned is
    // therefore NUL-terminated.
    long len = strncpy_from_user(buf, s, max + 1);
    if (len < 0) {
        kfree(buf);
        return (char *)ERR_PTR(len);
    }
    if (len > max) {
        kfree(buf);
        return (char *)ERR_PTR(-EINVAL);
    }
    return buf;
}

// A kernel copy of len user bytes with a NUL added: -EFAULT, -ENOMEM.
static void *copy_user_block(const void __user *src, size_t len)
{
    // kvmalloc can fall back to memory that is not physically contiguous, which suits lengths up
    // to FSCONFIG_BINARY_MAX. The block must go back through kvfree, not kfree. The added NUL is
    // not part of the size fsconfig reports to the parser.
    char *p = (char *)kvmalloc(len + 1, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kvfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}

// Hands out the oldest log message: its length, -ENODATA when there is
// none, -EMSGSIZE (message kept) when the buffer is too short.
static ssize_t fscontext_read(file *file, char __user *_buf, size_t len, loff_t *pos)
{
    fs_context *fc = (fs_context *)file->private_data;
    fc_log *log = fc->log.log;
    // The lock covers both the look at the oldest slot and its removal, so two readers cannot take
    // the same message.
    if (int ret = mutex_lock_interruptible(&fc->uapi_mutex))
        return ret;
    if (log->head == log->tail) {
        mutex_unlock(&fc->uapi_mutex);
        return -ENODATA;
    }
    // tail counts on past the end of the ring and its low three bits pick one of eight slots: tail
    // 9 reads slot 1. Equal head and tail mean an empty ring.
    unsigned int index = log->tail & 7;
    char *p = log->buffer[index];
    // The length leaves out the NUL. It is compared before the ring is changed, so a caller that
    // got -EMSGSIZE can retry with a larger buffer.
    size_t n = strlen(p);
    if (n > len) {
        mutex_unlock(&fc->uapi_mutex);
        return -EMSGSIZE;
    }
    // need_free has one bit per slot, set when the string must be freed by whoever removes it. The
    // bit is read before it is cleared; from here on the string belongs to this call.
    bool need_free = log->need_free & (1 << index);
    log->buffer[index] = nullptr;
    log->need_free &= ~(1 << index);
    log->tail++;
    mutex_unlock(&fc->uapi_mutex);

    // The copy may fault and sleep, so it runs after the mutex is dropped. By then the message has
    // left the ring, so a read that answers -EFAULT has still consumed it.
    ssize_t ret = copy_to_user(_buf, p, n) ? -EFAULT : (ssize_t)n;
    if (need_free)
        kfree(p);
    return ret;
}

static int fscontext_release(inode *inode, file *file)
{
    // The descriptor owns the context reference handed over in fscontext_create_fd, and closing
    // the last use of the file drops it.
    fs_context *fc = (fs_context *)file->private_data;
    if (fc) {
        file->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

// The address of this table also serves as a type check: fsconfig accepts a descriptor only if its
// f_op points here.
const file_operations fscontext_fops = {
    .read = fscontext_read,
    .release = fscontext_release,
};

// Installs the context on a new descriptor; the context is put on failure.
static int fscontext_create_fd(fs_context *fc, unsigned int o_flags)
{
    // On success the reference moves to the new file, so callers must not touch or put fc
    // afterwards, whichever way this call ends.
    int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | o_flags);
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

// Needs fc->fs_type set, so it runs after the context is made. The zeroed log has head equal to
// tail and reads as empty. On failure the caller still owns the context and puts it.
int fscontext_alloc_log(fs_context *fc)
{
    fc->log.log = (fc_log *)kzalloc(sizeof(*fc->log.log), GFP_KERNEL);
    if (!fc->log.log)
        return -ENOMEM;
    refcount_set(&fc->log.log->usage, 1);
    fc->log.log->owner = fc->fs_type->owner;
    return 0;
}

SYSCALL_DEFINE2(fsopen, const char __user *, _fs_name, unsigned int, flags)
{
    if (!may_mount())
        return -EPERM;
    if (flags & ~FSOPEN_CLOEXEC)
        return -EINVAL;
    char *fs_name = copy_user_string(_fs_name, FSOPEN_NAME_MAX);
    if (IS_ERR(fs_name))
        return PTR_ERR(fs_name);
    file_system_type *fs_type = get_fs_type(fs_name);
    kfree(fs_name);
    if (!fs_type)
        return -ENODEV;
    // The reference from get_fs_type is needed only until the context has been made, so it is
    // dropped before the result is examined.
    fs_context *fc = fs_context_for_mount(fs_type, 0);
    put_filesystem(fs_type);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    // The phase and the log are set up before the descriptor exists, because another thread of the
    // process can use the descriptor as soon as it is installed.
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    int ret = fscontext_alloc_log(fc);
    if (ret < 0) {
        put_fs_context(fc);
        return ret;
    }
    return fscontext_create_fd(fc, flags & FSOPEN_CLOEXEC ? O_CLOEXEC : 0);
}

SYSCALL_DEFINE3(fspick, int, dfd, const char __user *, path_name, unsigned int, flags)
{
    if (!may_mount())
        return -EPERM;
    if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
        return -EINVAL;
    // Links and automounts are followed by default, and each flag switches one of them off.
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & FSPICK_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    path target;
    int ret = user_path_at(dfd, path_name, lookup_flags, &target);
    if (ret < 0)
        return ret;
    // Only the root of a mount is accepted; a path to some directory inside the mounted tree
    // answers -EINVAL.
    if (target.mnt->mnt_root != target.dentry) {
        path_put(&target);
        return -EINVAL;
    }
    fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
    if (IS_ERR(fc)) {
        path_put(&target);
        return PTR_ERR(fc);
    }
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    ret = fscontext_alloc_log(fc);
    // The path served only to find the super block, so it is put before the log result is checked
    // and both outcomes share the one put.
    path_put(&target);
    if (ret < 0) {
        put_fs_context(fc);
        return ret;
    }
    return fscontext_create_fd(fc, flags & FSPICK_CLOEXEC ? O_CLOEXEC : 0);
}

// Creates the super block of a context: fsconfig's create command.
static int vfs_cmd_create(fs_context *fc) __requires(&fc->uapi_mutex)
    __no_thread_safety_analysis // vfs_get_tree returns the super block write-locked
{
    // A context creates at most once: the phase goes from CREATE_PARAMS through CREATING to
    // AWAITING_MOUNT or FAILED, and a second create finds another phase and gets -EBUSY. A refusal
    // by mount_capable comes before the phase moves, so parameters can still be set after it.
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
        return -EBUSY;
    if (!mount_capable(fc))
        return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    int ret = vfs_get_tree(fc);
    // FIXME: the security modules' kern_mount check comes with the security framework
    if (ret) {
        fc->phase = FS_CONTEXT_FAILED;
        return ret;
    }
    // fsmount takes s_umount itself
    up_write(&fc->root->d_sb->s_umount);
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
}

static int vfs_cmd_reconfigure(fs_context *fc) __requires(&fc->uapi_mutex)
{
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
        return -EBUSY;
    fc->phase = FS_CONTEXT_RECONFIGURING;
    super_block *sb = fc->root->d_sb;
    // The capability is checked in the user namespace that owns the super block, not in the
    // caller's own. A refusal here marks the context failed, unlike the one in vfs_cmd_create.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        fc->phase = FS_CONTEXT_FAILED;
        return -EPERM;
    }
    down_write(&sb->s_umount);
    // reconfigure_super runs with s_umount held for writing, nested inside the uapi_mutex the
    // caller holds.
    int ret = reconfigure_super(fc);
    up_write(&sb->s_umount);
    if (ret) {
        fc->phase = FS_CONTEXT_FAILED;
        return ret;
    }
    // Prepares the context for another round of parameters; finish_clean_context completes that
    // when the next command arrives.
    vfs_clean_context(fc);
    return 0;
}

static int vfs_fsconfig_locked(fs_context *fc, int cmd, fs_parameter *param) __requires(&fc->uapi_mutex)
{
    // Has to come before the phase checks, since a context cleaned by an earlier reconfigure must
    // be made ready before it can take a command.
    int ret = finish_clean_context(fc);
    if (ret)
        return ret;
    switch (cmd) {
    case FSCONFIG_CMD_CREATE:
        return vfs_cmd_create(fc);
    case FSCONFIG_CMD_RECONFIGURE:
        return vfs_cmd_reconfigure(fc);
    default:
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        return vfs_parse_fs_param(fc, param);
    }
}

// The argument rules of each command: 0 or -EINVAL (-EOPNOTSUPP for an
// unknown command).
static int fsconfig_check_args(int fd, unsigned int cmd, const char __user *_key, const void __user *_value, int aux)
{
    if (fd < 0)
        return -EINVAL;
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        if (!_key || _value || aux)
            return -EINVAL;
        break;
    case FSCONFIG_SET_STRING:
        if (!_key || !_value || aux)
            return -EINVAL;
        break;
    case FSCONFIG_SET_BINARY:
        // For a binary value aux is the length, from 1 to 1048576 inclusive, so the conversion to
        // size_t in copy_user_block never sees a negative number.
        if (!_key || !_value || aux <= 0 || aux > FSCONFIG_BINARY_MAX)
            return -EINVAL;
        break;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        // Here aux is the directory descriptor the path starts from. AT_FDCWD is itself negative,
        // so it needs its own test beside the range check.
        if (!_key || !_value || (aux != AT_FDCWD && aux < 0))
            return -EINVAL;
        break;
    case FSCONFIG_SET_FD:
        if (!_key || _value || aux < 0)
            return -EINVAL;
        break;
    case FSCONFIG_CMD_CREATE:
    case FSCONFIG_CMD_RECONFIGURE:
        if (_key || _value || aux)
            return -EINVAL;
        break;
    default:
        return -EOPNOTSUPP;
    }
    return 0;
}

SYSCALL_DEFINE5(fsconfig, int, fd, unsigned int, cmd, const char __user *, _key, const void __user *, _value,
                int, aux)
{
    // Arguments are judged before the descriptor is looked up, so an unknown command answers
    // -EOPNOTSUPP even on a closed descriptor.
    int ret = fsconfig_check_args(fd, cmd, _key, _value, aux);
    if (ret)
        return ret;
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    ret = -EINVAL;
    fs_context *fc;
    fs_parameter param = {};
    if (fd_file(f)->f_op != &fscontext_fops)
        goto out_f;
    fc = (fs_context *)fd_file(f)->private_data;
    // Legacy contexts take flags and strings only. The other value kinds are refused before
    // anything is copied.
    if (fc_is_legacy(fc)) {
        switch (cmd) {
        case FSCONFIG_SET_BINARY:
        case FSCONFIG_SET_PATH:
        case FSCONFIG_SET_PATH_EMPTY:
        case FSCONFIG_SET_FD:
            ret = -EOPNOTSUPP;
            goto out_f;
        }
    }
    if (_key) {
        param.key = copy_user_string(_key, FSCONFIG_STRING_MAX);
        if (IS_ERR(param.key)) {
            ret = PTR_ERR(param.key);
            param.key = nullptr;
            goto out_f;
        }
    }
    // The value is fetched from user memory before the mutex is taken, so a slow or faulting copy
    // does not hold up other users of the context. The error paths replace the error pointer with
    // null and skip to the key's release.
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        param.type = fs_value_is_flag;
        break;
    case FSCONFIG_SET_STRING:
        param.type = fs_value_is_string;
        param.string = copy_user_string((const char __user *)_value, FSCONFIG_STRING_MAX);
        if (IS_ERR(param.string)) {
            ret = PTR_ERR(param.string);
            param.string = nullptr;
            goto out_key;
        }
        param.size = strlen(param.string);
        break;
    case FSCONFIG_SET_BINARY:
        param.type = fs_value_is_blob;
        param.size = aux;
        param.blob = copy_user_block(_value, aux);
        if (IS_ERR(param.blob)) {
            ret = PTR_ERR(param.blob);
            param.blob = nullptr;
            goto out_key;
        }
        break;
    case FSCONFIG_SET_PATH_EMPTY:
    case FSCONFIG_SET_PATH:
        param.type = fs_value_is_filename;
        param.name = getname_flags((const char __user *)_value,
                                   cmd == FSCONFIG_SET_PATH_EMPTY ? LOOKUP_EMPTY : 0, nullptr);
        if (IS_ERR(param.name)) {
            ret = PTR_ERR(param.name);
            param.name = nullptr;
            goto out_key;
        }
        param.dirfd = aux;
        param.size = strlen(param.name->name);
        break;
    case FSCONFIG_SET_FD:
        param.type = fs_value_is_file;
        ret = -EBADF;
        param.file = fget(aux);
        if (!param.file)
            goto out_key;
        param.dirfd = aux;
        break;
    default:
        break;
    }

    // An interrupted wait skips the command but still falls through to the release below, since
    // the value has already been allocated or referenced.
    ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret == 0) {
        ret = vfs_fsconfig_locked(fc, cmd, &param);
        mutex_unlock(&fc->uapi_mutex);
    }

    // whatever a parser did not take
    switch (cmd) {
    // A field that is null by now was taken over during parsing. kfree and kvfree accept null,
    // while the name and file cases test for it first.
    case FSCONFIG_SET_STRING:
        kfree(param.string);
        break;
    case FSCONFIG_SET_BINARY:
        kvfree(param.blob);
        break;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        if (param.name)
            putname(param.name);
        break;
    case FSCONFIG_SET_FD:
        if (param.file)
            fput(param.file);
        break;
    default:
        break;
    }
out_key:
    kfree(param.key);
out_f:
    fdput(f);
    return ret;
}
