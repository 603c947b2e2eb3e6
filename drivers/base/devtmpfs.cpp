// devtmpfs: a memory file system the kernel fills itself with one node per
// device that has a number, so that /dev exists before any device manager.
// One kernel thread, whose root is the instance, makes and removes all
// nodes; requesters hand it a record and wait.
#include "base.h"
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/dcache.h>
#include <ovrel/ramfs.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/init.h>
#include <ovrel/kthread.h>
#include <ovrel/completion.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/kstrtox.h>
#include <ovrel/fs_masks.h>
#include <ovrel/stat.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>

// One node to make (mode != 0) or remove (mode == 0); lives on the
// requester's stack.
struct devtmpfs_request {
    devtmpfs_request *next;
    completion done;
    int err;
    const char *name;
    umode_t mode; // 0: delete
    kuid_t uid;
    kgid_t gid;
    device *dev;
};

static task_struct *devtmpfs_thread;
static vfsmount *devtmpfs_mnt;
// "devtmpfs.mount=": mount the instance on /dev at boot.
static int boot_mount_enabled;

static DEFINE_SPINLOCK(request_lock);
static devtmpfs_request *pending_requests;

// Marks the entries the thread made: only those are ever removed.
static int devtmpfs_kernel_created;
static void *const kernel_created_marker = &devtmpfs_kernel_created;

static int __init mount_param(char *str)
{
    unsigned long val;
    if (kstrtoul(str, 0, &val) == 0)
        boot_mount_enabled = val != 0;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

// The internal instance is a memory file system of its own.
// FIXME: the instance is a ramfs until the shared-memory file system
// exists; its mount options ("mode=") are the ones ramfs knows.
static file_system_type internal_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = ramfs_init_fs_context,
    .kill_sb = kill_litter_super,
};

// Every mount of "devtmpfs" by user space shows the one instance.
static dentry *public_dev_mount(file_system_type *fs_type, int flags, const char *dev_name, void *data)
    __no_thread_safety_analysis /* returns with s_umount held, as the mount protocol asks */
{
    super_block *s = devtmpfs_mnt->mnt_sb;
    atomic_inc(&s->s_active);
    down_write(&s->s_umount);
    // FIXME: options given by user space reconfigure the shared instance
    // once single-instance reconfiguration exists; they are ignored now.
    return dget(s->s_root);
}

static file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = public_dev_mount,
};

static bool is_blockdev(device *dev)
{
    // FIXME: the block layer's class marks block devices.
    (void)dev;
    return false;
}

static int devtmpfs_submit_req(devtmpfs_request *req, const char *tmp)
{
    init_completion(&req->done);

    spin_lock(&request_lock);
    req->next = pending_requests;
    pending_requests = req;
    spin_unlock(&request_lock);

    wake_up_process(devtmpfs_thread);
    wait_for_completion(&req->done);

    kfree(tmp);
    return req->err;
}

int devtmpfs_create_node(device *dev)
{
    const char *tmp = nullptr;
    devtmpfs_request req;

    if (!devtmpfs_thread)
        return 0;

    req.mode = 0;
    req.uid = GLOBAL_ROOT_UID;
    req.gid = GLOBAL_ROOT_GID;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name)
        return -ENOMEM;

    if (req.mode == 0)
        req.mode = 0600;
    if (is_blockdev(dev))
        req.mode |= S_IFBLK;
    else
        req.mode |= S_IFCHR;

    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(device *dev)
{
    const char *tmp = nullptr;
    devtmpfs_request req;

    if (!devtmpfs_thread)
        return 0;

    req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name)
        return -ENOMEM;

    req.mode = 0;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

// The inode at a path relative to the thread's root (a reference held in
// *path), or an error.
static int devtmpfs_lookup(const char *name, struct path *path)
{
    return kern_path(name, 0, path);
}

static int devtmpfs_mark(const char *name)
{
    struct path path;
    int err = devtmpfs_lookup(name, &path);
    if (err)
        return err;
    d_inode(path.dentry)->i_private = kernel_created_marker;
    path_put(&path);
    return 0;
}

static int dev_mkdir(const char *name, umode_t mode)
{
    int err = init_mkdir(name, mode);
    if (!err)
        // mark as kernel-created inode
        err = devtmpfs_mark(name);
    return err;
}

static int create_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    int err = 0;
    if (!path)
        return -ENOMEM;

    char *s = path;
    for (;;) {
        s = strchr(s, '/');
        if (!s)
            break;
        s[0] = '\0';
        err = dev_mkdir(path, 0755);
        if (err && err != -EEXIST)
            break;
        s[0] = '/';
        s++;
    }
    kfree(path);
    return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, device *dev)
{
    int err = init_mknod(nodename, mode, new_encode_dev(dev->devt));
    if (err == -ENOENT) {
        (void)create_path(nodename); // the retry tells whether it helped
        err = init_mknod(nodename, mode, new_encode_dev(dev->devt));
    }
    if (err)
        return err;

    // the node gets the owner and mode the device asks for
    err = init_chmod(nodename, mode & S_IALLUGO);
    if (!err)
        err = init_chown(nodename, from_kuid(&init_user_ns, uid), from_kgid(&init_user_ns, gid), 0);
    if (!err)
        err = devtmpfs_mark(nodename);
    return err;
}

static int dev_rmdir(const char *name)
{
    struct path path;
    int err = devtmpfs_lookup(name, &path);
    if (err)
        return err;
    bool ours = d_inode(path.dentry)->i_private == kernel_created_marker;
    path_put(&path);
    if (!ours)
        return -EPERM;
    return init_rmdir(name);
}

static int delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    int err = 0;
    if (!path)
        return -ENOMEM;

    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        base[0] = '\0';
        err = dev_rmdir(path);
        if (err)
            break;
    }
    kfree(path);
    return err;
}

static int handle_remove(const char *nodename, device *dev)
{
    struct path path;
    int deleted = 0;
    int err = devtmpfs_lookup(nodename, &path);
    if (err)
        return err;

    inode *inode = d_inode(path.dentry);
    umode_t type = is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    umode_t mode = inode->i_mode;
    bool ours = inode->i_private == kernel_created_marker && (mode & S_IFMT) == type &&
                inode->i_rdev == dev->devt;
    path_put(&path);

    if (ours) {
        // hard links user space made to the node keep no access
        (void)init_chown(nodename, 0, 0, 0); // the unlink decides
        (void)init_chmod(nodename, mode & ~0777);
        err = init_unlink(nodename);
        if (!err || err == -ENOENT)
            deleted = 1;
    }

    if (deleted && strchr(nodename, '/'))
        (void)delete_path(nodename); // parents in use stay
    return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

static void devtmpfs_work_loop(void) __no_thread_safety_analysis /* drops the lock around each batch */
{
    for (;;) {
        spin_lock(&request_lock);
        while (pending_requests) {
            devtmpfs_request *req = pending_requests;
            pending_requests = nullptr;
            spin_unlock(&request_lock);
            while (req) {
                devtmpfs_request *next = req->next;
                req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
                complete(&req->done);
                req = next;
            }
            spin_lock(&request_lock);
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&request_lock);
        schedule();
    }
}

// The thread's root and working directory are the instance's root, in a
// file-system record of its own.
static int devtmpfs_setup(void)
{
    int err = unshare_fs_struct();
    if (err)
        return err;
    struct path root = {.mnt = devtmpfs_mnt, .dentry = devtmpfs_mnt->mnt_root};
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

static DECLARE_COMPLETION(setup_done);

static int devtmpfsd(void *p)
{
    int err = devtmpfs_setup();
    *(int *)p = err;
    complete(&setup_done);
    if (err)
        return err;
    devtmpfs_work_loop();
    return 0;
}

int devtmpfs_mount(void)
{
    if (!boot_mount_enabled)
        return 0;
    if (!devtmpfs_thread)
        return -ENOENT;

    int err = init_mount("devtmpfs", "dev", "devtmpfs", MS_SILENT, nullptr);
    if (err)
        pr_info("devtmpfs: error mounting %i\n", err);
    else
        pr_info("devtmpfs: mounted\n");
    return err;
}

int __init devtmpfs_init(void)
{
    char opts[] = "mode=0755";
    int err;

    devtmpfs_mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
    if (IS_ERR(devtmpfs_mnt)) {
        pr_err("devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(devtmpfs_mnt));
        err = (int)PTR_ERR(devtmpfs_mnt);
        devtmpfs_mnt = nullptr;
        return err;
    }
    err = register_filesystem(&dev_fs_type);
    if (err) {
        pr_err("devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }

    devtmpfs_thread = kthread_run(devtmpfsd, &err, "kdevtmpfs");
    if (!IS_ERR(devtmpfs_thread)) {
        wait_for_completion(&setup_done);
    } else {
        err = (int)PTR_ERR(devtmpfs_thread);
        devtmpfs_thread = nullptr;
    }

    if (err) {
        pr_err("devtmpfs: unable to create devtmpfs %i\n", err);
        (void)unregister_filesystem(&dev_fs_type);
        devtmpfs_thread = nullptr;
        return err;
    }

    pr_info("devtmpfs: initialized\n");
    return 0;
}
