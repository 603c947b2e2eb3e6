#pragma once
// What the file-lock files share: the global tables and the context and
// waiter-tree operations of the core (fs/locks.cpp).
#include <ovrel/filelock.h>
#include <ovrel/fs.h>
#include <ovrel/percpu-rwsem.h>

// Changes of any context list hold it shared; the listing holds it
// exclusive so that the per-CPU lists and waiter trees stand still.
extern percpu_rw_semaphore lock_table_rwsem;
// Guards every fl_blocker, fl_waiters, fl_waiter_link and the owner hash.
extern spinlock_t blocked_lock;

// One CPU's share of the held locks, for the listing only.
struct file_lock_list_struct {
    spinlock_t lock;
    hlist_head hlist;
};
file_lock_list_struct *locks_global_list(int cpu);

// The inode's context, made on first need; null for an unlock of an inode
// that was never locked, or when no memory is left.
file_lock_context *locks_get_lock_context(inode *inode, int type);
static inline file_lock_context *locks_inode_context(const inode *inode)
{
    return smp_load_acquire(&inode->i_lock_context);
}

void locks_insert_lock_ctx(file_lock *fl, list_head *before);
void locks_unlink_lock_ctx(file_lock *fl);
void locks_delete_lock_ctx(file_lock *fl, list_head *dispose);
void locks_dispose_list(list_head *dispose);

void __locks_insert_block(file_lock *blocker, file_lock *waiter,
                          bool (*conflict)(const file_lock *, const file_lock *))
    __requires(blocked_lock);
void locks_insert_block(file_lock *blocker, file_lock *waiter,
                        bool (*conflict)(const file_lock *, const file_lock *));
void __locks_wake_up_blocks(file_lock *blocker) __requires(blocked_lock);
void locks_wake_up_blocks(file_lock *blocker);
void locks_move_blocks(file_lock *new_fl, file_lock *old_fl);
// True when queuing request behind block_fl would close a cycle of
// classic POSIX owners.
bool posix_locks_deadlock(file_lock *request, file_lock *block_fl) __requires(blocked_lock);

// Sleeps until the request is no longer queued; -ERESTARTSYS on a signal.
int locks_wait_unblocked(file_lock *fl);

// The caller's thread-group id in the initial namespace.
unsigned int locks_current_pid(void);

struct pid_namespace;
// The pid of a lock as seen from ns: -1 for OFD locks, 0 when invisible.
pid_t locks_translate_pid(const file_lock *fl, pid_namespace *ns);

// The sleeping flock set (fs/locks_flock.cpp).
int flock_lock_inode_wait(inode *inode, file_lock *fl);

// Leases (fs/locks_lease.cpp): boot set-up and the removal at last close.
void lease_notifier_init(void);
void locks_remove_lease(file *filp, file_lock_context *ctx);
