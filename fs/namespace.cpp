// Mount objects: allocation and freeing, the per-CPU reference and writer
// counts, the mount and mount-point hashes, the final put, write access to
// a mount and making mounts from file-system contexts.
#include <ovrel/fs_pin.h>
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/file.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/idr.h>
#include <ovrel/rculist.h>
#include <ovrel/workqueue.h>
#include <asm/cache.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>
#include <ovrel/timekeeping.h>
#include <ovrel/string.h>
#include <ovrel/init.h>
#include <ovrel/task_work.h>

// Keeps mounts alive and finds them by parent mount and mount-point dentry. Reference and writer
// counts are split per CPU, so a total has to be summed. Lookups walk the mount hash under RCU and
// retry when the mount_lock sequence has moved. vfs_kern_mount fills a context, fc_mount gets its
// tree and vfs_create_mount wraps the root in a mount. The last put marks the mount doomed under
// mount_lock; cleanup_mnt then lets go of the root and superblock, often later from task work or a
// work item, and the memory goes after a grace period.
DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
u64 mount_event;

unsigned int read_mount_seq(void) { return read_seqbegin(&mount_lock); }
bool mount_seq_retry(unsigned int seq) { return read_seqretry(&mount_lock, seq); }
// Holds the lock without moving the sequence: other lock holders are shut out, but lockless
// readers need not retry.
void read_seqlock_mount(void) { read_seqlock_excl(&mount_lock); }
void read_sequnlock_mount(void) { read_sequnlock_excl(&mount_lock); }

static DEFINE_IDA(mnt_id_ida);
static DEFINE_IDA(mnt_group_ida);

kmem_cache *mnt_cache;
hlist_head *mount_hashtable;
hlist_head *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

// Mounts unhashed under namespace_sem whose namespace reference is dropped
// by namespace_unlock, and the dentries of mount points freed meanwhile.
hlist_head unmounted = HLIST_HEAD_INIT;
LIST_HEAD(ex_mountpoints);

// Dividing by the cache line size drops low address bits that barely vary between objects, and the
// shift folds high bits in. With a shift of 8 and a mask of 0xff, a sum of 0x1234 becomes 0x1246
// and picks chain 0x46. The table needs at least m_hash_mask + 1 chains.
static hlist_head *m_hash(vfsmount *mnt, dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / L1_CACHE_BYTES);
    tmp += ((unsigned long)dentry / L1_CACHE_BYTES);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

// Keyed by the dentry alone: one mountpoint object serves a dentry, whichever mounts it is reached
// through.
static hlist_head *mp_hash(dentry *dentry)
{
    unsigned long tmp = ((unsigned long)dentry / L1_CACHE_BYTES);
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

hlist_head *mount_hash_chain(vfsmount *mnt, dentry *dentry) { return m_hash(mnt, dentry); }

// ---- ids ----

static int mnt_alloc_id(mount *mnt)
{
    int res = ida_alloc(&mnt_id_ida, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_id = res;
    return 0;
}

static void mnt_free_id(mount *mnt) { ida_free(&mnt_id_ida, mnt->mnt_id); }

int mnt_alloc_group_id(mount *mnt)
{
    // Ids start at 1, so the 0 that mnt_release_group_id stores can never be a live group.
    int res = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_group_id = res;
    return 0;
}

void mnt_release_group_id(mount *mnt)
{
    ida_free(&mnt_group_ida, mnt->mnt_group_id);
    mnt->mnt_group_id = 0;
}

// ---- counts ----

int mnt_get_count(mount *mnt)
{
    // One CPU's part may be negative: a reference taken on CPU 0 and dropped on CPU 1 leaves +1
    // and -1. Only the sum means anything, and it is a snapshot unless the caller keeps other
    // changes out.
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += __atomic_load_n(&per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count, __ATOMIC_RELAXED);
    return count;
}

int mnt_get_writers(mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += __atomic_load_n(&per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers, __ATOMIC_RELAXED);
    return count;
}

static void mnt_add_writers(mount *mnt, int n)
{
    __atomic_fetch_add(&this_cpu_ptr(mnt->mnt_pcp)->mnt_writers, n, __ATOMIC_RELAXED);
}

// ---- allocation ----

mount *alloc_vfsmnt(const char *name)
{
    mount *mnt = (mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt))
        goto out_free_cache;
    if (name) {
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!mnt->mnt_devname)
            goto out_free_id;
    }
    mnt->mnt_pcp = (mnt_pcp *)__alloc_percpu(sizeof(mnt_pcp), alignof(int));
    if (!mnt->mnt_pcp)
        goto out_free_devname;
    // The first reference belongs to the caller.
    mnt_add_count(mnt, 1);

    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    INIT_LIST_HEAD(&mnt->mnt_umounting);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    mnt->mnt_stuck_children.first = nullptr;
    mnt->mnt_pins.first = nullptr;
    // Set without taking a reference, which is why free_vfsmnt puts only a namespace other than
    // init_user_ns.
    mnt->mnt.mnt_userns = &init_user_ns;
    return mnt;

// The labels fall through and undo the steps in reverse order, so a new allocation above needs its
// label at the matching place.
out_free_devname:
    kfree_const(mnt->mnt_devname);
out_free_id:
    mnt_free_id(mnt);
out_free_cache:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

static void free_vfsmnt(mount *mnt)
{
    user_namespace *mnt_userns = mnt_user_ns(&mnt->mnt);
    if (mnt_userns && mnt_userns != &init_user_ns)
        put_user_ns(mnt_userns);
    kfree_const(mnt->mnt_devname);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

// Frees at once, with no grace period and without dropping a root or superblock. It therefore
// suits only a mount that no RCU reader can have found and that holds neither.
void mnt_free_unused(mount *mnt)
{
    mnt_free_id(mnt);
    free_vfsmnt(mnt);
}

static void delayed_free_vfsmnt(rcu_head *head) { free_vfsmnt(container_of(head, mount, mnt_rcu)); }

// ---- read-only state and write access ----

bool __mnt_is_readonly(vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb);
}

static bool mnt_is_readonly(vfsmount *mnt)
{
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return true;
    // pairs with the write barrier of the read-only remount
    smp_rmb();
    return __mnt_is_readonly(mnt);
}

int __mnt_want_write(vfsmount *m)
{
    mount *mnt = real_mount(m);
    int ret = 0;

    mnt_add_writers(mnt, 1);
    // the writer count is visible before MNT_WRITE_HOLD is read, so a
    // read-only switch either sees this writer or this writer sees the hold
    smp_mb();
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        cpu_relax();
    // the hold was cleared after MNT_READONLY was settled
    smp_rmb();
    if (mnt_is_readonly(m)) {
        mnt_add_writers(mnt, -1);
        ret = -EROFS;
    }
    return ret;
}

// Enters the superblock's write section before counting the writer, and leaves it again on -EROFS.
// After success the caller owes one mnt_drop_write, which undoes both in reverse order.
int mnt_want_write(vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

// A file with FMODE_WRITER gets no second writer count, and __mnt_drop_write_file skips it by the
// same test. The bit must not change between the two calls, or the count goes out of balance.
int __mnt_want_write_file(file *file)
{
    if (file->f_mode & FMODE_WRITER) {
        // the open already counted a writer: only the read-only state matters
        if (file->f_path.mnt->mnt_flags & MNT_READONLY)
            return -EROFS;
        if (sb_rdonly(file->f_path.mnt->mnt_sb))
            return -EROFS;
        return 0;
    }
    return __mnt_want_write(file->f_path.mnt);
}

int mnt_want_write_file(file *file)
{
    sb_start_write(file->f_path.mnt->mnt_sb);
    int ret = __mnt_want_write_file(file);
    if (ret)
        sb_end_write(file->f_path.mnt->mnt_sb);
    return ret;
}

void __mnt_drop_write(vfsmount *mnt)
{
    mnt_add_writers(real_mount(mnt), -1);
}

void mnt_drop_write(vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

void __mnt_drop_write_file(file *file)
{
    if (!(file->f_mode & FMODE_WRITER))
        __mnt_drop_write(file->f_path.mnt);
}

void mnt_drop_write_file(file *file)
{
    // Only the mount's writer count depends on FMODE_WRITER; the superblock write section was
    // entered either way and is always left.
    __mnt_drop_write_file(file);
    sb_end_write(file->f_path.mnt->mnt_sb);
}

// Stops new writers on every mount of the superblock, or returns -EBUSY if there is one already.
// Success leaves s_readonly_remount set, so writers get -EROFS before the read-only flag itself is
// in place; failure leaves it untouched.
int sb_prepare_remount_readonly(super_block *sb)
{
    int err = 0;
    // racy optimisation: recheck below under the lock
    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;

    lock_mount_hash();
    mount *mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb();
            // A writer that comes in now spins on the hold and cannot take its count back yet. So
            // the sum cannot miss a +1 on a CPU already passed and still pick up its -1 on a later
            // one.
            if (mnt_get_writers(mnt) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_long_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        // Must be visible before the holds are cleared: a writer released from its spin then finds
        // the remount flag and backs out.
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    // Runs after a failure too, or writers would spin forever. The first loop may have stopped
    // early, hence the test of each mount.
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    unlock_mount_hash();
    return err;
}

// ---- hash lookups ----

mount *__lookup_mnt(vfsmount *mnt, dentry *dentry)
{
    // Takes no reference, so the result is good only under RCU or mount_lock. Different pairs can
    // share a chain, so both parent and mount point are compared.
    hlist_head *head = m_hash(mnt, dentry);
    mount *p;
    hlist_for_each_entry_rcu(p, head, mnt_hash)
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    return nullptr;
}

// Turns a mount found under RCU into a counted one. 0 means success, also for null; 1 means the
// sequence moved and no reference is held; -1 means it moved but a reference is held, which the
// caller must put outside the RCU section.
int __legitimize_mnt(vfsmount *bastard, unsigned int seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (bastard == nullptr)
        return 0;
    mount *mnt = real_mount(bastard);
    mnt_add_count(mnt, 1);
    // pairs with the barrier in mntput_no_expire: either the dropper sees
    // this reference or this sees the sequence change
    smp_mb();
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    // Taking the lock waits for a final put that is deciding right now. If it doomed the mount,
    // the count is simply taken back, since a full mntput has no teardown left to start.
    read_seqlock_excl(&mount_lock);
    if (bastard->mnt_flags & (MNT_DOOMED | MNT_SYNC_UMOUNT)) {
        mnt_add_count(mnt, -1);
        read_sequnlock_excl(&mount_lock);
        return 1;
    }
    read_sequnlock_excl(&mount_lock);
    return -1;
}

// On failure the RCU section may have been left and entered again, so the caller must not go on
// using pointers found before the call.
bool legitimize_mnt(vfsmount *bastard, unsigned int seq)
{
    int res = __legitimize_mnt(bastard, seq);
    if (likely(!res))
        return true;
    if (unlikely(res < 0)) {
        rcu_read_unlock();
        mntput(bastard);
        rcu_read_lock();
    }
    return false;
}

// Returns the mount on top of the path with a reference the caller must put, or null. A null
// result also passes through legitimize_mnt, so "nothing mounted" is believed only if the sequence
// held still.
vfsmount *lookup_mnt(const path *path)
{
    mount *child_mnt;
    vfsmount *m;
    unsigned int seq;

    rcu_read_lock();
    do {
        seq = read_seqbegin(&mount_lock);
        child_mnt = __lookup_mnt(path->mnt, path->dentry);
        m = child_mnt ? &child_mnt->mnt : nullptr;
    } while (!legitimize_mnt(m, seq));
    rcu_read_unlock();
    return m;
}

bool path_is_mountpoint(const path *path)
{
    unsigned int seq;
    bool res;

    // The dentry flag only says that something is mounted there through some mount; the hash
    // lookup settles it for this one.
    if (!d_mountpoint(path->dentry))
        return false;
    rcu_read_lock();
    do {
        seq = read_seqbegin(&mount_lock);
        mount *m = __lookup_mnt(path->mnt, path->dentry);
        res = m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT);
    } while (read_seqretry(&mount_lock, seq));
    rcu_read_unlock();
    return res;
}

// ---- mount points ----

mountpoint *lookup_mountpoint(dentry *dentry)
{
    // m_count is a plain integer, so the caller must hold mount_lock. A hit comes back with a
    // reference added.
    hlist_head *chain = mp_hash(dentry);
    mountpoint *mp;
    hlist_for_each_entry(mp, chain, m_hash) {
        if (mp->m_dentry == dentry) {
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

mountpoint *get_mountpoint(dentry *dentry)
{
    mountpoint *mp, *n = nullptr;
    int ret;

    if (d_mountpoint(dentry)) {
        // might be worth a WARN_ON()
        if (d_unlinked(dentry))
            return (mountpoint *)ERR_PTR(-ENOENT);
    mountpoint:
        read_seqlock_excl(&mount_lock);
        mp = lookup_mountpoint(dentry);
        read_sequnlock_excl(&mount_lock);
        if (mp)
            goto done;
    }

    // Allocated without the lock, as it may sleep, and kept across passes. Between another task's
    // d_set_mounted and its insertion the flag is set but no entry is found; this task then goes
    // round with the same spare.
    if (!n)
        n = (mountpoint *)kmalloc(sizeof(mountpoint), GFP_KERNEL);
    if (!n)
        return (mountpoint *)ERR_PTR(-ENOMEM);

    // another task may set DCACHE_MOUNTED first: then look again
    ret = d_set_mounted(dentry);
    if (ret == -EBUSY)
        goto mountpoint;
    mp = (mountpoint *)ERR_PTR(ret);
    if (ret)
        goto done;

    read_seqlock_excl(&mount_lock);
    n->m_dentry = dget(dentry);
    n->m_count = 1;
    hlist_add_head(&n->m_hash, mp_hash(dentry));
    n->m_list.first = nullptr;
    read_sequnlock_excl(&mount_lock);
    mp = n;
    n = nullptr;
done:
    // Frees the spare when another task's entry was used or d_set_mounted failed; after an
    // insertion n is null.
    kfree(n);
    return mp;
}

static void __put_mountpoint(mountpoint *mp, list_head *list) __requires(mount_lock.lock)
{
    if (!--mp->m_count) {
        dentry *dentry = mp->m_dentry;
        BUG_ON(!hlist_empty(&mp->m_list));
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DCACHE_MOUNTED;
        spin_unlock(&dentry->d_lock);
        // Under a spinlock the dentry cannot be torn down, so it is only collected; whoever owns
        // the list disposes of it after unlocking.
        dput_to_list(dentry, list);
        hlist_del_init(&mp->m_hash);
        kfree(mp);
    }
}

void put_mountpoint(mountpoint *mp) { __put_mountpoint(mp, &ex_mountpoints); }

// ---- final put ----

static void cleanup_mnt(mount *mnt)
{
    // a mount whose count hit zero can have no writers: the count of a
    // file opened for writing includes the mount
    WARN_ON(mnt_get_writers(mnt));
    if (unlikely(mnt->mnt_pins.first))
        mnt_pin_kill(mnt);
    // Children cut loose by the final put are released here because mntput may take mount_lock
    // itself. The next pointer is read first, since the put may free the child.
    hlist_node *p, *next;
    for (p = mnt->mnt_stuck_children.first; p; p = next) {
        next = p->next;
        mount *m = hlist_entry(p, mount, mnt_umount);
        hlist_del_init(&m->mnt_umount);
        mntput(&m->mnt);
    }
    // FIXME: notification marks on the mount go with the notification code.
    dput(mnt->mnt.mnt_root);
    // Comes after the dput of the root, as the dentry belongs to this superblock and this may be
    // its last active reference.
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    // An RCU walker may still be looking at the mount or touching its counts, so the memory waits
    // for a grace period. The id is already free and may be reused before then.
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(rcu_head *head) { cleanup_mnt(container_of(head, mount, mnt_rcu)); }

static LLIST_HEAD(delayed_mntput_list);
static void delayed_mntput(work_struct *unused)
{
    // Takes the whole batch at once; mounts added from here on start a new list and schedule the
    // work again.
    llist_node *node = llist_del_all(&delayed_mntput_list);
    while (node) {
        mount *m = container_of(node, mount, mnt_llist);
        node = node->next;
        cleanup_mnt(m);
    }
}
static delayed_work delayed_mntput_work;

void mntput_no_expire(mount *mnt)
{
    LIST_HEAD(list);
    int count;

    rcu_read_lock();
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        // still in a namespace, which holds a reference: the count cannot
        // reach zero here, and mnt_ns is cleared only under namespace_sem
        // followed by a grace period before that reference goes
        mnt_add_count(mnt, -1);
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    // pairs with the barrier in __legitimize_mnt
    smp_mb();
    // Dropping and summing under one lock lets exactly one dropper see zero: from a count of 2 the
    // first sees 1 and leaves, the second sees 0. Without the lock both could subtract first and
    // both read 0.
    mnt_add_count(mnt, -1);
    count = mnt_get_count(mnt);
    if (count != 0) {
        WARN_ON(count < 0);
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    // An earlier zero has already started the teardown, which must not run twice.
    if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    // Set before mount_lock is released, so that a __legitimize_mnt waiting for the lock finds it
    // and gives up.
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();

    list_del(&mnt->mnt_instance);

    if (unlikely(!list_empty(&mnt->mnt_mounts))) {
        mount *p, *tmp;
        // The children leave the hash while lookups are still shut out, but their references are
        // kept on mnt_stuck_children for cleanup_mnt to drop without the lock.
        list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
            __put_mountpoint(unhash_mnt(p), &list);
            hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
        }
    }
    unlock_mount_hash();
    shrink_dentry_list(&list);

    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        // a user task finishes on its way back to user space, holding no
        // locks; kernel threads (and a task that takes no more work) leave
        // it to the work item
        task_struct *task = current;
        if (likely(!(task->flags & PF_KTHREAD))) {
            // mnt_rcu carries the task work first and the RCU callback later; cleanup_mnt queues
            // the second only once the first is running.
            init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
            if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
                return;
        }
        // llist_add returns true only if the list was empty, so a batch schedules the work once.
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    // Internal mounts are torn down in the caller's own context, before mntput returns.
    cleanup_mnt(mnt);
}

void mntput(vfsmount *mnt)
{
    if (mnt) {
        mount *m = real_mount(mnt);
        // a use since the last expiry pass keeps the mount
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

// Does not check for a doomed mount: the caller must already hold a reference or otherwise keep
// the mount from its final put.
vfsmount *mntget(vfsmount *mnt)
{
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

// ---- making mounts ----

vfsmount *vfs_create_mount(fs_context *fc)
{
    if (!fc->root)
        return (vfsmount *)ERR_PTR(-EINVAL);

    mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!mnt)
        return (vfsmount *)ERR_PTR(-ENOMEM);

    if (fc->sb_flags & SB_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;

    // The mount takes its own active superblock reference and root reference, which cleanup_mnt
    // drops; those of the context stay with the context.
    atomic_inc(&fc->root->d_sb->s_active);
    mnt->mnt.mnt_sb = fc->root->d_sb;
    mnt->mnt.mnt_root = dget(fc->root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    // A mount that is its own parent is not attached anywhere yet.
    mnt->mnt_parent = mnt;
    user_namespace *owner = mnt->mnt.mnt_sb->s_user_ns;
    if (owner != &init_user_ns)
        mnt->mnt.mnt_userns = get_user_ns(owner);

    // Joined last, because sb_prepare_remount_readonly walks this list and reads the flags and
    // counts set up above.
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

// get_tree returns holding s_umount for writing, which this drops
vfsmount *fc_mount(fs_context *fc) __no_thread_safety_analysis
{
    int err = vfs_get_tree(fc);
    if (!err) {
        // get_tree returned with s_umount held for writing
        up_write(&fc->root->d_sb->s_umount);
        return vfs_create_mount(fc);
    }
    return (vfsmount *)ERR_PTR(err);
}

// Without a name no source is set here, and vfs_create_mount falls back to "none" if the context
// still has none. The context is put on success and failure alike, since a finished mount holds
// its own references.
vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return (vfsmount *)ERR_PTR(-EINVAL);

    fs_context *fc = fs_context_for_mount(type, flags);
    if (IS_ERR(fc))
        return (vfsmount *)fc;

    int ret = 0;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!ret)
        ret = parse_monolithic_mount_data(fc, data);
    vfsmount *mnt;
    if (!ret)
        mnt = fc_mount(fc);
    else
        mnt = (vfsmount *)ERR_PTR(ret);
    put_fs_context(fc);
    return mnt;
}

vfsmount *vfs_submount(const dentry *mountpoint, file_system_type *type, const char *name,
                       void *data)
{
    // until it is worked out how to pass the user namespace through from
    // here, mounts of other user namespaces get no submounts
    if (mountpoint->d_sb->s_user_ns != &init_user_ns)
        return (vfsmount *)ERR_PTR(-EPERM);
    return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

// Marks the mount with a non-null mnt_ns, so mntput_no_expire just lowers the count and never
// tests for zero. The mount must therefore end through kern_unmount or its array form, which clear
// the marker first.
vfsmount *kern_mount(file_system_type *type)
{
    if (!type)
        return (vfsmount *)ERR_PTR(-EINVAL);
    vfsmount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(mnt)) {
        // a long-term mount: every later put takes the slow path
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    }
    return mnt;
}

void kern_unmount(vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        mnt_make_shortterm(mnt);
        // A put that still saw the old mnt_ns lowers the count without looking for zero. Waiting
        // for such puts to finish ensures that the mntput below, or a later one, notices the last
        // reference.
        synchronize_rcu();
        mntput(mnt);
    }
}

void kern_unmount_array(vfsmount *mnt[], unsigned int num)
{
    for (unsigned int i = 0; i < num; i++)
        if (mnt[i])
            mnt_make_shortterm(mnt[i]);
    // One grace period covers the batch: ten mounts cost one wait instead of ten. Null entries are
    // skipped above and ignored by mntput.
    synchronize_rcu_expedited();
    for (unsigned int i = 0; i < num; i++)
        mntput(mnt[i]);
}

void mnt_make_shortterm(vfsmount *mnt)
{
    if (mnt)
        WRITE_ONCE(real_mount(mnt)->mnt_ns, nullptr);
}

bool mnt_may_suid(vfsmount *mnt)
{
    // Needs all three: no MNT_NOSUID, a mount that passes check_mnt, and a caller inside the user
    // namespace that owns the superblock.
    return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt)) &&
           current_in_userns(mnt->mnt_sb->s_user_ns);
}

// ---- the timestamp-expiry warning ----

// 30 years of 365 days
#define TIME_UPTIME_SEC_MAX (30LL * 365 * 24 * 3600)

void mnt_warn_timestamp_expiry(const path *mountpoint, vfsmount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    // Warns if the last timestamp is less than 946080000 seconds away. With an s_time_max of
    // 2147483647 that starts once the clock passes 1201403647.
    if (__mnt_is_readonly(mnt) || (sb->s_iflags & SB_I_TS_EXPIRY_WARNED) ||
        (ktime_get_real_seconds() + TIME_UPTIME_SEC_MAX <= sb->s_time_max))
        return;

    char *buf = (char *)__get_free_page(GFP_KERNEL);
    const char *mntpath = buf ? d_path(mountpoint, buf, PAGE_SIZE) : (const char *)ERR_PTR(-ENOMEM);
    // Failing to get a page or a path does not suppress the warning; it only loses the mount
    // point's name.
    if (IS_ERR(mntpath))
        mntpath = "(unknown)";
    pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n",
            sb->s_type->name, is_mounted(mnt) ? "remounted" : "mounted", mntpath,
            &sb->s_time_max, (unsigned long long)sb->s_time_max);
    // Kept on the superblock, so further mounts and remounts of it stay quiet.
    sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
    if (buf)
        free_page((unsigned long)buf);
}

// Must run before the first put that falls back to the work item, which would otherwise schedule
// uninitialised work.
void __init mnt_core_init(void) { INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput); }
