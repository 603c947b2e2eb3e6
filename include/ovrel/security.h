#pragma once
// Hooks of the security framework, as credentials, capabilities, identity
// calls and resource limits call them; 0 allows. Declared ahead of their
// implementation: until the framework exists the capability module's
// defaults answer (kernel/standins/security.cpp).
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/capability.h>

struct cred;
struct task_struct;
struct user_namespace;
struct rlimit;
struct group_info;

// Kinds of id change passed to the fix-setuid and fix-setgid hooks.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// prlimit access flags.
#define LSM_PRLIMIT_READ 1
#define LSM_PRLIMIT_WRITE 2

int security_capable(const cred *c, user_namespace *ns, int cap, unsigned int opts);
int security_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted);
int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp);
int security_cred_alloc_blank(cred *c, gfp_t gfp);
void security_cred_free(cred *c);
int security_task_fix_setuid(cred *new_cred, const cred *old, int flags);
int security_task_fix_setgid(cred *new_cred, const cred *old, int flags);
int security_task_fix_setgroups(cred *new_cred, const cred *old);
int security_task_setrlimit(task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_prlimit(const cred *c, const cred *tcred, unsigned int flags);
int security_create_user_ns(const cred *c);
int security_task_setnice(task_struct *p, int nice);
int security_task_setpgid(task_struct *p, int pgid);
int security_task_getpgid(task_struct *p);
int security_task_getsid(task_struct *p);
// declared ahead of its implementation (signals)
struct kernel_siginfo;
// Whether the sender (or, with c, those credentials) may signal p.
int security_task_kill(task_struct *p, kernel_siginfo *info, int sig, const cred *c);
// Whether the current task may inspect or control child with the access
// mode of ptrace_may_access (declared ahead of the framework): 0 or -EPERM.
int security_ptrace_access_check(task_struct *child, unsigned int mode);

// The key service.
struct key;
void key_put(key *key);
void key_fsuid_changed(cred *new_cred);
void key_fsgid_changed(cred *new_cred);
int install_thread_keyring_to_cred(cred *new_cred);
// Audit: whether the current task is audited, and its capset record.
bool audit_dummy_context(void);
void __audit_log_capset(const cred *new_cred, const cred *old);
// Path names of the current system call (declared ahead of their
// implementation): a record already made from the same user pointer, with a
// new reference, or null; and the registration of a new record.
struct filename;
filename *__audit_reusename(const __user char *uptr);
void __audit_getname(filename *name);
// A dentry is given its inode (declared ahead of its implementation).
struct dentry;
struct inode;
void security_d_instantiate(dentry *dentry, inode *inode);

// --- inode hooks (the inode cache, permission checks and attribute changes) ---
struct inode;
struct dentry;
struct iattr;
// The inode's security blob: 0 or -ENOMEM; freed with security_inode_free.
int security_inode_alloc(inode *inode);
void security_inode_free(inode *inode);
int security_inode_permission(inode *inode, int mask);
int security_inode_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr);
// > 0 when a write must remove security privileges (file capabilities).
int security_inode_need_killpriv(dentry *dentry);
int security_inode_killpriv(user_namespace *mnt_userns, dentry *dentry);

// --- file status, attribute, ioctl, fcntl and extended-attribute hooks ---
// declared ahead of their implementation (security framework)
#include <ovrel/uidgid.h>
struct path;
struct file;
struct dentry;
struct inode;
struct fown_struct;
int security_inode_getattr(const path *path);
int security_inode_readlink(dentry *dentry);
int security_path_truncate(const path *path);
int security_file_truncate(file *file);
int security_path_chmod(const path *path, umode_t mode);
int security_path_chown(const path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(const path *path);
int security_file_ioctl(file *file, unsigned int cmd, unsigned long arg);
int security_file_fcntl(file *file, unsigned int cmd, unsigned long arg);
struct vm_area_struct;
// A protection change of an area (reqprot as asked, prot after read-implies-exec).
int security_file_mprotect(vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
void security_file_set_fowner(file *file);
int security_file_send_sigiotask(task_struct *tsk, fown_struct *fown, int sig);
int security_inode_setxattr(user_namespace *mnt_userns, dentry *dentry, const char *name,
                            const void *value, size_t size, int flags);
void security_inode_post_setxattr(dentry *dentry, const char *name, const void *value, size_t size,
                                  int flags);
int security_inode_getxattr(dentry *dentry, const char *name);
int security_inode_listxattr(dentry *dentry);
int security_inode_removexattr(user_namespace *mnt_userns, dentry *dentry, const char *name);
// A module's own attribute value (alloc: into a new buffer at *buffer):
// its length, or -EOPNOTSUPP when no module keeps name.
int security_inode_getsecurity(user_namespace *mnt_userns, inode *inode, const char *name,
                               void **buffer, bool alloc);
int security_inode_setsecurity(inode *inode, const char *name, const void *value, size_t size,
                               int flags);
int security_inode_listsecurity(inode *inode, char *buffer, size_t buffer_size);

// Program execution and whole-file reads. Declared ahead of their
// implementation.
struct linux_binprm;
struct file;
int security_bprm_creds_for_exec(linux_binprm *bprm);
int security_bprm_creds_from_file(linux_binprm *bprm, file *f);
int security_bprm_check(linux_binprm *bprm);
void security_bprm_committing_creds(linux_binprm *bprm);
void security_bprm_committed_creds(linux_binprm *bprm);
int security_kernel_read_file(file *f, int id, bool contents);
int security_kernel_post_read_file(file *f, char *buf, loff_t size, int id);
