// File-lock records and their per-inode contexts: allocation and release,
// insertion into the context lists and the per-CPU lists the listing walks,
// the trees of waiting requests with their wake-up, and POSIX deadlock
// detection.
//
// Locking: lock_table_rwsem (shared) -> ctx_lock -> blocked_lock -> a CPU's
// global list lock. Records leave the lists under ctx_lock onto dispose
// lists and are freed only after ctx_lock and lock_table_rwsem are dropped.
// The end of a wait is published by the release store of null into
// fl_blocker, the waker's last access to the waiter.
#include "locks_internal.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/slab.h>
#include <ovrel/percpu.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/stat.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/guard.h>
#include <ovrel/panic.h>
#include <ovrel/errno.h>

static kmem_cache *flctx_cache;
static kmem_cache *filelock_cache;

percpu_rw_semaphore lock_table_rwsem;
DEFINE_SPINLOCK(blocked_lock);

static DEFINE_PER_CPU(file_lock_list_struct, file_lock_list);

// Waiting POSIX requests whose final blocker is a classic lock, by their
// own owner: what deadlock detection follows.
#define BLOCKED_HASH_SIZE 128
static hlist_head blocked_hash[BLOCKED_HASH_SIZE];

file_lock_list_struct *locks_global_list(int cpu) { return per_cpu_ptr(&file_lock_list, cpu); }

unsigned int locks_current_pid(void) { return (unsigned int)task_tgid_nr_ns(current, &init_pid_ns); }

// ---- records ----

void locks_init_lock(file_lock *fl)
{
    memset(fl, 0, sizeof(*fl));
    INIT_HLIST_NODE(&fl->fl_global_link);
    INIT_LIST_HEAD(&fl->fl_ctx_link);
    INIT_LIST_HEAD(&fl->fl_waiters);
    INIT_LIST_HEAD(&fl->fl_waiter_link);
    init_waitqueue_head(&fl->fl_wait);
}

file_lock *locks_alloc_lock(void)
{
    file_lock *fl = (file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
    if (fl)
        locks_init_lock(fl);
    return fl;
}

void locks_release_private(file_lock *fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_ctx_link));
    BUG_ON(!list_empty(&fl->fl_waiters));
    BUG_ON(!list_empty(&fl->fl_waiter_link));
    BUG_ON(!hlist_unhashed(&fl->fl_global_link));
    if (fl->fl_owner_ops) {
        if (fl->fl_owner_ops->release_private)
            fl->fl_owner_ops->release_private(fl);
        fl->fl_owner_ops = nullptr;
    }
    if (fl->fl_manager_ops) {
        if (fl->fl_manager_ops->put_owner) {
            fl->fl_manager_ops->put_owner(fl->fl_owner);
            fl->fl_owner = nullptr;
        }
        fl->fl_manager_ops = nullptr;
    }
}

void locks_free_lock(file_lock *fl)
{
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

void locks_dispose_list(list_head *dispose)
{
    while (!list_empty(dispose)) {
        file_lock *fl = list_first_entry(dispose, file_lock, fl_ctx_link);
        list_del_init(&fl->fl_ctx_link);
        locks_free_lock(fl);
    }
}

void locks_copy_conflock(file_lock *new_fl, file_lock *old_fl)
{
    new_fl->fl_owner = old_fl->fl_owner;
    new_fl->fl_pid = old_fl->fl_pid;
    new_fl->fl_open_file = nullptr;
    new_fl->fl_flags = old_fl->fl_flags;
    new_fl->fl_type = old_fl->fl_type;
    new_fl->fl_start = old_fl->fl_start;
    new_fl->fl_end = old_fl->fl_end;
    new_fl->fl_manager_ops = old_fl->fl_manager_ops;
    new_fl->fl_owner_ops = nullptr;
    if (new_fl->fl_manager_ops && new_fl->fl_manager_ops->get_owner)
        (void)new_fl->fl_manager_ops->get_owner(new_fl->fl_owner); // takes a reference only
}

void locks_copy_lock(file_lock *new_fl, file_lock *old_fl)
{
    // a fresh record carries no private state to lose
    WARN_ON_ONCE(new_fl->fl_owner_ops);
    locks_copy_conflock(new_fl, old_fl);
    new_fl->fl_open_file = old_fl->fl_open_file;
    new_fl->fl_owner_ops = old_fl->fl_owner_ops;
    if (old_fl->fl_owner_ops && old_fl->fl_owner_ops->copy_lock)
        old_fl->fl_owner_ops->copy_lock(new_fl, old_fl);
}

// ---- contexts ----

file_lock_context *locks_get_lock_context(inode *inode, int type)
{
    file_lock_context *ctx = locks_inode_context(inode);
    if (likely(ctx) || type == F_UNLCK)
        return ctx;
    file_lock_context *nctx = (file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
    if (!nctx)
        return nullptr;
    spin_lock_init(&nctx->ctx_lock);
    INIT_LIST_HEAD(&nctx->ctx_flock);
    INIT_LIST_HEAD(&nctx->ctx_posix);
    INIT_LIST_HEAD(&nctx->ctx_lease);
    // set exactly once: a loser takes the winner's context
    file_lock_context *old = cmpxchg(&inode->i_lock_context, nullptr, nctx);
    if (old) {
        kmem_cache_free(flctx_cache, nctx);
        return old;
    }
    return nctx;
}

static void locks_global_insert(file_lock *fl)
{
    int cpu = raw_smp_processor_id();
    file_lock_list_struct *fll = locks_global_list(cpu);
    guard<spinlock> g(&fll->lock);
    fl->fl_global_cpu = cpu;
    hlist_add_head(&fl->fl_global_link, &fll->hlist);
}

static void locks_global_delete(file_lock *fl)
{
    if (hlist_unhashed(&fl->fl_global_link))
        return;
    file_lock_list_struct *fll = locks_global_list(fl->fl_global_cpu);
    guard<spinlock> g(&fll->lock);
    hlist_del_init(&fl->fl_global_link);
}

void locks_insert_lock_ctx(file_lock *fl, list_head *before)
{
    list_add_tail(&fl->fl_ctx_link, before);
    locks_global_insert(fl);
}

void locks_unlink_lock_ctx(file_lock *fl)
{
    locks_global_delete(fl);
    list_del_init(&fl->fl_ctx_link);
    locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(file_lock *fl, list_head *dispose)
{
    locks_unlink_lock_ctx(fl);
    if (dispose)
        list_add(&fl->fl_ctx_link, dispose);
    else
        locks_free_lock(fl);
}

bool locks_owner_has_blockers(file_lock_context *ctx, fl_owner_t owner)
{
    guard<spinlock> g(&ctx->ctx_lock);
    file_lock *fl;
    list_for_each_entry(fl, &ctx->ctx_posix, fl_ctx_link) {
        if (fl->fl_owner == owner && !list_empty(&fl->fl_waiters))
            return true;
    }
    return false;
}

bool vfs_inode_has_locks(inode *inode)
{
    file_lock_context *ctx = locks_inode_context(inode);
    if (!ctx)
        return false;
    guard<spinlock> g(&ctx->ctx_lock);
    return !list_empty(&ctx->ctx_posix) || !list_empty(&ctx->ctx_flock);
}

static void locks_dump_ctx_list(list_head *list, const char *name)
{
    file_lock *fl;
    list_for_each_entry(fl, list, fl_ctx_link) {
        pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, fl->fl_owner,
                fl->fl_flags, (unsigned int)fl->fl_type, fl->fl_pid);
    }
}

void locks_free_lock_context(inode *inode)
    __no_thread_safety_analysis // the inode is being destroyed: nobody else can reach the context
{
    file_lock_context *ctx = locks_inode_context(inode);
    if (unlikely(ctx && (!list_empty(&ctx->ctx_flock) || !list_empty(&ctx->ctx_posix) ||
                         !list_empty(&ctx->ctx_lease)))) {
        // the leaked records stay: freeing them could hand memory that
        // someone still points at back to the cache
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
                MINOR(inode->i_sb->s_dev), inode->i_ino);
        locks_dump_ctx_list(&ctx->ctx_flock, "FLOCK");
        locks_dump_ctx_list(&ctx->ctx_posix, "POSIX");
        locks_dump_ctx_list(&ctx->ctx_lease, "LEASE");
    }
    if (ctx)
        kmem_cache_free(flctx_cache, ctx);
}

// ---- waiter trees ----

static void locks_insert_global_blocked(file_lock *waiter) __requires(blocked_lock)
{
    hlist_add_head(&waiter->fl_global_link, &blocked_hash[locks_owner_hash(waiter->fl_owner)]);
}

static void locks_delete_global_blocked(file_lock *waiter) __requires(blocked_lock)
{
    hlist_del_init(&waiter->fl_global_link);
}

static void __locks_unlink_block(file_lock *waiter) __requires(blocked_lock)
{
    locks_delete_global_blocked(waiter);
    list_del_init(&waiter->fl_waiter_link);
}

void __locks_wake_up_blocks(file_lock *blocker)
{
    while (!list_empty(&blocker->fl_waiters)) {
        file_lock *waiter = list_first_entry(&blocker->fl_waiters, file_lock, fl_waiter_link);
        __locks_unlink_block(waiter);
        if (waiter->fl_manager_ops && waiter->fl_manager_ops->notify)
            waiter->fl_manager_ops->notify(waiter);
        else
            wake_up(&waiter->fl_wait);
        // the waiter's owner may free it as soon as it sees null
        smp_store_release(&waiter->fl_blocker, nullptr);
    }
}

void locks_wake_up_blocks(file_lock *blocker)
{
    // waiters are only added under ctx_lock, which the callers hold, so an
    // empty list stays empty until they drop it
    if (list_empty(&blocker->fl_waiters))
        return;
    guard<spinlock> g(&blocked_lock);
    __locks_wake_up_blocks(blocker);
}

void __locks_insert_block(file_lock *blocker, file_lock *waiter,
                          bool (*conflict)(const file_lock *, const file_lock *))
{
    BUG_ON(!list_empty(&waiter->fl_waiter_link));
    file_lock *fl;
new_blocker:
    // descend to the deepest queued request that conflicts with the waiter,
    // so that one release can wake several compatible requests at once
    list_for_each_entry(fl, &blocker->fl_waiters, fl_waiter_link) {
        if (conflict(fl, waiter)) {
            blocker = fl;
            goto new_blocker;
        }
    }
    waiter->fl_blocker = blocker;
    list_add_tail(&waiter->fl_waiter_link, &blocker->fl_waiters);
    if (fl_is_classic_posix(blocker))
        locks_insert_global_blocked(waiter);
    // the waiter's own waiters conflicted with it, not necessarily with
    // its new blocker chain: let them retry
    __locks_wake_up_blocks(waiter);
}

void locks_insert_block(file_lock *blocker, file_lock *waiter,
                        bool (*conflict)(const file_lock *, const file_lock *))
{
    guard<spinlock> g(&blocked_lock);
    __locks_insert_block(blocker, waiter, conflict);
}

int locks_delete_block(file_lock *waiter)
{
    if (!smp_load_acquire(&waiter->fl_blocker) && list_empty(&waiter->fl_waiters))
        return -ENOENT;
    guard<spinlock> g(&blocked_lock);
    int status = waiter->fl_blocker ? 0 : -ENOENT;
    __locks_wake_up_blocks(waiter);
    __locks_unlink_block(waiter);
    smp_store_release(&waiter->fl_blocker, nullptr);
    return status;
}

void locks_move_blocks(file_lock *new_fl, file_lock *old_fl)
{
    // waiters are added under ctx_lock, which the caller holds
    if (list_empty(&old_fl->fl_waiters))
        return;
    guard<spinlock> g(&blocked_lock);
    list_splice_init(&old_fl->fl_waiters, &new_fl->fl_waiters);
    file_lock *fl;
    list_for_each_entry(fl, &new_fl->fl_waiters, fl_waiter_link) fl->fl_blocker = new_fl;
}

int locks_wait_unblocked(file_lock *fl)
{
    int error = wait_event_interruptible(fl->fl_wait, list_empty(&fl->fl_waiter_link));
    return error ? -ERESTARTSYS : 0;
}

// ---- deadlock detection ----

// A chain longer than this many owners is not followed.
#define MAX_DEADLK_ITERATIONS 10

// What the owner of block_fl waits for: the top of the tree its first
// hashed request sits in, or null when it waits for nothing we follow.
static file_lock *what_owner_is_waiting_for(file_lock *block_fl) __requires(blocked_lock)
{
    file_lock *fl;
    hlist_for_each_entry(fl, &blocked_hash[locks_owner_hash(block_fl->fl_owner)], fl_global_link) {
        if (fl->fl_owner == block_fl->fl_owner) {
            while (fl->fl_blocker)
                fl = fl->fl_blocker;
            return fl;
        }
    }
    return nullptr;
}

bool posix_locks_deadlock(file_lock *caller_fl, file_lock *block_fl)
{
    // an OFD owner is an open file, never a waiting process
    if (fl_is_ofd(caller_fl))
        return false;
    int i = 0;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (block_fl->fl_owner == caller_fl->fl_owner)
            return true;
    }
    return false;
}

// ---- boot ----

static int filelock_init_call(void)
{
    filelock_init();
    return 0;
}

void filelock_init(void)
{
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_context), 0,
                                    SLAB_PANIC_ON_FAILURE, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0,
                                       SLAB_PANIC_ON_FAILURE, nullptr);
    if (percpu_init_rwsem(&lock_table_rwsem))
        panic("file locks: no memory for the lock table semaphore");
    int cpu;
    for_each_possible_cpu(cpu) {
        file_lock_list_struct *fll = locks_global_list(cpu);
        spin_lock_init(&fll->lock);
        fll->hlist.first = nullptr;
    }
    lease_notifier_init();
}
core_initcall(filelock_init_call);
