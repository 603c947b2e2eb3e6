// Open files without a name in any directory (file-system contexts, and
// later event, signal and timer descriptors): an internal pseudo file system
// mounted once at boot, with one inode that all ordinary anonymous files
// share, and fresh inodes for callers that need one of their own.
#include <ovrel/fs.h>
#include <ovrel/anon_inodes.h>
#include <ovrel/libfs.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/init.h>
#include <ovrel/module.h>
#include <ovrel/mount.h>
#include <ovrel/panic.h>
#include <uapi/ovrel/fcntl.h>

#define ANON_INODE_FS_MAGIC 0x09041934

// Set at boot, never released.
static vfsmount *anon_inode_mnt;
static inode *anon_inode_inode;

// "anon_inode:[eventfd]" and the like, for path texts.
static char *anon_inodefs_dname(dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_params *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

static file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// A fresh inode labelled for the caller.
static inode *anon_inode_make_secure_inode(const char *name, const inode *context_inode)
{
    inode *inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(inode))
        return inode;
    // a real object for the security modules
    inode->i_flags &= ~S_PRIVATE;
    // FIXME: the security modules' anonymous-inode label comes with the
    // security framework
    return inode;
}

static file *__anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags,
                                  const inode *context_inode, bool secure)
{
    if (fops->owner && !try_module_get(fops->owner))
        return (file *)ERR_PTR(-ENOENT);
    inode *inode;
    file *file;
    if (secure) {
        inode = anon_inode_make_secure_inode(name, context_inode);
        if (IS_ERR(inode)) {
            file = (struct file *)inode;
            goto err;
        }
    } else {
        inode = anon_inode_inode;
        if (IS_ERR_OR_NULL(inode)) {
            file = (struct file *)ERR_PTR(-ENODEV);
            goto err;
        }
        ihold(inode);
    }
    // only the access mode and O_NONBLOCK stay on the file
    file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
    if (IS_ERR(file)) {
        iput(inode);
        goto err;
    }
    file->f_mapping = inode->i_mapping;
    file->private_data = priv;
    return file;
err:
    module_put(fops->owner);
    return file;
}

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags)
{
    return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

file *anon_inode_getfile_secure(const char *name, const file_operations *fops, void *priv, int flags,
                                const inode *context_inode)
{
    return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

static int __anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags,
                              const inode *context_inode, bool secure)
{
    // O_CLOEXEC applies to the descriptor
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    file *file = __anon_inode_getfile(name, fops, priv, flags, context_inode, secure);
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return PTR_ERR(file);
    }
    fd_install(fd, file);
    return fd;
}

int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags)
{
    return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_getfd_secure(const char *name, const file_operations *fops, void *priv, int flags,
                            const inode *context_inode)
{
    return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

static int __init anon_inode_init(void)
{
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}
fs_initcall(anon_inode_init);
