#pragma once
// The state of one path walk and the steps the namei files share.
//
// Locking: a walk holds no lock across components. In lock-free (RCU) mode
// it holds no reference either and validates what it read with the
// dentries' sequence counts, mount_lock's and rename_lock's; in reference
// mode every path it keeps is counted. The parent directory's i_rwsem is
// taken (shared) only around a file-system lookup.
#include <ovrel/fs.h>
#include <ovrel/namei.h>
#include <ovrel/filename.h>
#include <ovrel/mount.h>

struct nameidata;

// One symbolic link being expanded.
struct saved_link {
    struct path link;      // counted in reference mode
    delayed_call done;     // releases what get_link lent out
    const char *name;      // the rest of the name after the link
    unsigned int seq;      // the link dentry's sequence count (RCU mode)
};

// Walk state bits.
#define STATE_ROOT_GIVEN 1 // the caller supplied root and keeps it alive
#define STATE_ROOT_HELD 2  // the walk took references on root
#define STATE_JUMPED 4     // cur was reached by a jump: weak revalidation at the end

// Step flags of walk_component and step_into.
#define STEP_TRAILING 1
#define STEP_MORE 2
#define STEP_NOFOLLOW 4

#define EMBEDDED_LEVELS 2

struct nameidata {
    struct path cur;
    qstr component;
    struct path root;
    inode *cur_inode;
    unsigned int flags;
    unsigned int state;
    unsigned int cur_seq;
    unsigned int child_seq;
    unsigned int mount_seq;
    unsigned int rename_seq;
    int component_type;
    int depth;
    int links_followed;
    saved_link *links;
    saved_link inline_links[EMBEDDED_LEVELS];
    filename *name;
    nameidata *outer;
    unsigned int root_dentry_seq;
    int start_fd;
    kuid_t parent_owner;
    umode_t parent_mode;
};

// ---- walk core (namei.cpp) ----
void set_nameidata(nameidata *nd, int dfd, filename *name, const struct path *root);
void restore_nameidata(void);
[[nodiscard]] const char *path_init(nameidata *nd, unsigned int flags);
[[nodiscard]] int link_path_walk(const char *name, nameidata *nd);
[[nodiscard]] const char *walk_component(nameidata *nd, int step_flags);
[[nodiscard]] struct dentry *lookup_fast(nameidata *nd);
[[nodiscard]] struct dentry *__lookup_slow(const qstr *name, struct dentry *dir, unsigned int flags);
[[nodiscard]] bool try_to_unlazy(nameidata *nd);
[[nodiscard]] bool try_to_unlazy_next(nameidata *nd, struct dentry *dentry);
[[nodiscard]] int complete_walk(nameidata *nd);
void terminate_walk(nameidata *nd);
[[nodiscard]] int path_lookupat(nameidata *nd, unsigned int flags, struct path *path);
void leave_rcu(nameidata *nd);
// Drops the innermost saved link (its release runs; its path is put in reference mode).
void put_link(nameidata *nd);
// Revalidates a dentry found in the cache: >0 valid, 0 stale, <0 error.
[[nodiscard]] int d_revalidate(struct dentry *dentry, unsigned int flags);
[[nodiscard]] int __filename_parentat(int dfd, filename *name, unsigned int flags,
                                      struct path *parent, qstr *last, int *type,
                                      const struct path *root);
// The mount's id mapping of the walk's current position.
static inline user_namespace *nd_userns(const nameidata *nd) { return mnt_user_ns(nd->cur.mnt); }

// ---- mounts, "..", links (namei_mount.cpp) ----
[[nodiscard]] const char *step_into(nameidata *nd, int flags, struct dentry *dentry);
[[nodiscard]] const char *handle_dots(nameidata *nd, int type);
[[nodiscard]] int set_root(nameidata *nd);
[[nodiscard]] int nd_jump_root(nameidata *nd);
[[nodiscard]] int handle_lookup_down(nameidata *nd);
// Legitimizes the saved links in RCU mode (false: leave with -ECHILD).
[[nodiscard]] bool legitimize_links(nameidata *nd);
// Takes references on path validated against seq and the walk's mount_seq.
[[nodiscard]] bool legitimize_path(nameidata *nd, struct path *path, unsigned int seq);
void drop_links(nameidata *nd);
// The same against a given mount sequence (choosing a mount point outside a walk).
[[nodiscard]] bool legitimize_path_seq_public(struct path *path, unsigned int seq, unsigned int mseq);

// ---- lookups (namei_lookup.cpp) ----
[[nodiscard]] struct dentry *lookup_dcache(const qstr *name, struct dentry *dir, unsigned int flags);
[[nodiscard]] struct dentry *filename_create(int dfd, filename *name, struct path *path,
                                             unsigned int lookup_flags);
// Whether the error from a walk asks for one more try with LOOKUP_REVAL.
static inline bool retry_estale(long error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}

// ---- open (namei_open.cpp) ----
[[nodiscard]] int vfs_tmpfile(user_namespace *mnt_userns, const struct path *parentpath,
                              struct file *file, umode_t mode);
// Truncates dentry's inode to length with the given time bits (ATTR_*);
// filp is the file of an open that truncates, or null.
// Declared ahead of its implementation with the file-attribute calls.
[[nodiscard]] int do_truncate(user_namespace *mnt_userns, struct dentry *dentry, loff_t length,
                              unsigned int time_attrs, struct file *filp);

// ---- directory changes (namei_dir.cpp) ----
// The mode a new object gets: set-group-id stripped where not allowed, umask
// removed unless the directory applies default ACLs.
[[nodiscard]] umode_t vfs_prepare_mode(user_namespace *mnt_userns, const struct inode *dir, umode_t mode,
                                       umode_t mask_perms, umode_t type);
// Break a write delegation on inode, without waiting.
[[nodiscard]] int try_break_deleg(struct inode *inode, struct inode **delegated_inode);
[[nodiscard]] int break_deleg_wait(struct inode **delegated_inode);
