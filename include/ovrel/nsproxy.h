#pragma once
// A task's set of namespaces other than the user namespace (which lives in
// the credentials): shared and counted by the tasks that use it.
#include <ovrel/types.h>
#include <ovrel/atomic.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct user_namespace;
struct fs_struct;
struct cred;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
    struct time_namespace *time_ns;
    struct time_namespace *time_ns_for_children;
    struct cgroup_namespace *cgroup_ns;
};
extern struct nsproxy init_nsproxy;

// The new-namespace clone flags a new set is made for (the user namespace
// is the credentials' business).
#define CLONE_NEW_NAMESPACES_MASK 0x6e020080UL

// The work record of setns.
struct nsset {
    unsigned int flags;
    struct nsproxy *nsproxy;
    struct fs_struct *fs;
    const struct cred *cred;
};

[[nodiscard]] int copy_namespaces(unsigned long flags, struct task_struct *tsk);
[[nodiscard]] struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                                    struct user_namespace *user_ns,
                                                    struct fs_struct *new_fs);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long unshare_flags,
                                             struct nsproxy **new_nsp, struct cred *new_cred,
                                             struct fs_struct *new_fs);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *ns);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);

struct files_struct;
// unshare: all-or-nothing leaving of shared context and entering of new
// namespaces by the calling thread.
[[nodiscard]] int ksys_unshare(u64 unshare_flags);
// A private copy of the caller's descriptor table when it is shared and
// CLONE_SHARE_FILES asks for it (none otherwise).
[[nodiscard]] int unshare_fd(u64 unshare_flags, struct files_struct **new_fdp);
// Gives the caller a descriptor table of its own (exec, core dumps).
[[nodiscard]] int unshare_files(void);

// The namespace operations of the UTS kind (namespace files and setns).
extern const struct proc_ns_operations utsns_operations;

static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
    if (atomic_dec_and_test(&ns->count))
        free_nsproxy(ns);
}
