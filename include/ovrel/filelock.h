#pragma once
// Advisory file locks: POSIX record locks (per process or per open file),
// whole-file flock locks and leases share one record, `file_lock`, and one
// per-inode container, `file_lock_context`. The three kinds never conflict
// with each other.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/thread_safety.h>
#include <uapi/ovrel/fcntl_cmd.h>

struct file;
struct inode;
struct seq_file;
struct files_struct;
struct fasync_struct;
struct module;
struct notifier_block;
struct timespec64;
typedef void *fl_owner_t;

// Last byte of a lock that runs to end of file, including later growth.
#define LOCK_EOF ((loff_t)0x7fffffffffffffffLL)
// vfs_lock_file / posix_lock_inode: the request was queued and must wait.
#define LOCK_DEFERRED 1

// fl_flags bits.
#define FL_POSIX 0x1U
#define FL_FLOCK 0x2U
#define FL_DELEG 0x4U
#define FL_ACCESS 0x8U
#define FL_EXISTS 0x10U
#define FL_LEASE 0x20U
#define FL_CLOSE 0x40U
#define FL_SLEEP 0x80U
#define FL_DOWNGRADE_PENDING 0x100U
#define FL_UNLOCK_PENDING 0x200U
#define FL_OFDLCK 0x400U
#define FL_LAYOUT_LEASE 0x800U
#define FL_RECLAIM 0x1000U

#define FL_LEASE_LIKE (FL_LEASE | FL_DELEG | FL_LAYOUT_LEASE)
#define FL_BREAKING (FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING)

struct file_lock;

// Hooks of a file system that keeps private state in its records.
struct file_lock_ops {
    void (*copy_lock)(file_lock *new_fl, file_lock *old_fl);
    void (*release_private)(file_lock *fl);
};

// Hooks of a lock manager (a network file-system server or client).
struct lock_manager_ops {
    module *mod_owner; // pinned while expire_lock runs
    fl_owner_t (*get_owner)(fl_owner_t owner);
    void (*put_owner)(fl_owner_t owner);
    void (*notify)(file_lock *waiter); // instead of waking a waiter; must not sleep
    int (*grant)(file_lock *fl, int result);
    bool (*on_break)(file_lock *lease);
    int (*on_change)(file_lock *lease, int type, list_head *dispose);
    void (*on_setup)(file_lock *lease, void **priv);
    bool (*breaker_owns_lease)(file_lock *lease);
    bool (*lock_expirable)(file_lock *fl);
    void (*expire_lock)(void);
};

// One lock, lock request, lease or lease breaker.
struct file_lock {
    file_lock *fl_blocker;      // what this request waits on; null when not waiting
    list_head fl_ctx_link;      // on a context list or a dispose list
    hlist_node fl_global_link;  // per-CPU list while held; owner hash while waiting
    list_head fl_waiters;       // requests queued on this record
    list_head fl_waiter_link;   // entry in the blocker's fl_waiters
    fl_owner_t fl_owner;
    unsigned int fl_flags;
    unsigned char fl_type;      // F_RDLCK, F_WRLCK, F_UNLCK
    unsigned int fl_pid;        // thread-group id in the initial namespace
    int fl_global_cpu;
    wait_queue_head fl_wait;
    file *fl_open_file;         // null in breakers and conflict copies
    loff_t fl_start;
    loff_t fl_end;              // inclusive; LOCK_EOF = to end of file
    fasync_struct *fl_async_queue;
    unsigned long fl_break_time;     // jiffies; 0 = none
    unsigned long fl_downgrade_time; // jiffies; 0 = none
    const file_lock_ops *fl_owner_ops;
    const lock_manager_ops *fl_manager_ops;
    unsigned char fl_private[32];    // the lock core never reads it
};

// The locks of one inode.
struct file_lock_context {
    spinlock_t ctx_lock;
    list_head ctx_flock __guarded_by(ctx_lock);
    list_head ctx_posix __guarded_by(ctx_lock);
    list_head ctx_lease __guarded_by(ctx_lock);
};

static inline bool fl_is_posix(const file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool fl_is_ofd(const file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }
static inline bool fl_is_classic_posix(const file_lock *fl)
{
    return (fl->fl_flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX;
}
static inline bool fl_is_flock(const file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool fl_is_lease(const file_lock *fl) { return fl->fl_flags & FL_LEASE_LIKE; }
static inline bool fl_is_breaking(const file_lock *fl) { return fl->fl_flags & FL_BREAKING; }

// ---- records and contexts ----
[[nodiscard]] file_lock *locks_alloc_lock(void);
void locks_init_lock(file_lock *fl);
void locks_release_private(file_lock *fl);
void locks_free_lock(file_lock *fl);
void locks_copy_conflock(file_lock *new_fl, file_lock *old_fl);
void locks_copy_lock(file_lock *new_fl, file_lock *old_fl);
// 0 when the request was still queued, -ENOENT when it was not.
int locks_delete_block(file_lock *waiter);
bool locks_owner_has_blockers(file_lock_context *ctx, fl_owner_t owner);
bool vfs_inode_has_locks(inode *inode);
void locks_free_lock_context(inode *inode);
void filelock_init(void);

// ---- conflict rules (no locks needed) ----
bool posix_locks_conflict(const file_lock *request, const file_lock *held);
bool flock_locks_conflict(const file_lock *request, const file_lock *held);
bool leases_conflict(file_lock *lease, const file_lock *breaker);

// ---- POSIX record locks ----
[[nodiscard]] int fcntl_getlk(file *filp, unsigned int cmd, struct flock *fl);
[[nodiscard]] int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, struct flock *fl);
[[nodiscard]] int vfs_test_lock(file *filp, file_lock *fl);
void posix_test_lock(file *filp, file_lock *fl);
[[nodiscard]] int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock);
[[nodiscard]] int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conflock);
int vfs_cancel_lock(file *filp, file_lock *fl);
[[nodiscard]] int locks_lock_inode_wait(inode *inode, file_lock *fl);
void locks_remove_posix(file *filp, fl_owner_t owner);

// ---- flock locks ----
[[nodiscard]] int flock_lock_inode(inode *inode, file_lock *request);
void locks_remove_file(file *filp);

// ---- leases ----
extern int leases_enable;    // "leases-enable"
extern int lease_break_time; // "lease-break-time", seconds
[[nodiscard]] int fcntl_setlease(unsigned int fd, file *filp, int type);
int fcntl_getlease(file *filp);
[[nodiscard]] int vfs_setlease(file *filp, int type, file_lock **lease, void **priv);
[[nodiscard]] int generic_setlease(file *filp, int type, file_lock **lease, void **priv);
int lease_modify(file_lock *fl, int type, list_head *dispose);
[[nodiscard]] int __break_lease(inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(inode *inode, timespec64 *time);
int lease_register_notifier(notifier_block *nb);
void lease_unregister_notifier(notifier_block *nb);

// The open and truncate paths: break a conflicting lease first. The lockless
// look is enough because adding a lease re-checks the opens after a barrier.
[[nodiscard]] int break_lease(inode *inode, unsigned int mode);
[[nodiscard]] int break_deleg(inode *inode, unsigned int mode);

// ---- listing ----
void lock_get_status(seq_file *f, file_lock *fl, loff_t id, const char *pfx, int repeat);
void show_fd_locks(seq_file *f, file *filp, files_struct *files);

// ---- portable pieces (host-tested) ----

// Converts a user range whose base (0, position or size) is already known:
// 0, -EINVAL (negative start or a backward range before 0) or -EOVERFLOW.
[[nodiscard]] int flock_range_to_posix(loff_t base, loff_t l_start, loff_t l_len, loff_t *start,
                                       loff_t *end);
// flock command without LOCK_NB -> F_RDLCK/F_WRLCK/F_UNLCK, or -EINVAL.
[[nodiscard]] int flock_translate_cmd(unsigned int cmd);
// Bucket of blocked_owner_hash for an owner (128 buckets).
unsigned int locks_owner_hash(fl_owner_t owner);

// The context services the POSIX set walk needs; the kernel inserts into the
// context and the per-CPU list, host tests into a bare list.
struct posix_walk_ops {
    void (*insert)(file_lock *fl, list_head *before);   // link fl before `before`
    void (*remove)(file_lock *fl, list_head *dispose);  // unlink onto the dispose list
    void (*copy)(file_lock *new_fl, file_lock *old_fl); // locks_copy_lock
    void (*move_blocks)(file_lock *new_fl, file_lock *old_fl);
    void (*wake)(file_lock *fl);                        // wake the record's waiters
};

// The merge/split walk of a non-conflicting POSIX set or unlock over one
// owner's run in `list`: 0, -ENOENT (FL_EXISTS unlock found nothing) or
// -ENOLCK (a spare was needed and missing; the list is left consistent).
// A spare that was used is set to null.
[[nodiscard]] int posix_apply_request(list_head *list, file_lock *request, file_lock **spare1,
                                      file_lock **spare2, list_head *dispose,
                                      const posix_walk_ops *ops);

// The text of one lock line, from resolved values: pid as the reader sees
// it, the device number and inode number of an open file when has_file.
void lock_status_print(seq_file *f, const file_lock *fl, loff_t id, const char *pfx, int repeat,
                       int pid, bool has_file, unsigned int dev, unsigned long ino);
