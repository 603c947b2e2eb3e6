// Super blocks: allocation, the find-or-create step every mount goes through
// (sget_fc, sget), the get_tree helpers, the reference drops and shutdown,
// anonymous device numbers and the per-super-block cache shrinker.
//
// Locking: s_umount before sb_lock. sb_lock protects super_blocks, every
// type's fs_supers and every s_count, and is never held across a sleep.
// s_active changes atomically; its last drop needs s_umount for writing.
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/idr.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>
#include "super_internal.h"
#include <ovrel/init.h>
#include <ovrel/sysctl.h>

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
static DEFINE_IDA(unnamed_dev_ida);

// The table a super block has until its file system installs its own.
static const super_operations default_op = {};

static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {
    "sb_writers",
    "sb_pagefaults",
    "sb_internal",
};

bool super_active_inc_not_zero(atomic_t *v)
{
    int c = atomic_read(v);
    do {
        if (!c)
            return false;
    } while (!atomic_try_cmpxchg(v, &c, c + 1));
    return true;
}

// Drops one unless it is the last: false then, and nothing changed.
static bool atomic_dec_unless_one(atomic_t *v)
{
    int c = atomic_read(v);
    do {
        if (c == 1)
            return false;
    } while (!atomic_try_cmpxchg(v, &c, c - 1));
    return true;
}

// --- the shrinker ---------------------------------------------------------------------

// How hard the dentry and inode caches are reclaimed, in percent of the
// plain count (vm.vfs_cache_pressure).
int sysctl_vfs_cache_pressure = 100;

// ---- sysctl: vm.vfs_cache_pressure ----
static ctl_table vm_vfs_cache_sysctls[] = {
    {.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

static int __init init_vfs_cache_sysctls(void)
{
    register_sysctl_init("vm", vm_vfs_cache_sysctls);
    return 0;
}
fs_initcall(init_vfs_cache_sysctls);
// ---- end sysctl ----

static unsigned long super_cache_pressure(unsigned long total)
{
    const unsigned long pressure = (unsigned long)READ_ONCE(sysctl_vfs_cache_pressure);
    return pressure * (total / 100) + (pressure * (total % 100)) / 100;
}

static unsigned long super_cache_count(shrinker *shrink, shrink_control *sc)
{
    super_block *sb = container_of(shrink, super_block, s_shrink);
    // born is published after a write barrier; no lock on this path
    if (!(READ_ONCE(sb->s_flags) & SB_BORN))
        return 0;
    smp_rmb();
    long total = 0;
    if (sb->s_op->nr_cached_objects)
        total = sb->s_op->nr_cached_objects(sb, sc);
    total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    if (!total)
        return SHRINK_EMPTY;
    return super_cache_pressure(total);
}

static unsigned long super_cache_scan(shrinker *shrink, shrink_control *sc)
{
    super_block *sb = container_of(shrink, super_block, s_shrink);
    // no file-system recursion from an allocation made inside a file system
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    if (!trylock_super(sb))
        return SHRINK_STOP;
    long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc);
    long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    long total = dentries + inodes + fs_objects + 1;
    if (!total)
        total = 1;
    unsigned long n = sc->nr_to_scan;
    auto share = [&](long part) -> unsigned long {
        return n / total * part + (n % total) * part / total;
    };
    unsigned long want_d = share(dentries), want_i = share(inodes), want_fs = share(fs_objects);
    unsigned long freed = prune_dcache_sb(sb, want_d + 1);
    sc->nr_to_scan = want_i + 1;
    freed += prune_icache_sb(sb, sc);
    if (want_fs) {
        sc->nr_to_scan = want_fs + 1;
        freed += sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return freed;
}

// --- allocation and freeing -----------------------------------------------------------------

// Frees a super block that was never published, dropping the creator's lock.
static void destroy_unused_super(super_block *s) __no_thread_safety_analysis // the creator's s_umount
{
    if (!s)
        return;
    up_write(&s->s_umount);
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    // FIXME: security blobs come with the security framework
    if (s->s_user_ns)
        put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    free_prealloced_shrinker(&s->s_shrink);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

// A new super block, write-locked by the caller, with both counts at 1.
static super_block *alloc_super(file_system_type *type, int flags, user_namespace *user_ns)
    __no_thread_safety_analysis // returns with s_umount held for writing
{
    super_block *s = (super_block *)kzalloc(sizeof(*s), GFP_USER);
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    INIT_LIST_HEAD(&s->s_mounts);
    s->s_user_ns = get_user_ns(user_ns);
    init_rwsem(&s->s_umount);
    down_write(&s->s_umount);
    // FIXME: security_sb_alloc comes with the security framework
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr))
            goto fail;
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    // FIXME: backing-device records come with write-back; s_bdi stays null
    s->s_flags = flags;
    if (s->s_user_ns != &init_user_ns)
        s->s_iflags |= SB_I_NODEV;
    INIT_HLIST_NODE(&s->s_instances);
    s->s_roots.first = nullptr;
    mutex_init(&s->s_sync_lock);
    INIT_LIST_HEAD(&s->s_inodes);
    spin_lock_init(&s->s_inode_list_lock);
    INIT_LIST_HEAD(&s->s_inodes_wb);
    spin_lock_init(&s->s_inode_wblist_lock);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    init_rwsem(&s->s_dquot.dqio_sem);
    s->s_maxbytes = 0x7fffffff;
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->s_time_min = -S64_MAX - 1;
    s->s_time_max = S64_MAX;

    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
    if (prealloc_shrinker(&s->s_shrink, "sb-%s", type->name))
        goto fail;
    if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
        goto fail;
    if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink))
        goto fail;
    return s;
fail:
    destroy_unused_super(s);
    return nullptr;
}

static void destroy_super_work(work_struct *work)
{
    super_block *s = container_of(work, super_block, destroy_work);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

static void destroy_super_rcu(rcu_head *head)
{
    super_block *s = container_of(head, super_block, rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    schedule_work(&s->destroy_work);
}

// Drops a passive reference; the last one unlinks and frees it.
static void __put_super(super_block *s) __requires(&sb_lock)
{
    if (--s->s_count)
        return;
    list_del_init(&s->s_list);
    WARN_ON(s->s_dentry_lru.one.nr_items);
    WARN_ON(s->s_inode_lru.one.nr_items);
    WARN_ON(!list_empty(&s->s_mounts));
    // FIXME: security blobs and encryption keyrings come with their subsystems
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    call_rcu(&s->rcu, destroy_super_rcu);
}

void put_super(super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

// --- reference drops and shutdown ---------------------------------------------------------

void deactivate_locked_super(super_block *s)
{
    file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s); // ends in generic_shutdown_super, which unlocks
        list_lru_destroy(&s->s_dentry_lru);
        list_lru_destroy(&s->s_inode_lru);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(super_block *s)
{
    if (!atomic_dec_unless_one(&s->s_active)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

// Turns a passive reference into an active one. Entered with sb_lock held,
// returns with it released: true with s_umount held for writing.
bool grab_super(super_block *s) __no_thread_safety_analysis // drops sb_lock, may return locked
{
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & SB_BORN) && super_active_inc_not_zero(&s->s_active)) {
        put_super(s);
        return true;
    }
    up_write(&s->s_umount);
    put_super(s);
    return false;
}

bool trylock_super(super_block *sb) __no_thread_safety_analysis // returns read-locked on success
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & SB_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    return false;
}

void drop_super(super_block *sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

void drop_super_exclusive(super_block *sb)
{
    up_write(&sb->s_umount);
    put_super(sb);
}

void generic_shutdown_super(super_block *sb) __no_thread_safety_analysis // releases the caller's s_umount
{
    const super_operations *sop = sb->s_op;
    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        super_sync(sb);
        sb->s_flags &= ~SB_ACTIVE;
        // FIXME: control-group write-back, notification marks, security and
        // encryption keyrings come with their subsystems
        evict_inodes(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        spin_lock(&sb->s_inode_list_lock);
        bool busy = !list_empty(&sb->s_inodes);
        spin_unlock(&sb->s_inode_list_lock);
        if (busy) {
            printk(KERN_ERR "VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
            BUG();
        }
    }
    spin_lock(&sb_lock);
    // unhashed: every walker now sees it as dying
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
    // FIXME: a private backing-device record is dropped here once write-back has them
}

void kill_anon_super(super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb)
{
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

void kill_block_super(super_block *sb)
{
    // FIXME: releasing the block device comes with the block layer (no
    // super block has one yet)
    generic_shutdown_super(sb);
}

// --- anonymous device numbers ------------------------------------------------------------

int get_anon_bdev(dev_t *p)
{
    // called under sb_lock by the set callbacks: no sleeping allocation
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0, dev);
    return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(super_block *s, void *data) { return get_anon_bdev(&s->s_dev); }

int set_anon_super_fc(super_block *sb, fs_context *fc) { return set_anon_super(sb, nullptr); }

int test_single_super(super_block *s, fs_context *fc) { return 1; }

int compare_single(super_block *s, void *p) { return 1; }

int test_keyed_super(super_block *sb, fs_context *fc) { return sb->s_fs_info == fc->s_fs_info; }

int test_bdev_super(super_block *s, void *data)
{
    return !(s->s_iflags & SB_I_RETIRED) && s->s_bdev == data;
}

int test_bdev_super_fc(super_block *s, fs_context *fc) { return test_bdev_super(s, fc->sget_key); }

int set_bdev_super(super_block *s, void *data)
{
    // FIXME: the device number and backing device come with the block layer
    s->s_bdev = (block_device *)data;
    return 0;
}

int set_bdev_super_fc(super_block *s, fs_context *fc) { return set_bdev_super(s, fc->sget_key); }

// --- find or create ----------------------------------------------------------------------

// Publishes a new super block: on super_blocks and the type's list.
static void publish_super(super_block *s, file_system_type *type) __requires(&sb_lock)
{
    s->s_type = type;
    strscpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
}

super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *)) __no_thread_safety_analysis // returns locked
{
    super_block *s = nullptr;
    user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
    if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
        errorf(fc, "VFS: Mounting from non-initial user namespace is not allowed");
        return (super_block *)ERR_PTR(-EPERM);
    }
retry:
    spin_lock(&sb_lock);
    if (test) {
        super_block *old;
        hlist_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
            if (!test(old, fc))
                continue;
            if (old->s_user_ns != user_ns) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                return (super_block *)ERR_PTR(-EBUSY);
            }
            if (!grab_super(old))
                goto retry;
            destroy_unused_super(s);
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(fc->fs_type, fc->sb_flags, user_ns);
        if (!s)
            return (super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }
    s->s_fs_info = fc->s_fs_info;
    int err = set(s, fc);
    if (err) {
        s->s_fs_info = nullptr;
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return (super_block *)ERR_PTR(err);
    }
    fc->s_fs_info = nullptr;
    s->s_iflags |= fc->s_iflags;
    publish_super(s, fc->fs_type);
    spin_unlock(&sb_lock);
    get_filesystem(s->s_type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data) __no_thread_safety_analysis // returns locked
{
    user_namespace *user_ns = (flags & SB_SUBMOUNT) ? &init_user_ns : current_user_ns();
    super_block *s = nullptr;
retry:
    spin_lock(&sb_lock);
    if (test) {
        super_block *old;
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            if (old->s_user_ns != user_ns) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                return (super_block *)ERR_PTR(-EBUSY);
            }
            if (!grab_super(old))
                goto retry;
            destroy_unused_super(s);
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags & ~SB_SUBMOUNT, user_ns);
        if (!s)
            return (super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }
    int err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return (super_block *)ERR_PTR(err);
    }
    publish_super(s, type);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

// --- get_tree helpers ------------------------------------------------------------------------

int vfs_get_super(fs_context *fc, vfs_get_super_keying keying, int (*fill_super)(super_block *sb, fs_context *fc))
    __no_thread_safety_analysis // the super block stays write-locked on success
{
    int (*test)(super_block *, fs_context *);
    switch (keying) {
    case vfs_get_single_super:
    case vfs_get_single_reconf_super:
        test = test_single_super;
        break;
    case vfs_get_keyed_super:
        test = test_keyed_super;
        break;
    case vfs_get_independent_super:
        test = nullptr;
        break;
    default:
        BUG();
    }
    super_block *sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return PTR_ERR(sb);
    int err;
    if (!sb->s_root) {
        err = fill_super(sb, fc);
        if (err)
            goto error;
        sb->s_flags |= SB_ACTIVE;
        fc->root = dget(sb->s_root);
    } else {
        fc->root = dget(sb->s_root);
        if (keying == vfs_get_single_reconf_super) {
            err = reconfigure_super(fc);
            if (err < 0) {
                dput(fc->root);
                fc->root = nullptr;
                goto error;
            }
        }
    }
    return 0;
error:
    deactivate_locked_super(sb);
    return err;
}

int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc))
{
    return vfs_get_super(fc, vfs_get_independent_super, fill_super);
}

int get_tree_single(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc))
{
    return vfs_get_super(fc, vfs_get_single_super, fill_super);
}

int get_tree_single_reconf(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc))
{
    return vfs_get_super(fc, vfs_get_single_reconf_super, fill_super);
}

int get_tree_keyed(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc), void *key)
{
    fc->s_fs_info = key;
    return vfs_get_super(fc, vfs_get_keyed_super, fill_super);
}

int get_tree_bdev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc))
{
    if (!fc->source)
        return invalf(fc, "No source specified");
    // FIXME: block devices come with the block layer: no path names one yet
    errorf(fc, "%s: Can't open blockdev", fc->source);
    return -ENOTBLK;
}

int vfs_get_tree(fs_context *fc)
{
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        printk(KERN_ERR "Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        // the super block's locking state is unknown: nothing safe to undo
        BUG();
    }
    super_block *sb = fc->root->d_sb;
    // FIXME: warn about a missing backing device once write-back has them
    smp_wmb();
    sb->s_flags |= SB_BORN;
    // FIXME: security mount options come with the security framework
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         sb->s_maxbytes);
    return 0;
}

// --- legacy mount helpers ---------------------------------------------------------------------

dentry *mount_nodev(file_system_type *fs_type, int flags, void *data, int (*fill_super)(super_block *, void *, int))
    __no_thread_safety_analysis // the super block stays write-locked on success
{
    super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (dentry *)s;
    int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return (dentry *)ERR_PTR(error);
    }
    s->s_flags |= SB_ACTIVE;
    return dget(s->s_root);
}

// Reconfigures an existing single-instance super block from legacy data.
static int reconfigure_single(super_block *s, int flags, void *data)
{
    fs_context *fc = fs_context_for_reconfigure(s->s_root, flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    int ret = parse_monolithic_mount_data(fc, data);
    if (ret >= 0)
        ret = reconfigure_super(fc);
    put_fs_context(fc);
    return ret;
}

dentry *mount_single(file_system_type *fs_type, int flags, void *data, int (*fill_super)(super_block *, void *, int))
    __no_thread_safety_analysis // the super block stays write-locked on success
{
    super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (dentry *)s;
    int error;
    if (!s->s_root) {
        error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
        if (!error)
            s->s_flags |= SB_ACTIVE;
    } else {
        error = reconfigure_single(s, flags, data);
    }
    if (unlikely(error)) {
        deactivate_locked_super(s);
        return (dentry *)ERR_PTR(error);
    }
    return dget(s->s_root);
}

dentry *mount_bdev(file_system_type *fs_type, int flags, const char *dev_name, void *data,
                   int (*fill_super)(super_block *, void *, int))
{
    // FIXME: block devices come with the block layer
    return (dentry *)ERR_PTR(-ENOTBLK);
}

// --- iteration and lookup by device ---------------------------------------------------------

// Walks a list of super blocks with passive references, so that sb_lock can
// be dropped around f; the previous entry's reference goes only once the
// walk has moved past it (the current one's link must stay valid). first and
// next run under sb_lock.
template <typename First, typename Next>
static void walk_supers(First first, Next next, void (*f)(super_block *, void *), void *arg,
                        bool lock_and_check) __no_thread_safety_analysis // drops and retakes sb_lock
{
    super_block *p = nullptr;
    spin_lock(&sb_lock);
    for (super_block *sb = first(); sb; sb = next(sb)) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        if (lock_and_check) {
            down_read(&sb->s_umount);
            if (sb->s_root && (sb->s_flags & SB_BORN))
                f(sb, arg);
            up_read(&sb->s_umount);
        } else {
            f(sb, arg);
        }
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

static super_block *list_first_super() __no_thread_safety_analysis // under sb_lock
{
    return list_empty(&super_blocks) ? nullptr : container_of(super_blocks.next, super_block, s_list);
}

static super_block *list_next_super(super_block *sb) __no_thread_safety_analysis // under sb_lock
{
    return sb->s_list.next == &super_blocks ? nullptr : container_of(sb->s_list.next, super_block, s_list);
}

void iterate_supers(void (*f)(super_block *, void *), void *arg)
{
    walk_supers(list_first_super, list_next_super, f, arg, true);
}

void __iterate_supers(void (*f)(super_block *, void *), void *arg)
{
    walk_supers(list_first_super, list_next_super, f, arg, false);
}

static super_block *type_super(hlist_node *n) { return n ? container_of(n, super_block, s_instances) : nullptr; }

void iterate_supers_type(file_system_type *type, void (*f)(super_block *, void *), void *arg)
{
    walk_supers([type]() { return type_super(type->fs_supers.first); },
                [](super_block *sb) { return type_super(sb->s_instances.next); }, f, arg, true);
}

// The live super block matching dev (or bdev), locked as asked, or null.
template <typename Match>
static super_block *find_locked_super(Match match, bool excl) __no_thread_safety_analysis // returns locked
{
rescan:
    spin_lock(&sb_lock);
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances) || !match(sb))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        if (excl)
            down_write(&sb->s_umount);
        else
            down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & SB_BORN))
            return sb;
        if (excl)
            up_write(&sb->s_umount);
        else
            up_read(&sb->s_umount);
        put_super(sb);
        goto rescan;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

super_block *get_super(block_device *bdev)
{
    if (!bdev)
        return nullptr;
    return find_locked_super([bdev](super_block *sb) { return sb->s_bdev == bdev; }, false);
}

super_block *user_get_super(dev_t dev, bool excl)
{
    return find_locked_super([dev](super_block *sb) { return sb->s_dev == dev; }, excl);
}

super_block *get_active_super(block_device *bdev) __no_thread_safety_analysis // grab_super drops sb_lock
{
    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_lock);
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != bdev)
            continue;
        if (!grab_super(sb))
            goto restart;
        up_write(&sb->s_umount);
        return sb;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

bool mount_capable(fs_context *fc)
{
    if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
        return capable(CAP_SYS_ADMIN);
    return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}
