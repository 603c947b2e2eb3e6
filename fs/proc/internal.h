// Internals of the proc file system shared by its files.
#pragma once

#include <ovrel/proc_fs.h>
#include <ovrel/fs.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct pid;
struct pid_namespace;
struct ctl_table;
struct ctl_table_header;
struct proc_ns_operations;
struct task_struct;
struct completion;

// The per-process link resolver of a link entry.
typedef int (*proc_get_link_t)(dentry *, path *, task_struct *);

// The proc record in front of every inode of a proc mount.
struct proc_inode {
    struct pid *pid;
    unsigned int fd;
    union {
        proc_get_link_t proc_get_link;
        int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
        const char *lsm;
    } op;
    proc_dir_entry *pde;
    ctl_table_header *sysctl_header;
    ctl_table *sysctl_entry;
    hlist_node sibling_link;
    const proc_ns_operations *ns_ops;
    struct inode vfs_inode;
};

static inline proc_inode *PROC_I(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), proc_inode, vfs_inode);
}
static inline proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }

// An open file of an entry whose table has a release operation; removal
// runs the release of every opener still listed.
struct pde_opener {
    list_head lh;
    struct file *file;
    bool closing;
    completion *c;
};

// Per-mount information (the super block's s_fs_info).
struct proc_mount_info {
    pid_namespace *pid_ns;
    dentry *self_dentry;
    dentry *thread_self_dentry;
    kgid_t allowed_gid;
    int hide_pid;
    int pid_only;
};

static inline proc_mount_info *proc_sb_info(super_block *sb) { return (proc_mount_info *)sb->s_fs_info; }

// Values of the "hidepid" option.
enum proc_hidepid {
    HIDEPID_OFF = 0,
    HIDEPID_NO_ACCESS = 1,
    HIDEPID_INVISIBLE = 2,
    HIDEPID_NOT_PTRACEABLE = 4,
};

// Super-block values proc sets that the generic headers do not name yet.
#ifndef SB_I_USERNS_VISIBLE
#define SB_I_USERNS_VISIBLE 0x10UL // visible to mounts made inside user namespaces
#endif
#ifndef FILESYSTEM_MAX_STACK_DEPTH
#define FILESYSTEM_MAX_STACK_DEPTH 2
#endif

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_ROOT_INO 1

extern rwlock_t proc_tree_lock;
extern const super_operations proc_super_ops;
extern const dentry_operations proc_misc_dentry_ops;
extern const dentry_operations proc_net_dentry_ops;
extern const inode_operations proc_link_inode_operations;

// Use counting of an entry's operations.
[[nodiscard]] static inline bool use_pde(proc_dir_entry *pde)
{
    int v = atomic_read(&pde->users);
    do {
        if (v < 0)
            return false;
    } while (!atomic_try_cmpxchg(&pde->users, &v, v + 1));
    return true;
}
void unuse_pde(proc_dir_entry *pde);
static inline bool pde_is_permanent(const proc_dir_entry *pde) { return pde->flags & pde_permanent; }
static inline proc_dir_entry *pde_get(proc_dir_entry *pde)
{
    refcount_inc(&pde->refcount);
    return pde;
}

void proc_init_kmemcache(void);
void proc_entry_rundown(proc_dir_entry *de);
inode *proc_get_inode(super_block *sb, proc_dir_entry *de);
void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock);
const char *proc_get_link(dentry *dentry, inode *inode, delayed_call *done);

dentry *proc_lookup(inode *dir, dentry *dentry, unsigned int flags);
dentry *proc_lookup_de(inode *dir, dentry *dentry, proc_dir_entry *de);
int proc_readdir(file *file, dir_context *ctx);
int proc_readdir_de(file *file, dir_context *ctx, proc_dir_entry *de);
int proc_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                 unsigned int query_flags);
int proc_notify_change(user_namespace *mnt_userns, dentry *dentry, iattr *attr);

// The root directory and the mount.
extern const inode_operations proc_root_inode_operations;
extern const file_operations proc_root_operations;
int proc_show_options(seq_file *m, dentry *root);
void proc_self_init(void);
void proc_thread_self_init(void);
int proc_setup_self(super_block *sb);
int proc_setup_thread_self(super_block *sb);
extern unsigned int self_inum;
extern unsigned int thread_self_inum;

// Per-process directories.
dentry *proc_pid_lookup(dentry *dentry, unsigned int flags);
int proc_pid_readdir(file *file, dir_context *ctx);
void proc_pid_evict_inode(proc_inode *ei);
void set_proc_pid_nlink(void);
task_struct *get_proc_task(const struct inode *inode);
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode);
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
void pid_update_inode(task_struct *task, struct inode *inode);
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;

// Boot-time registration of the small system files.
void proc_misc_init(void);
void proc_tty_init(void);

// ---- /proc/sys (the sysctl tree and its files) ----
struct ctl_dir;
struct ctl_table_set;
// Guards every sysctl tree, the header counters and their inode lists.
extern spinlock_t sysctl_lock;
// The use protocol around every /proc/sys operation: grab fails with
// -ENOENT (as an error pointer) once unregistration has started.
ctl_table_header *sysctl_head_grab(ctl_table_header *head);
void sysctl_head_finish(ctl_table_header *head);
bool sysctl_is_empty_dir(ctl_table_header *head);
void sysctl_print_dir(ctl_dir *dir);
// Name lookups in a directory; find_entry and xlate_dir need sysctl_lock,
// lookup_entry and the walk take it and leave the found header in use.
ctl_table *find_entry(ctl_table_header **phead, ctl_dir *dir, const char *name, size_t namelen)
    __requires(sysctl_lock);
ctl_dir *xlate_dir(ctl_table_set *set, ctl_dir *dir) __requires(sysctl_lock);
ctl_table *lookup_entry(ctl_table_header **phead, ctl_dir *dir, const char *name, size_t namelen);
void first_entry(ctl_dir *dir, ctl_table_header **phead, ctl_table **pentry);
void next_entry(ctl_table_header **phead, ctl_table **pentry);
// Resolves a link entry to the entry of the current task's set; on success
// the found header replaces (and is in use instead of) the link's.
[[nodiscard]] int sysctl_follow_link(ctl_table_header **phead, ctl_table **pentry);
// Whether a live header's set is visible to the current task.
bool sysctl_is_seen(ctl_table_header *p);
void proc_sys_evict_inode(struct inode *inode, ctl_table_header *head);
