#pragma once
// kernfs: an in-memory tree of directories, files and symbolic links whose
// file contents come from the owner's callbacks (sysfs is served from it).
// The tree's shape changes under the root's kernfs_rwsem; every callback
// runs under an active reference of its node so that removal can wait for
// the callbacks still running.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/rbtree.h>
#include <ovrel/rwsem.h>
#include <ovrel/mutex.h>
#include <ovrel/wait.h>
#include <ovrel/idr.h>
#include <ovrel/list.h>
#include <ovrel/uidgid.h>
#include <ovrel/err.h>
#include <ovrel/compiler.h>
#include <ovrel/poll.h>

struct file;
struct dentry;
struct iattr;
struct seq_file;
struct vm_area_struct;
struct vm_operations_struct;
struct super_block;
struct fs_context;
struct kernfs_open_node;
struct kernfs_iattrs;
struct kernfs_root;
struct poll_table;

// Kind and state bits of a node (16 bits).
enum kernfs_node_type : unsigned short {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};
constexpr unsigned short KERNFS_TYPE_MASK = 0x000f;
enum kernfs_node_flag : unsigned short {
    KERNFS_ACTIVATED = 0x0010,     // activation was asked for (even if it stayed inactive)
    KERNFS_NS = 0x0020,            // directory whose children carry namespace tags
    KERNFS_HAS_SEQ_SHOW = 0x0040,  // copied from the file's ops
    KERNFS_HAS_MMAP = 0x0080,      // copied from the file's ops
    KERNFS_HIDDEN = 0x0200,        // hidden by kernfs_show
    KERNFS_SUICIDAL = 0x0400,      // a self-removal has claimed the node
    KERNFS_SUICIDED = 0x0800,      // that self-removal has finished
    KERNFS_EMPTY_DIR = 0x1000,     // directory that must stay empty
    KERNFS_HAS_RELEASE = 0x2000,   // copied from the file's ops
    KERNFS_REMOVING = 0x4000,      // removal has begun
};

// Flags of a hierarchy.
enum kernfs_root_flag : unsigned int {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,  // new nodes wait for kernfs_activate
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002, // open re-checks the mode against the ops
    KERNFS_ROOT_SUPPORT_EXPORTOP = 0x0004,    // file handles
    KERNFS_ROOT_SUPPORT_USER_XATTR = 0x0008,  // "user." extended attributes
};

// The value of `active` of a deactivated node with no holders: INT_MIN + 1,
// so that adding it to a non-negative count keeps the holders countable.
constexpr int KN_DEACTIVATED_BIAS = -2147483647;

// Per-node limits of "user." extended attributes.
constexpr int KERNFS_MAX_USER_XATTRS = 128;
constexpr int KERNFS_USER_XATTR_SIZE_LIMIT = 128 << 10;

struct kernfs_node;

// The directory part of a node.
struct kernfs_elem_dir {
    unsigned long subdirs; // child directories
    rb_root children;      // by hash, then tag, then name
    kernfs_root *root;     // the hierarchy
    unsigned long rev;     // bumped on every link and unlink of a child
};
// The link part: the target, with a reference.
struct kernfs_elem_symlink {
    kernfs_node *target_kn;
};
// The regular-file part.
struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    kernfs_open_node *open; // published under RCU, changed under the open-file mutex
    loff_t size;
    kernfs_node *notify_next; // pending notification link; null when not queued
};

// One node of a kernfs tree.
struct kernfs_node {
    atomic_t count;      // lifetime references
    atomic_t active;     // active references; negative: deactivated
    kernfs_node *parent; // holds a reference; changed under kernfs_rename_lock
    const char *name;    // constant-string duplicate; changed under kernfs_rename_lock
    rb_node rb;          // link in the parent's children
    const void *ns;      // namespace tag (identity only)
    unsigned int hash;   // kernfs_name_hash(name, ns)
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    void *priv;          // the owner's (sysfs: kobject of a directory, attribute of a file)
    u64 id;              // generation << 32 | low id
    unsigned short flags;
    umode_t mode;
    kernfs_iattrs *iattr; // created on the first attribute change
};

// Hooks a hierarchy may give its directories (none for sysfs).
struct kernfs_syscall_ops {
    int (*show_options)(seq_file *sf, kernfs_root *root);
    int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(kernfs_node *kn);
    int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
    int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root);
};

// One hierarchy.
struct kernfs_root {
    kernfs_node *kn;
    unsigned int flags; // KERNFS_ROOT_*
    idr ino_idr;        // low id -> node, under kernfs_idr_lock
    u32 last_id_lowbits;
    u32 id_highbits;
    kernfs_syscall_ops *syscall_ops;
    list_head supers;   // kernfs_super_info of the mounted super blocks
    wait_queue_head_t deactivate_waitq;
    rw_semaphore kernfs_rwsem; // the tree's shape
};

// One opening of a kernfs file.
struct kernfs_open_file {
    kernfs_node *kn;
    struct file *file;
    seq_file *seq_file;
    void *priv;               // the owner's
    struct mutex mutex;       // serialises the callbacks of this opening
    struct mutex prealloc_mutex; // guards prealloc_buf
    int event;                // the node's event at the last read
    list_head list;           // in the open node's files
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;
    const vm_operations_struct *vm_ops; // the owner's, wrapped by kernfs
};

// The callbacks of a kernfs file.
struct kernfs_ops {
    int (*open)(kernfs_open_file *of);
    void (*release)(kernfs_open_file *of);
    int (*seq_show)(seq_file *sf, void *v);
    void *(*seq_start)(seq_file *sf, loff_t *ppos);
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(seq_file *sf, void *v);
    ssize_t (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len; // nonzero: writes arrive whole, at most this long
    bool prealloc;           // one buffer per opening (reads and writes)
    ssize_t (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    __poll_t (*poll)(kernfs_open_file *of, poll_table *pt);
    int (*mmap)(kernfs_open_file *of, vm_area_struct *vma);
};

// The kernfs part of a mount context, filled by the owning file system.
struct kernfs_fs_context {
    kernfs_root *root;
    void *ns_tag;       // the owner holds a reference on what it stands for
    unsigned long magic;
    bool new_sb_created;
};

static inline enum kernfs_node_type kernfs_type(const kernfs_node *kn)
{
    return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}
static inline ino_t kernfs_id_ino(u64 id) { return (ino_t)id; }
static inline u32 kernfs_id_gen(u64 id) { return (u32)(id >> 32); }
static inline ino_t kernfs_ino(const kernfs_node *kn) { return kernfs_id_ino(kn->id); }
static inline u32 kernfs_gen(const kernfs_node *kn) { return kernfs_id_gen(kn->id); }
static inline bool kernfs_ns_enabled(const kernfs_node *kn) { return kn->flags & KERNFS_NS; }
static inline kernfs_open_file *kernfs_of(struct file *file);

// ---- the portable rules (name hash, sibling order) ----
// The sibling hash of a name and tag: 31 bits, never 0, 1 or 0x7FFFFFFF
// (those are readdir positions).
unsigned int kernfs_name_hash(const char *name, const void *ns);
// Sibling order: hash, then tag, then name; <0, 0 or >0.
int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const kernfs_node *kn);

// ---- hierarchies ----
[[nodiscard]] kernfs_root *kernfs_create_root(kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);
kernfs_node *kernfs_root_to_node(kernfs_root *root);
kernfs_root *kernfs_root_of(kernfs_node *kn);

// ---- creation ----
kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                             kgid_t gid, unsigned flags);
[[nodiscard]] int kernfs_add_one(kernfs_node *kn);
[[nodiscard]] kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode,
                                                kuid_t uid, kgid_t gid, void *priv, const void *ns);
[[nodiscard]] kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
[[nodiscard]] kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode,
                                                kuid_t uid, kgid_t gid, loff_t size,
                                                const kernfs_ops *ops, void *priv, const void *ns);
[[nodiscard]] kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name,
                                              kernfs_node *target);
void kernfs_enable_ns(kernfs_node *kn);
static inline kernfs_node *kernfs_create_dir(kernfs_node *parent, const char *name, umode_t mode,
                                             void *priv)
{
    return kernfs_create_dir_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, priv, nullptr);
}

// ---- visibility and removal ----
void kernfs_activate(kernfs_node *kn);
void kernfs_show(kernfs_node *kn, bool show);
void kernfs_remove(kernfs_node *kn);
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
static inline int kernfs_remove_by_name(kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
bool kernfs_remove_self(kernfs_node *kn);
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);
[[nodiscard]] int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
                                   const void *new_ns);
[[nodiscard]] static inline int kernfs_rename(kernfs_node *kn, kernfs_node *new_parent,
                                             const char *new_name)
{
    return kernfs_rename_ns(kn, new_parent, new_name, nullptr);
}

// ---- references ----
void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
[[nodiscard]] kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
kernfs_node *kernfs_get_parent(kernfs_node *kn);

// ---- lookup ----
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id);
kernfs_node *kernfs_node_from_dentry(dentry *dentry);
static inline kernfs_node *kernfs_find_and_get(kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}
static inline kernfs_node *kernfs_walk_and_get(kernfs_node *kn, const char *path)
{
    return kernfs_walk_and_get_ns(kn, path, nullptr);
}

// ---- names and paths ----
int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
static inline int kernfs_path(kernfs_node *kn, char *buf, size_t buflen)
{
    return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);

// ---- open files ----
void kernfs_notify(kernfs_node *kn);
__poll_t kernfs_generic_poll(kernfs_open_file *of, poll_table *pt);

// ---- super blocks, inodes, attributes ----
[[nodiscard]] int kernfs_get_tree(fs_context *fc);
void kernfs_free_fs_context(fs_context *fc);
void kernfs_kill_sb(super_block *sb);
kernfs_root *kernfs_root_from_sb(super_block *sb);
const void *kernfs_super_ns(super_block *sb);
[[nodiscard]] dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb);
struct inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
[[nodiscard]] int kernfs_setattr(kernfs_node *kn, const iattr *iattr);
[[nodiscard]] int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size);
[[nodiscard]] int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size,
                                   int flags);

// Boot: the node and attribute caches and the open-file locks.
void kernfs_init(void);

// The opening behind a file of a kernfs file (its seq_file's private data).
#include <ovrel/seq_file.h>
#include <ovrel/file.h>
static inline kernfs_open_file *kernfs_of(struct file *file)
{
    return (kernfs_open_file *)((seq_file *)file->private_data)->private_data;
}
