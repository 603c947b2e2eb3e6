#pragma once
// Path walk, lookup entry points, open-time resolution, directory-modifying
// operations and symbolic-link helpers.
#include <ovrel/path.h>
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/fcntl.h>

struct dentry;
struct inode;
struct file;
struct filename;
struct qstr;
struct cred;
struct user_namespace;
struct page;

// Lookup flags: the ones marked caller are passed in, the walk manages the others.
#define LOOKUP_FOLLOW 0x0001         // caller: follow a symbolic link in the last component
#define LOOKUP_DIRECTORY 0x0002      // caller: the result must be a directory
#define LOOKUP_AUTOMOUNT 0x0004      // caller: trigger an automount point even for a plain lookup
#define LOOKUP_PARENT 0x0010         // walk: set while components before the last are walked
#define LOOKUP_REVAL 0x0020          // caller or retry: revalidation trusts no cached state
#define LOOKUP_RCU 0x0040            // walk: lock-free mode
#define LOOKUP_MOUNTPOINT 0x0080     // caller: cross mounts on the final object too
#define LOOKUP_OPEN 0x0100           // caller: the last component is being opened
#define LOOKUP_CREATE 0x0200         // caller: the last component is being created
#define LOOKUP_EXCL 0x0400           // caller: exclusive creation
#define LOOKUP_RENAME_TARGET 0x0800  // caller: the last component is a rename target
#define LOOKUP_EMPTY 0x4000          // caller: accept an empty name
#define LOOKUP_DOWN 0x8000           // caller: cross mounts on the starting point
#define LOOKUP_NO_SYMLINKS 0x010000  // caller: fail on any symbolic link
#define LOOKUP_NO_MAGICLINKS 0x020000 // caller: fail on links that jump
#define LOOKUP_NO_XDEV 0x040000      // caller: fail on any mount crossing
#define LOOKUP_BENEATH 0x080000      // caller: never leave the starting directory
#define LOOKUP_IN_ROOT 0x100000      // caller: the starting directory is the root
#define LOOKUP_CACHED 0x200000       // caller: only from the dentry cache, without sleeping
#define LOOKUP_IS_SCOPED (LOOKUP_BENEATH | LOOKUP_IN_ROOT)
// The intent flags, valid for the last component only.
#define LOOKUP_INTENT_FLAGS (LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL | LOOKUP_RENAME_TARGET)

// Kind of the last component a parent walk stopped at.
enum { COMP_NORMAL = 0, COMP_ROOT = 1, COMP_DOT = 2, COMP_DOTDOT = 3 };

// The most links (and automount points) one walk, nested walks included, may cross.
#define LINK_LIMIT 40

// Rename flags.
#define RENAME_NOREPLACE 1 // fail if the target exists
#define RENAME_EXCHANGE 2  // swap source and target, both must exist
#define RENAME_WHITEOUT 4  // leave a whiteout in place of the source

// A deferred release: run once the borrowed link text is no longer needed.
struct delayed_call {
    void (*fn)(void *arg);
    void *arg;
};
static inline void set_delayed_call(delayed_call *call, void (*fn)(void *), void *arg)
{
    call->fn = fn;
    call->arg = arg;
}
static inline void do_delayed_call(delayed_call *call)
{
    if (call->fn)
        call->fn(call->arg);
}
static inline void clear_delayed_call(delayed_call *call) { call->fn = nullptr; }

// The request of vfs_rename.
struct rename_request {
    user_namespace *old_mnt_userns;
    inode *old_dir;
    struct dentry *old_dentry;
    user_namespace *new_mnt_userns;
    inode *new_dir;
    struct dentry *new_dentry;
    inode **delegated_inode;
    unsigned int flags;
};

// ---- whole-name lookups (0 and a held path, or a negative error) ----
[[nodiscard]] int kern_path(const char *name, unsigned int flags, struct path *path);
[[nodiscard]] int user_path_at_empty(int dfd, const char __user *name, unsigned int flags,
                                     struct path *path, int *empty);
[[nodiscard]] static inline int user_path_at(int dfd, const char __user *name,
                                             unsigned int flags, struct path *path)
{
    return user_path_at_empty(dfd, name, flags, path, nullptr);
}
// The walk's root and start for relative names is (mnt, dentry).
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, vfsmount *mnt, const char *name,
                                  unsigned int flags, struct path *path);
// Does not drop the caller's reference on name; an error pointer returns its error.
[[nodiscard]] int filename_lookup(int dfd, filename *name, unsigned int flags, struct path *path,
                                  const struct path *root);
// Walks to the parent; the last component's text points into name.
[[nodiscard]] int vfs_path_parent_lookup(filename *name, unsigned int flags, struct path *parent,
                                         qstr *last, int *type, const struct path *root);
// The last component's dentry with the parent locked exclusively (the caller
// unlocks parent->dentry's inode, puts the dentry and the parent path).
[[nodiscard]] struct dentry *kern_path_locked(const char *name, struct path *parent);
// The same, with no lock kept.
[[nodiscard]] struct dentry *kern_path_parent(const char *name, struct path *parent);

// ---- creation preparation ----
// A negative dentry for the new name, the parent held in *path and locked
// exclusively, mount write access held; undo with done_path_create.
[[nodiscard]] struct dentry *kern_path_create(int dfd, const char *name, struct path *path,
                                              unsigned int lookup_flags);
[[nodiscard]] struct dentry *user_path_create(int dfd, const char __user *name, struct path *path,
                                              unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);

// ---- one component below a directory (name without slashes) ----
[[nodiscard]] struct dentry *lookup_one(user_namespace *mnt_userns, const char *name, struct dentry *base,
                                        int len);
[[nodiscard]] struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
[[nodiscard]] struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
[[nodiscard]] struct dentry *lookup_one_unlocked(user_namespace *mnt_userns, const char *name,
                                                 struct dentry *base, int len);
[[nodiscard]] struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base,
                                                     int len);
[[nodiscard]] struct dentry *lookup_one_positive_unlocked(user_namespace *mnt_userns, const char *name,
                                                          struct dentry *base, int len);
[[nodiscard]] struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base,
                                                      int len);
// No permission check: the caller holds base's inode lock exclusively and checked already.
[[nodiscard]] struct dentry *lookup_one_qstr_excl(const qstr *name, struct dentry *base,
                                                  unsigned int flags);
// Moves a device node's path onto what is mounted on "pts" beside it.
[[nodiscard]] int path_pts(struct path *path);

// ---- mounts in the walk ----
[[nodiscard]] int follow_down(struct path *path);
int follow_down_one(struct path *path);
int follow_up(struct path *path);
// For a magic link's get_link: moves the current walk to *path (consumed).
[[nodiscard]] int nd_jump_link(const struct path *path);

// ---- open-time resolution ----
[[nodiscard]] file *do_filp_open(int dfd, filename *pathname, const open_flags *op);
[[nodiscard]] file *do_file_open_root(const struct path *root, const char *name, const open_flags *op);
[[nodiscard]] file *vfs_tmpfile_open(user_namespace *mnt_userns, const struct path *parentpath, umode_t mode,
                                     int open_flag, const cred *cred);

// ---- directory-modifying operations (the directory's inode locked
// exclusively and mount write access held by the caller) ----
[[nodiscard]] int vfs_create(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode,
                             bool want_excl);
[[nodiscard]] int vfs_mkdir(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode);
[[nodiscard]] int vfs_mknod(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode,
                            dev_t dev);
[[nodiscard]] int vfs_symlink(user_namespace *mnt_userns, inode *dir, struct dentry *dentry,
                              const char *oldname);
[[nodiscard]] int vfs_mkobj(struct dentry *dentry, umode_t mode,
                            int (*f)(struct dentry *, umode_t, void *), void *arg);
[[nodiscard]] int vfs_link(struct dentry *old_dentry, user_namespace *mnt_userns, inode *dir,
                           struct dentry *new_dentry, inode **delegated_inode);
[[nodiscard]] int vfs_rmdir(user_namespace *mnt_userns, inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_unlink(user_namespace *mnt_userns, inode *dir, struct dentry *dentry,
                             inode **delegated_inode);
[[nodiscard]] int vfs_rename(rename_request *rd);
// Locks two directories for a rename (p1 the target side); answers the trap
// dentry (the one that may be neither source nor target) or null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// The system-call bodies, for callers that already hold a filename record.
[[nodiscard]] int do_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev);
[[nodiscard]] int do_mkdirat(int dfd, filename *name, umode_t mode);
[[nodiscard]] int do_rmdir(int dfd, filename *name);
[[nodiscard]] int do_unlinkat(int dfd, filename *name);
[[nodiscard]] int do_symlinkat(filename *from, int newdfd, filename *to);
[[nodiscard]] int do_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags);
[[nodiscard]] int do_renameat2(int olddfd, filename *from, int newdfd, filename *to,
                               unsigned int flags);

// ---- symbolic-link helpers ----
// The NUL-terminated target kept in page 0 of the link's page cache (dentry
// null in lock-free mode); *done is set to release the page.
[[nodiscard]] const char *page_get_link(struct dentry *dentry, inode *inode, delayed_call *done);
[[nodiscard]] const char *page_get_link_raw(struct dentry *dentry, inode *inode,
                                            delayed_call *done);
void page_put_link(void *page);
[[nodiscard]] int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
// len counts the terminating NUL.
[[nodiscard]] int page_symlink(inode *inode, const char *symname, int len);
[[nodiscard]] int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
[[nodiscard]] const char *vfs_get_link(struct dentry *dentry, delayed_call *done);
[[nodiscard]] int readlink_copy(char __user *buffer, int buflen, const char *link);
// Inode operations of links kept in page 0 (the memory file systems' links).
extern const struct inode_operations page_symlink_inode_operations;
