// Stand-ins of the security framework, the key service and audit.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/security.h>
#include <ovrel/cred.h>

// Only the capability module exists: its answers are the framework's.
STANDIN int security_capable(const cred *c, user_namespace *ns, int cap, unsigned int opts)
{
    return cap_capable(c, ns, cap, opts);
}
STANDIN int security_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                            kernel_cap_t *permitted)
{
    return cap_capget(target, effective, inheritable, permitted);
}
STANDIN int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective,
                            const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    return cap_capset(new_cred, old, effective, inheritable, permitted);
}
STANDIN int security_task_fix_setuid(cred *new_cred, const cred *old, int flags)
{
    return cap_task_fix_setuid(new_cred, old, flags);
}
// No module keeps a blob in credentials.
STANDIN int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp) { return 0; }
STANDIN int security_cred_alloc_blank(cred *c, gfp_t gfp) { return 0; }
STANDIN void security_cred_free(cred *c) {}
STANDIN int security_task_fix_setgid(cred *new_cred, const cred *old, int flags) { return 0; }
STANDIN int security_task_fix_setgroups(cred *new_cred, const cred *old) { return 0; }
STANDIN int security_task_setrlimit(task_struct *p, unsigned int resource, struct rlimit *new_rlim) { return 0; }
STANDIN int security_task_prlimit(const cred *c, const cred *tcred, unsigned int flags) { return 0; }
STANDIN int security_create_user_ns(const cred *c) { return 0; }

// No keys exist: every keyring pointer is null.
STANDIN void key_put(key *key) {}
STANDIN void key_fsuid_changed(cred *new_cred) {}
STANDIN void key_fsgid_changed(cred *new_cred) {}
STANDIN int install_thread_keyring_to_cred(cred *new_cred) { return 0; }

// No task is audited.
STANDIN bool audit_dummy_context(void) { return true; }
STANDIN void __audit_log_capset(const cred *new_cred, const cred *old) {}
// no task is audited, so no name is ever handed to audit
STANDIN filename *__audit_reusename(const __user char *uptr) { return nullptr; }
STANDIN void __audit_getname(filename *name) {}
// no security module labels inodes
STANDIN void security_d_instantiate(dentry *dentry, inode *inode) {}

// process groups, sessions and nice values: the capability module allows
STANDIN int security_task_setnice(task_struct *p, int nice) { return 0; }
STANDIN int security_task_setpgid(task_struct *p, int pgid) { return 0; }
STANDIN int security_task_getpgid(task_struct *p) { return 0; }
STANDIN int security_task_getsid(task_struct *p) { return 0; }
// no security module decides on signals
// prctl: the capability module's options, as for capable.
STANDIN int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                                unsigned long arg5)
{
    return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}
STANDIN int security_task_kill(task_struct *p, kernel_siginfo *info, int sig, const cred *c) { return 0; }

// --- inode hooks ---
// Only the capability module exists: it keeps no inode blob and no file
// capabilities, so nothing is ever refused nor stripped.
STANDIN int security_inode_alloc(inode *inode) { return 0; }
STANDIN void security_inode_free(inode *inode) {}
STANDIN int security_inode_permission(inode *inode, int mask) { return 0; }
STANDIN int security_inode_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr) { return 0; }
STANDIN int security_inode_need_killpriv(dentry *dentry) { return 0; }
STANDIN int security_inode_killpriv(user_namespace *mnt_userns, dentry *dentry) { return 0; }

// --- file status, attribute, ioctl, fcntl and extended-attribute hooks ---
// No security module beyond capabilities: these decisions all allow, and no
// module keeps attributes of its own.
STANDIN int security_inode_getattr(const path *path) { return 0; }
STANDIN int security_inode_readlink(dentry *dentry) { return 0; }
STANDIN int security_path_truncate(const path *path) { return 0; }
STANDIN int security_file_truncate(file *file) { return 0; }
STANDIN int security_path_chmod(const path *path, umode_t mode) { return 0; }
STANDIN int security_path_chown(const path *path, kuid_t uid, kgid_t gid) { return 0; }
STANDIN int security_path_chroot(const path *path) { return 0; }
STANDIN int security_file_ioctl(file *file, unsigned int cmd, unsigned long arg) { return 0; }
STANDIN int security_file_fcntl(file *file, unsigned int cmd, unsigned long arg) { return 0; }
STANDIN int security_file_mprotect(vm_area_struct *vma, unsigned long reqprot, unsigned long prot) { return 0; }
STANDIN void security_file_set_fowner(file *file) {}
STANDIN int security_file_send_sigiotask(task_struct *tsk, fown_struct *fown, int sig) { return 0; }
STANDIN int security_inode_setxattr(user_namespace *mnt_userns, dentry *dentry, const char *name,
                                    const void *value, size_t size, int flags)
{
    return 0;
}
STANDIN void security_inode_post_setxattr(dentry *dentry, const char *name, const void *value,
                                          size_t size, int flags)
{
}
STANDIN int security_inode_getxattr(dentry *dentry, const char *name) { return 0; }
STANDIN int security_inode_listxattr(dentry *dentry) { return 0; }
STANDIN int security_inode_removexattr(user_namespace *mnt_userns, dentry *dentry, const char *name)
{
    return 0;
}
STANDIN int security_inode_getsecurity(user_namespace *mnt_userns, inode *inode, const char *name,
                                       void **buffer, bool alloc)
{
    return -EOPNOTSUPP;
}
STANDIN int security_inode_setsecurity(inode *inode, const char *name, const void *value,
                                       size_t size, int flags)
{
    return -EOPNOTSUPP;
}
STANDIN int security_inode_listsecurity(inode *inode, char *buffer, size_t buffer_size) { return 0; }

// --- program execution and whole-file reads ---
// Only the capability module's exec rules: the saved and file-system ids
// follow the effective ones, and a change of ids makes the exec secure.
STANDIN int security_bprm_creds_for_exec(linux_binprm *bprm) { return 0; }
STANDIN int security_bprm_creds_from_file(linux_binprm *bprm, file *f)
{
    cred *c = bprm->cred;
    // a traced task, or one sharing its file-system context, gets no new
    // ids from a set-id program (the tracer or the sharer could take them)
    if ((bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_SHARE)) &&
        (!uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid))) {
        c->euid = c->uid;
        c->egid = c->gid;
    }
    c->suid = c->fsuid = c->euid;
    c->sgid = c->fsgid = c->egid;
    if (!uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid))
        bprm->secure_exec = 1;
    return 0;
}
STANDIN int security_bprm_check(linux_binprm *bprm) { return 0; }
STANDIN void security_bprm_committing_creds(linux_binprm *bprm) {}
STANDIN void security_bprm_committed_creds(linux_binprm *bprm) {}
STANDIN int security_kernel_read_file(file *f, int id, bool contents) { return 0; }
STANDIN int security_kernel_post_read_file(file *f, char *buf, loff_t size, int id) { return 0; }

// --- task inspection, scheduling and attributes (proc) ---
// The capability module's rule: the child's permitted capabilities must be
// within the caller's (effective ones when file-system ids are compared),
// in the caller's own user namespace; otherwise the trace capability over
// the child's namespace is needed.
STANDIN int security_ptrace_access_check(task_struct *child, unsigned int mode)
{
    int ret = 0;
    rcu_read_lock();
    const cred *c = current_cred();
    const cred *child_cred = __task_cred(child);
    kernel_cap_t caller_caps = (mode & 0x08U) ? c->cap_effective : c->cap_permitted;
    if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps)) &&
        !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}
// scheduling changes: the callers check the nice capability themselves
STANDIN int security_task_setscheduler(task_struct *p) { return 0; }
STANDIN int security_task_getscheduler(task_struct *p) { return 0; }
// no module keeps per-task attributes
STANDIN int security_getprocattr(task_struct *p, const char *lsm, const char *name, char **value) { return -EINVAL; }
STANDIN int security_setprocattr(const char *lsm, const char *name, void *value, size_t size) { return -EINVAL; }
