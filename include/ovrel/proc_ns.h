#pragma once
// The operation table of one kind of namespace, as the namespace files and
// setns use it.
#include <ovrel/types.h>

struct ns_common;
struct nsset;
struct task_struct;
struct user_namespace;

struct proc_ns_operations {
    const char *name;
    const char *real_ns_name; // the name the link shows, when not `name`
    int type;                 // the kind's clone flag
    ns_common *(*get)(task_struct *task);
    void (*put)(ns_common *ns);
    int (*install)(nsset *nsset, ns_common *ns);
    user_namespace *(*owner)(ns_common *ns);
    ns_common *(*get_parent)(ns_common *ns);
};

// --- namespace files (the internal "nsfs" file system) ---
struct path;
struct file;
struct vfsmount;

// The internal mount of the namespace files, made at boot.
extern vfsmount *nsfs_mnt;
void nsfs_init(void);

// Hands out a namespace from private data (NULL: gone) for ns_get_path_cb.
typedef ns_common *ns_get_path_helper_t(void *data);
[[nodiscard]] int ns_get_path_cb(path *path, ns_get_path_helper_t *ns_get_cb, void *private_data);
// The path of task's namespace of the kind ns_ops names (counted).
[[nodiscard]] int ns_get_path(path *path, task_struct *task, const proc_ns_operations *ns_ops);
// A new close-on-exec descriptor of the namespace get_ns relates to ns.
[[nodiscard]] int open_related_ns(ns_common *ns, ns_common *(*get_ns)(ns_common *ns));
long ns_ioctl(file *filp, unsigned int ioctl, unsigned long arg);
// The text of a namespace link, "mnt:[4026531841]", or -ENOENT.
int ns_get_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ns_ops);
bool proc_ns_file(const file *file);
// A counted namespace file of fd, or -EBADF / -EINVAL.
[[nodiscard]] file *proc_ns_fget(int fd);
bool ns_match(const ns_common *ns, dev_t dev, ino_t ino);
