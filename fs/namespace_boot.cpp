// Start-up of the VFS caches and of the mount machinery: the mount cache,
// the two hashes, the initial root file system and the initial mount
// namespace; the boot options that size them.
#include <ovrel/sysfs.h>
#include <ovrel/proc_ns.h>
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/file.h>
#include <ovrel/cdev.h>
#include <ovrel/path.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/filename.h>

extern kmem_cache *mnt_cache;
extern hlist_head *mount_hashtable;
extern hlist_head *mountpoint_hashtable;
extern unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
void mnt_core_init(void);

static unsigned long mhash_entries;
static unsigned long mphash_entries;
// The mount data of the initial root file system.
static char *initramfs_options;

static int __init set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &mhash_entries) == 0;
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &mphash_entries) == 0;
}
__setup("mphash_entries=", set_mphash_entries);

static int __init initramfs_options_setup(char *str)
{
    initramfs_options = str;
    return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

static void __init init_mount_tree(void)
{
    vfsmount *mnt;
    mount *m;
    mnt_namespace *ns;
    path root;

    file_system_type *type = get_fs_type("rootfs");
    mnt = vfs_kern_mount(type, 0, "rootfs", initramfs_options);
    if (type)
        put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");

    ns = alloc_mnt_ns(&init_user_ns, false);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    m = real_mount(mnt);
    ns->root = m;
    ns->mounts = 1;
    list_add(&m->mnt_list, &ns->list);
    init_task.nsproxy->mnt_ns = ns;
    get_mnt_ns(ns);

    root.mnt = mnt;
    root.dentry = mnt->mnt_root;
    // the initial root cannot be unmounted from its namespace
    mnt->mnt_flags |= MNT_LOCKED;
    m->mnt_ns = ns;

    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}

void __init mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE, nullptr);

    mount_hashtable = (hlist_head *)alloc_large_system_hash(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift,
        &m_hash_mask, 0, 0);
    mountpoint_hashtable = (hlist_head *)alloc_large_system_hash(
        "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
        &mp_hash_mask, 0, 0);
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    mnt_core_init();

    kernfs_init();
    if (sysfs_init())
        printk(KERN_WARNING "%s: sysfs_init error\n", __func__);
    // FIXME: the "fs" object at the top of sysfs comes with the kobject
    // layer; the shared-memory file system with tmpfs.
    init_rootfs();
    init_mount_tree();
    nsfs_init();
}

void __init vfs_caches_init_early(void)
{
    dcache_init_early();
    inode_init_early();
}

void __init vfs_caches_init(void)
{
    dcache_init();
    inode_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    // FIXME: the block-device inode cache comes with the block layer.
    chrdev_init();
}
