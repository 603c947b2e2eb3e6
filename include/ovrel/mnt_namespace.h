#pragma once
// Mount namespaces as seen from outside the mount code: copying at clone
// and unshare, references, and the namespace-file table.
#include <ovrel/types.h>

struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct proc_ns_operations;
struct ns_common;
struct dentry;
struct vfsmount;
struct file_operations;

// With CLONE_NEWNS a copy of ns's tree owned by user_ns (fs's root and
// working directory moved to the copies), else ns with one more reference.
// An error pointer on failure.
[[nodiscard]] struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
                                                struct user_namespace *user_ns,
                                                struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
// Looks `name` up in a private tree around m (consumed): the dentry, with
// its super block active and s_umount held for writing, or an error.
[[nodiscard]] struct dentry *mount_subtree(struct vfsmount *m, const char *name);
struct ns_common *from_mnt_ns(struct mnt_namespace *mnt);

extern const struct proc_ns_operations mntns_operations;
// The mount-table files of a process directory (proc).
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
