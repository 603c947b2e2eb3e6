#pragma once
// The mount records inside the VFS: the whole `mount` around its public
// `vfsmount`, mount points, mount namespaces, the mount lock and the
// namespace semaphore, and the tree, propagation and unmount operations
// shared by the mount code, the path walk and the proc tables.
#include <ovrel/mount.h>
#include <ovrel/list.h>
#include <ovrel/llist.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rwsem.h>
#include <ovrel/spinlock.h>
#include <ovrel/seqlock.h>
#include <ovrel/wait.h>
#include <ovrel/ns_common.h>
#include <ovrel/err.h>
#include <ovrel/thread_safety.h>
#include <ovrel/percpu.h>
#include <ovrel/fs_super.h>

#ifndef FS_ALLOW_IDMAP
#define FS_ALLOW_IDMAP 0x20 // declared ahead of the super-block header
#endif
// The MNT flags of the single-bit mount attributes (MOUNT_ATTR_*).
unsigned int attr_flags_to_mnt_flags(u64 attr_flags);
bool can_change_locked_flags(struct mount *mnt, unsigned int mnt_flags);

// internal super-block flags the mount code tests
#ifndef SB_I_NOEXEC
#define SB_I_NOEXEC 0x2UL // declared ahead of the super-block header
#endif
#ifndef SB_I_USERNS_VISIBLE
#define SB_I_USERNS_VISIBLE 0x10UL // declared ahead of the super-block header
#endif
#ifndef SB_I_TS_EXPIRY_WARNED
#define SB_I_TS_EXPIRY_WARNED 0x400UL // declared ahead of the super-block header
#endif

struct ucounts;
struct fs_struct;
struct seq_file;

// Per-CPU reference and writer counts of a mount: only their sums mean
// anything.
struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};
static_assert(sizeof(mnt_pcp) == 8);

// One tree of mounts with the list of all its mounts.
struct mnt_namespace {
    ns_common ns;
    struct mount *root;
    // Every mount of the namespace through mnt_list, in tree-copy order,
    // plus the cursors of /proc readers (MNT_CURSOR).
    list_head list;
    spinlock_t ns_lock; // with namespace_sem read-held: list walkers, cursors
    struct user_namespace *user_ns;
    struct ucounts *ucounts;
    u64 seq; // 0: anonymous (a detached tree's holder)
    wait_queue_head_t poll;
    u64 event;
    unsigned int mounts;
    unsigned int pending_mounts;
};

// A dentry that mounts sit on.
struct mountpoint {
    hlist_node m_hash;
    struct dentry *m_dentry;
    hlist_head m_list; // mounts on it, through mnt_mp_list
    int m_count;
};
static_assert(sizeof(mountpoint) == 5 * sizeof(void *));

struct mount {
    hlist_node mnt_hash;
    struct mount *mnt_parent; // itself when unattached
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    union {
        rcu_head mnt_rcu;
        llist_node mnt_llist;
    };
    struct mnt_pcp *mnt_pcp;
    list_head mnt_mounts; // children
    list_head mnt_child;
    list_head mnt_instance; // in the super block's s_mounts
    const char *mnt_devname;
    list_head mnt_list;
    list_head mnt_expire;
    list_head mnt_share;      // peer-group ring
    list_head mnt_slave_list; // slaves of this mount
    list_head mnt_slave;      // in the master's mnt_slave_list
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns; // null once unmounted; MNT_NS_INTERNAL for private clones
    struct mountpoint *mnt_mp;
    union {
        hlist_node mnt_mp_list; // in mnt_mp->m_list
        hlist_node mnt_umount;  // after unhashing: in `unmounted` or mnt_stuck_children
    };
    list_head mnt_umounting; // umount propagation
    void *mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    hlist_head mnt_pins;
    hlist_head mnt_stuck_children;
};

// The namespace value of long-term private clones (every put takes the slow path).
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline struct mount *real_mount(const struct vfsmount *mnt)
{
    return container_of(const_cast<vfsmount *>(mnt), struct mount, mnt);
}
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(const struct vfsmount *mnt)
{
    // a kern_mount'ed or detached-and-cleared mount is not in any tree
    return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns);
}
static inline bool is_anon_ns(const struct mnt_namespace *ns) { return ns->seq == 0; }

// ---- mount_lock ----
// Writers (lock_mount_hash) bump the sequence; lock-free readers sample it
// with read_seqbegin(&mount_lock) and recheck with read_seqretry; exclusive
// readers take only the spin lock (read_seqlock_excl).
extern seqlock_t mount_lock;
extern rw_semaphore namespace_sem;

// The same for code that does not see mount_lock itself.
[[nodiscard]] unsigned int read_mount_seq(void);
[[nodiscard]] bool mount_seq_retry(unsigned int seq);
void read_seqlock_mount(void) __acquires(mount_lock.lock);
void read_sequnlock_mount(void) __releases(mount_lock.lock);

static inline void lock_mount_hash(void) __acquires(mount_lock.lock) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) __releases(mount_lock.lock) { write_sequnlock(&mount_lock); }

void namespace_lock(void) __acquires(namespace_sem);
void namespace_unlock(void) __releases(namespace_sem);

extern u64 mount_event;

// ---- mount objects and references (mount core) ----
[[nodiscard]] struct mount *alloc_vfsmnt(const char *name);
void mntput_no_expire(struct mount *mnt);
// Frees a mount from alloc_vfsmnt that was never linked anywhere.
void mnt_free_unused(struct mount *mnt);
// Ends the long-term state of a kern_mount'ed mount before its last put.
void mnt_make_shortterm(struct vfsmount *mnt);
void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt);
hlist_head *mount_hash_chain(struct vfsmount *mnt, struct dentry *dentry);
// Unmounted mounts waiting for namespace_unlock, and freed mount-point dentries.
extern hlist_head unmounted;
extern list_head ex_mountpoints;
[[nodiscard]] int mnt_get_count(struct mount *mnt);
[[nodiscard]] int mnt_get_writers(struct mount *mnt);
static inline void mnt_add_count(struct mount *mnt, int n);
[[nodiscard]] struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
// 0: done (counted or null); 1: retry, no reference; -1: retry after mntput.
[[nodiscard]] int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
// Lock-free walkers leaving RCU mode: true when the mount is now counted.
[[nodiscard]] bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq);
[[nodiscard]] int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);

// ---- mount points ----
[[nodiscard]] struct mountpoint *lookup_mountpoint(struct dentry *dentry) __requires(mount_lock.lock);
[[nodiscard]] struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp) __requires(mount_lock.lock);

// ---- tree operations ----
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *skip_mnt_tree(struct mount *p);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
    __requires(mount_lock.lock);
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp) __requires(mount_lock.lock);
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
    __requires(mount_lock.lock);
struct mountpoint *unhash_mnt(struct mount *mnt) __requires(mount_lock.lock);
void umount_mnt(struct mount *mnt) __requires(mount_lock.lock);
void commit_tree(struct mount *mnt) __requires(mount_lock.lock);
[[nodiscard]] int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
void lock_mnt_tree(struct mount *mnt) __requires(mount_lock.lock);
[[nodiscard]] int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt,
                                       struct mountpoint *dest_mp, bool moving);
[[nodiscard]] int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp);
[[nodiscard]] int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path,
                               int mnt_flags);
// Copy flags
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)
[[nodiscard]] struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
[[nodiscard]] struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
[[nodiscard]] bool has_locked_children(struct mount *mnt, struct dentry *dentry);
[[nodiscard]] struct mount *__do_loopback(const struct path *old_path, int recurse);
[[nodiscard]] struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
[[nodiscard]] int do_move_mount(struct path *old_path, struct path *new_path);
[[nodiscard]] bool check_mnt(const struct mount *mnt);

// ---- unmounting ----
#define UMOUNT_SYNC 1
#define UMOUNT_PROPAGATE 2
#define UMOUNT_CONNECTED 4
void umount_tree(struct mount *mnt, int how) __requires(mount_lock.lock);
void shrink_submounts(struct mount *mnt) __requires(mount_lock.lock);

// ---- propagation ----
#define IS_MNT_SHARED(m) ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m) ((m)->mnt_master)
#define IS_MNT_NEW(m) (!(m)->mnt_ns || is_anon_ns((m)->mnt_ns))
#define CLEAR_MNT_SHARED(m) ((m)->mnt.mnt_flags &= ~MNT_SHARED)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m) ((m)->mnt.mnt_flags & MNT_MARKED)
#define SET_MNT_MARK(m) ((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m) ((m)->mnt.mnt_flags &= ~MNT_MARKED)
#define IS_MNT_LOCKED(m) ((m)->mnt.mnt_flags & MNT_LOCKED)
static inline void set_mnt_shared(struct mount *mnt)
{
    mnt->mnt.mnt_flags &= ~MNT_SHARED_MASK;
    mnt->mnt.mnt_flags |= MNT_SHARED;
}
[[nodiscard]] int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
void change_mnt_propagation(struct mount *mnt, int type);
[[nodiscard]] struct mount *propagation_next(struct mount *m, struct mount *origin);
[[nodiscard]] int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp,
                                struct mount *source_mnt, hlist_head *tree_list);
[[nodiscard]] int get_dominating_id(struct mount *mnt, const struct path *root);
[[nodiscard]] int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
int propagate_umount(list_head *list) __requires(mount_lock.lock);

// ---- namespaces ----
[[nodiscard]] struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void free_mnt_ns(struct mnt_namespace *ns);
void touch_mnt_namespace(struct mnt_namespace *ns);
[[nodiscard]] bool is_path_reachable(struct mount *mnt, struct dentry *dentry,
                                     const struct path *root) __requires(mount_lock.lock);
[[nodiscard]] bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags);
[[nodiscard]] bool __is_local_mountpoint(struct dentry *dentry);
static inline void get_mnt_ns(struct mnt_namespace *ns) { refcount_inc(&ns->ns.count); }

// The next real mount of ns's list after p (cursors skipped), or null.
[[nodiscard]] struct mount *mnt_list_next(struct mnt_namespace *ns, list_head *p);
void mnt_cursor_del(struct mnt_namespace *ns, struct mount *cursor);


static inline void mnt_add_count(struct mount *mnt, int n)
{
    __atomic_fetch_add(&this_cpu_ptr(mnt->mnt_pcp)->mnt_count, n, __ATOMIC_RELAXED);
}
