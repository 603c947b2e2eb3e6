// Per-task root, working directory and file-creation mask, and copies
// between stacked inodes.
//
// Locking: task lock, then the record's spin lock; chroot_fs_refs takes the
// task list for reading before both. References on a new path are taken
// before the lock and the old path's are dropped after it, so no reference
// is ever dropped with the spin lock held.
#include <ovrel/fs_struct.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>

fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = SEQCNT_ZERO(init_fs.seq),
    .umask = 0022,
    .in_exec = 0,
    .root = {nullptr, nullptr},
    .pwd = {nullptr, nullptr},
};

static kmem_cache *fs_cachep;

void __init fs_struct_cache_init(void)
{
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                  nullptr);
}

static void set_fs_path(fs_struct *fs, path fs_struct::*which, const struct path *p)
    __no_thread_safety_analysis // the member pointer names root or pwd, both under fs->lock
{
    path_get(p);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = fs->*which;
    fs->*which = *p;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void set_fs_root(fs_struct *fs, const struct path *p) { set_fs_path(fs, &fs_struct::root, p); }
void set_fs_pwd(fs_struct *fs, const struct path *p) { set_fs_path(fs, &fs_struct::pwd, p); }

void get_fs_root(fs_struct *fs, struct path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

static int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
    if (!path_equal(p, old))
        return 0;
    *p = *new_path;
    return 1;
}

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    task_struct *g, *p;
    int count = 0;

    read_lock(&task_list_lock);
    for_each_process_thread(g, p) {
        task_lock(p);
        fs_struct *fs = p->fs;
        if (fs) {
            int hits = 0;
            spin_lock(&fs->lock);
            write_seqcount_begin(&fs->seq);
            hits += replace_path(&fs->root, old_root, new_root);
            hits += replace_path(&fs->pwd, old_root, new_root);
            write_seqcount_end(&fs->seq);
            // the new path's references: taken under the lock, which is
            // allowed (only drops must wait for the unlock)
            for (int i = 0; i < hits; i++)
                path_get(new_root);
            count += hits;
            spin_unlock(&fs->lock);
        }
        task_unlock(p);
    }
    read_unlock(&task_list_lock);
    while (count--)
        path_put(old_root);
}

void free_fs_struct(fs_struct *fs)
    __no_thread_safety_analysis // the last user: no one else can reach the record
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct *tsk)
{
    fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    task_lock(tsk);
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    if (kill)
        free_fs_struct(fs);
}

fs_struct *copy_fs_struct(fs_struct *old)
{
    fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    seqcount_spinlock_init(&fs->seq, &fs->lock);
    fs->umask = old->umask;

    spin_lock(&old->lock);
    struct path root = old->root, pwd = old->pwd;
    if (root.dentry)
        path_get(&root);
    if (pwd.dentry)
        path_get(&pwd);
    spin_unlock(&old->lock);
    spin_lock(&fs->lock);
    fs->root = root;
    fs->pwd = pwd;
    spin_unlock(&fs->lock);
    return fs;
}

int copy_fs(unsigned long long clone_flags, task_struct *tsk)
{
    fs_struct *fs = current->fs;
    if (!fs) {
        // a task made before the first record exists starts without one
        tsk->fs = nullptr;
        return 0;
    }
    if (clone_flags & CLONE_SHARE_FS) {
        spin_lock(&fs->lock);
        // FIXME: refuse (-EAGAIN) while a sharing task executes a new program
        // (in_exec), once program execution sets it.
        fs->users++;
        spin_unlock(&fs->lock);
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

int unshare_fs_struct(void)
{
    fs_struct *fs = current->fs;
    fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    task_lock(current);
    spin_lock(&fs->lock);
    int kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (kill)
        free_fs_struct(fs);
    return 0;
}

int current_umask(void) { return current->fs ? current->fs->umask : 0022; }

// ---- copies between stacked inodes ----

void fsstack_copy_inode_size(inode *dst, inode *src)
{
    loff_t size = i_size_read(src);
    blkcnt_t blocks = src->i_blocks;
    i_size_write(dst, size);
    dst->i_blocks = blocks;
}

void fsstack_copy_attr_all(inode *dst, const inode *src)
{
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    set_nlink(dst, src->i_nlink);
}
