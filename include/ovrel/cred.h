#pragma once
// Credentials: the identity a task acts with (ids, capability sets, secure
// bits, keyrings, user namespace, per-user records, supplementary groups).
// A published record is never changed: a task that wants other credentials
// prepares a private copy (prepare_creds), edits it and commits it
// (commit_creds), which replaces its two pointers in one step.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/refcount.h>
#include <ovrel/list.h>
#include <ovrel/percpu_counter.h>
#include <ovrel/ratelimit.h>
#include <ovrel/rcupdate.h>
#include <ovrel/capability.h>
#include <ovrel/uidgid.h>
#include <ovrel/sched.h>

struct key;
struct user_namespace;
struct ucounts;
struct file;

// Task flags of this area (task_struct.flags).
#ifndef PF_USED_SUPERPRIV
#define PF_USED_SUPERPRIV 0x00000100U // a capability check succeeded (process accounting)
#endif
#ifndef PF_NPROC_OVER
#define PF_NPROC_OVER 0x00001000U // the real user was over its process limit at a set-id call
#endif

// ---- supplementary groups ----

// A shared, sorted, immutable list of kernel group ids.
struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};
static_assert(__builtin_offsetof(group_info, gid) == 8);
#define NGROUPS_MAX 65536

extern group_info init_groups;

[[nodiscard]] group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *group_info);
void groups_sort(group_info *group_info);
[[nodiscard]] bool groups_search(const group_info *group_info, kgid_t grp);
struct cred;
void set_groups(cred *new_cred, group_info *group_info);
[[nodiscard]] int set_current_groups(group_info *group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);

static inline group_info *get_group_info(group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}

// ---- per-user records ----

// One per kernel uid while anything holds it: what several subsystems charge
// to a user.
struct user_struct {
    refcount_t __count;
    percpu_counter epoll_watches;
    unsigned long unix_inflight;
    atomic_long_t pipe_bufs;
    hlist_node uidhash_node;
    kuid_t uid;
    atomic_long_t locked_vm;
    atomic_t nr_watches;
    rate_limit_state ratelimit; // 100 messages a second
};

extern user_struct root_user;
#define INIT_USER (&root_user)

[[nodiscard]] user_struct *alloc_uid(kuid_t uid);
[[nodiscard]] user_struct *find_user(kuid_t uid);
void free_uid(user_struct *up);
static inline user_struct *get_uid(user_struct *u)
{
    refcount_inc(&u->__count);
    return u;
}

// ---- credentials ----

struct cred {
    atomic_long_t usage;
    kuid_t uid;   // real user id
    kgid_t gid;   // real group id
    kuid_t suid;  // saved user id
    kgid_t sgid;  // saved group id
    kuid_t euid;  // effective user id
    kgid_t egid;  // effective group id
    kuid_t fsuid; // file-system user id
    kgid_t fsgid; // file-system group id
    unsigned int securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;    // bounding set
    kernel_cap_t cap_ambient;
    unsigned char jit_keyring; // default keyring of key requests
    key *session_keyring;
    key *process_keyring;
    key *thread_keyring;
    key *request_key_auth;
    void *security;        // the security modules' blob
    user_struct *user;     // the real user's record
    user_namespace *user_ns;
    ucounts *ucounts;      // (user_ns, uid) counts
    group_info *group_info;
    union {
        int non_rcu; // may be freed at once, without a grace period
        rcu_head rcu;
    };
};

// Default keyring of key requests: the thread keyring.
#define KEY_REQKEY_DEFKL_THREAD_KEYRING 1

extern cred init_cred;

void cred_init(void);
[[nodiscard]] cred *prepare_creds(void);
[[nodiscard]] cred *prepare_exec_creds(void);
[[nodiscard]] cred *prepare_kernel_cred(task_struct *daemon);
[[nodiscard]] cred *cred_alloc_blank(void);
int commit_creds(cred *new_cred);
void abort_creds(cred *new_cred);
[[nodiscard]] const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
[[nodiscard]] const cred *get_task_cred(task_struct *task);
// Fork: the new task's credentials (clone flags decide sharing).
[[nodiscard]] int copy_creds(task_struct *p, u64 clone_flags);
// A dead task drops both its credential pointers.
void exit_creds(task_struct *tsk);
// Re-points new's ucounts to (user_ns, uid); 0 or -EAGAIN.
[[nodiscard]] int set_cred_ucounts(cred *new_cred);
void __put_cred(cred *c);
// Whether a and b are the same subjective identity (0) or an arbitrary but
// stable order of the two (-1, 1).
int cred_fscmp(const cred *a, const cred *b);

static inline cred *get_new_cred(cred *c)
{
    atomic_long_inc(&c->usage);
    return c;
}
static inline const cred *get_cred(const cred *c)
{
    if (!c)
        return c;
    atomic_long_inc(&const_cast<cred *>(c)->usage);
    return c;
}
static inline void put_cred(const cred *c)
{
    if (!c)
        return;
    cred *nc = const_cast<cred *>(c);
    if (atomic_long_dec_and_test(&nc->usage))
        __put_cred(nc);
}

// The current task's subjective and objective credentials. The task changes
// only its own, so reading them needs no lock.
static inline const cred *current_cred(void) { return rcu_dereference_protected(current->cred, 1); }
static inline const cred *current_real_cred(void) { return rcu_dereference_protected(current->real_cred, 1); }
#define current_cred_xxx(xxx) (current_cred()->xxx)
#define current_uid() (current_cred_xxx(uid))
#define current_gid() (current_cred_xxx(gid))
#define current_euid() (current_cred_xxx(euid))
#define current_egid() (current_cred_xxx(egid))
#define current_suid() (current_cred_xxx(suid))
#define current_sgid() (current_cred_xxx(sgid))
#define current_fsuid() (current_cred_xxx(fsuid))
#define current_fsgid() (current_cred_xxx(fsgid))
#define current_cap() (current_cred_xxx(cap_effective))
#define current_user() (current_cred_xxx(user))
#define current_ucounts() (current_cred_xxx(ucounts))
static inline user_namespace *current_user_ns(void) { return current_cred()->user_ns; }

// A field of another task's objective credentials, read under RCU.
#define task_cred_xxx(task, xxx)                                   \
    ({                                                             \
        rcu_read_lock();                                           \
        auto ___val = rcu_dereference((task)->real_cred)->xxx;     \
        rcu_read_unlock();                                         \
        ___val;                                                    \
    })
#define task_uid(task) (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))
#define task_ucounts(task) (task_cred_xxx((task), ucounts))
// A task's objective credentials inside an RCU read section.
#define __task_cred(task) rcu_dereference((task)->real_cred)

static inline bool issecure(const cred *c, int bit) { return c->securebits & issecure_mask(bit); }

// The identity calls' bodies (also the 16-bit forms').
long __sys_setuid(uid_t uid);
long __sys_setreuid(uid_t ruid, uid_t euid);
long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long __sys_setfsuid(uid_t uid);
long __sys_setgid(gid_t gid);
long __sys_setregid(gid_t rgid, gid_t egid);
long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long __sys_setfsgid(gid_t gid);
