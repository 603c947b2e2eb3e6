#pragma once
// Mounts as the rest of the kernel sees them: the public part of a mount
// (`vfsmount`, reached through a `path`), the mount flag word, references,
// write access, and making mounts from file-system contexts.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/mount.h>

struct dentry;
struct super_block;
struct user_namespace;
struct file_system_type;
struct fs_context;
struct path;
struct file;
struct list_head;

// ---- mount flags (vfsmount::mnt_flags) ----
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
#define MNT_CURSOR 0x10000000

#define MNT_SHARED_MASK MNT_UNBINDABLE
#define MNT_USER_SETTABLE_MASK                                                               \
    (MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME |   \
     MNT_READONLY | MNT_NOSYMFOLLOW)
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
// Never taken from a caller's flag word for a new mount.
#define MNT_INTERNAL_FLAGS                                                                   \
    (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED | \
     MNT_CURSOR)
static_assert(MNT_USER_SETTABLE_MASK == 0xff);
static_assert(MNT_ATIME_MASK == 0x38);
static_assert(MNT_INTERNAL_FLAGS == 0x17005200);

// The public part of a mount.
struct vfsmount {
    struct dentry *mnt_root;    // root of the mounted subtree (counted)
    struct super_block *mnt_sb; // the mounted super block (one active reference)
    int mnt_flags;              // MNT_*
    // Id mapping of the mount: the initial user namespace means none. Read
    // with mnt_user_ns (acquire), counted when not the initial namespace.
    struct user_namespace *mnt_userns;
};
static_assert(sizeof(vfsmount) == 32);

static inline struct user_namespace *mnt_user_ns(const struct vfsmount *mnt)
{
    return __atomic_load_n(&mnt->mnt_userns, __ATOMIC_ACQUIRE);
}

// ---- references ----
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
// A mount that stays until kern_unmount: the long-term private clones.
struct vfsmount *mnt_clone_internal(const struct path *path);
[[nodiscard]] bool __mnt_is_readonly(struct vfsmount *mnt);
[[nodiscard]] bool mnt_may_suid(struct vfsmount *mnt);

// ---- write access: 0 or -EROFS ----
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
[[nodiscard]] int __mnt_want_write(struct vfsmount *mnt);
[[nodiscard]] int mnt_want_write_file(struct file *file);
[[nodiscard]] int __mnt_want_write_file(struct file *file);
void mnt_drop_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
// Called by the remount code with s_umount held: 0 or -EBUSY.
[[nodiscard]] int sb_prepare_remount_readonly(struct super_block *sb);

// ---- making mounts (error pointers on failure) ----
[[nodiscard]] struct vfsmount *vfs_create_mount(struct fs_context *fc);
[[nodiscard]] struct vfsmount *fc_mount(struct fs_context *fc);
[[nodiscard]] struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags,
                                              const char *name, void *data);
[[nodiscard]] struct vfsmount *vfs_submount(const struct dentry *mountpoint,
                                            struct file_system_type *type, const char *name,
                                            void *data);
[[nodiscard]] struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
void kern_unmount_array(struct vfsmount *mnt[], unsigned int num);
[[nodiscard]] struct vfsmount *clone_private_mount(const struct path *path);
[[nodiscard]] int finish_automount(struct vfsmount *m, const struct path *path);

// ---- lookups ----
// The counted mount on the path's dentry, or null.
[[nodiscard]] struct vfsmount *lookup_mnt(const struct path *path);
[[nodiscard]] bool path_is_mountpoint(const struct path *path);
[[nodiscard]] bool path_is_under(const struct path *p1, const struct path *p2);
[[nodiscard]] bool our_mnt(struct vfsmount *mnt);
[[nodiscard]] bool current_chrooted(void);

// ---- kernel entry points of mount(2) and umount(2) ----
[[nodiscard]] int path_mount(const char *dev_name, struct path *path, const char *type_page,
                             unsigned long flags, void *data_page);
// Consumes the path's references.
[[nodiscard]] int path_umount(struct path *path, int flags);
[[nodiscard]] bool may_mount(void);

// ---- expiry and busy tests ----
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
[[nodiscard]] int may_umount_tree(struct vfsmount *mnt);
[[nodiscard]] int may_umount(struct vfsmount *mnt);
// A file owning a detached tree (FMODE_NEED_UNMOUNT) is released.
void dissolve_on_fput(struct vfsmount *mnt);

// Detaches every mount sitting on a dentry being removed (no-op when none).
void __detach_mounts(struct dentry *dentry);

// Collected private copies, used by audit.
[[nodiscard]] struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
[[nodiscard]] int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg,
                                 struct vfsmount *root);

// The mount-namespace limit (fs.mount-max).
extern int sysctl_mount_max;

// ---- boot ----
// The early and main start-up of the name, inode, file and mount caches.
void vfs_caches_init_early(void);
void vfs_caches_init(void);
// The mount cache and hashes, the initial root file system and namespace.
void mnt_init(void);
// Registers the initial root file-system type ("rootfs").
void init_rootfs(void);
