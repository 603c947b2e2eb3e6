// Credentials: preparing, committing, overriding and freeing the records
// that say whom a task acts as.
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/security.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/bug.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/binfmts.h>

static kmem_cache *cred_jar;

// Takes a reference unless the count already reached 0.
static bool atomic_long_inc_not_zero(atomic_long_t *v)
{
    long c = atomic_long_read(v);
    do {
        if (!c)
            return false;
    } while (!atomic_long_try_cmpxchg(v, &c, c + 1));
    return true;
}

// The initial (empty) list of supplementary groups.
constinit group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

// constinit: the first task uses it before any constructor could run.
constinit cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .user = INIT_USER,
    .user_ns = &init_user_ns,
    .ucounts = &init_ucounts,
    .group_info = &init_groups,
};

void __init cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0,
                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
}

// The final free, after the grace period (or at once for non_rcu records).
static void put_cred_rcu(rcu_head *rcu)
{
    cred *c = container_of(rcu, cred, rcu);
    if (atomic_long_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", c, atomic_long_read(&c->usage));
    security_cred_free(c);
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    if (c->group_info)
        put_group_info(c->group_info);
    free_uid(c->user);
    if (c->ucounts)
        put_ucounts(c->ucounts);
    put_user_ns(c->user_ns);
    kmem_cache_free(cred_jar, c);
}

void __put_cred(cred *c)
{
    BUG_ON(atomic_long_read(&c->usage) != 0);
    BUG_ON(c == current->cred);
    BUG_ON(c == current->real_cred);
    if (c->non_rcu)
        put_cred_rcu(&c->rcu);
    else
        call_rcu(&c->rcu, put_cred_rcu);
}

void exit_creds(task_struct *tsk)
{
    const cred *real = tsk->real_cred;
    const cred *subj = tsk->cred;
    tsk->real_cred = nullptr;
    tsk->cred = nullptr;
    put_cred(real);
    put_cred(subj);
}

const cred *get_task_cred(task_struct *task)
{
    const cred *c;
    rcu_read_lock();
    // A record whose count reached 0 is on its way out: read again until
    // the task's new pointer shows.
    do {
        c = __task_cred(task);
        BUG_ON(!c);
    } while (!atomic_long_inc_not_zero(&const_cast<cred *>(c)->usage));
    rcu_read_unlock();
    return c;
}

cred *cred_alloc_blank(void)
{
    cred *n = (cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
    if (!n)
        return nullptr;
    atomic_long_set(&n->usage, 1);
    if (security_cred_alloc_blank(n, GFP_KERNEL) < 0) {
        abort_creds(n);
        return nullptr;
    }
    return n;
}

// A private copy of `old` with its own references (the blob left for the
// security modules to fill).
static cred *dup_cred(const cred *old)
{
    cred *n = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
    if (!n)
        return nullptr;
    *n = *old;
    n->non_rcu = 0;
    atomic_long_set(&n->usage, 1);
    get_group_info(n->group_info);
    get_uid(n->user);
    get_user_ns(n->user_ns);
    // FIXME: the key service takes its references on the four keyrings.
    n->security = nullptr;
    n->ucounts = get_ucounts(n->ucounts);
    if (!n->ucounts)
        goto error;
    if (security_prepare_creds(n, old, GFP_KERNEL) < 0)
        goto error;
    return n;
error:
    abort_creds(n);
    return nullptr;
}

cred *prepare_creds(void)
{
    return dup_cred(current->cred);
}

cred *prepare_exec_creds(void)
{
    cred *n = prepare_creds();
    if (!n)
        return n;
    // a program never inherits the thread or process keyring
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    key_put(n->process_keyring);
    n->process_keyring = nullptr;
    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    return n;
}

cred *prepare_kernel_cred(task_struct *daemon)
{
    const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    cred *n = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
    if (!n) {
        put_cred(old);
        return nullptr;
    }
    *n = *old;
    n->non_rcu = 0;
    atomic_long_set(&n->usage, 1);
    get_uid(n->user);
    get_user_ns(n->user_ns);
    get_group_info(n->group_info);
    n->jit_keyring = KEY_REQKEY_DEFKL_THREAD_KEYRING;
    n->session_keyring = nullptr;
    n->process_keyring = nullptr;
    n->thread_keyring = nullptr;
    n->request_key_auth = nullptr;
    n->security = nullptr;
    n->ucounts = get_ucounts(n->ucounts);
    if (!n->ucounts || security_prepare_creds(n, old, GFP_KERNEL) < 0) {
        put_cred(old);
        abort_creds(n);
        return nullptr;
    }
    put_cred(old);
    return n;
}

int set_cred_ucounts(cred *n)
{
    ucounts *old = n->ucounts;
    if (old && old->ns == n->user_ns && uid_eq(old->uid, n->uid))
        return 0;
    ucounts *nu = alloc_ucounts(n->user_ns, n->uid);
    if (!nu)
        return -EAGAIN;
    n->ucounts = nu;
    if (old)
        put_ucounts(old);
    return 0;
}

int copy_creds(task_struct *p, u64 clone_flags)
{
    if (!p->cred->thread_keyring && (clone_flags & CLONE_SAME_GROUP)) {
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        inc_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
        return 0;
    }
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (clone_flags & CLONE_NEW_USER) {
        int ret = create_user_ns(n);
        if (!ret)
            ret = set_cred_ucounts(n);
        if (ret < 0) {
            put_cred(n);
            return ret;
        }
    }
    // a thread keyring is never inherited: a new thread gets an empty one
    if (n->thread_keyring) {
        key_put(n->thread_keyring);
        n->thread_keyring = nullptr;
        if (clone_flags & CLONE_SAME_GROUP) {
            int ret = install_thread_keyring_to_cred(n);
            if (ret < 0) {
                put_cred(n);
                return ret;
            }
        }
    }
    if (!(clone_flags & CLONE_SAME_GROUP)) {
        key_put(n->process_keyring);
        n->process_keyring = nullptr;
    }
    p->cred = p->real_cred = get_cred(n);
    inc_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    return 0;
}

// Whether the permitted set of `set` lies within that of `subset`'s
// predecessor: same namespace and a subset, or a namespace the old
// credentials own (a child of theirs, at any depth below).
static bool cred_cap_issubset(const cred *set, const cred *subset)
{
    const user_namespace *set_ns = set->user_ns;
    const user_namespace *subset_ns = subset->user_ns;
    if (set_ns == subset_ns)
        return cap_issubset(subset->cap_permitted, set->cap_permitted);
    for (; subset_ns != &init_user_ns; subset_ns = subset_ns->parent) {
        if (subset_ns->parent == set_ns && uid_eq(subset_ns->owner, set->euid))
            return true;
    }
    return false;
}

// A task that changed identity loses its parent-death signal, ordered
// before the new credentials are published.
// FIXME: the address space's dumpable flag falls back to the set-id
// default here once program execution keeps it.
static void cred_identity_changed(task_struct *task)
{
    // what the old identity left in memory is not the new one's to read:
    // the address space falls back to the set-id default
    if (task->mm)
        set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
    smp_wmb();
}

int commit_creds(cred *n)
{
    task_struct *task = current;
    const cred *old = task->real_cred;

    BUG_ON(task->cred != old);
    BUG_ON(atomic_long_read(&n->usage) < 1);

    get_cred(n); // one for each pointer
    if (!uid_eq(old->euid, n->euid) || !gid_eq(old->egid, n->egid) || !uid_eq(old->fsuid, n->fsuid) ||
        !gid_eq(old->fsgid, n->fsgid) || !cred_cap_issubset(old, n))
        cred_identity_changed(task);

    if (!uid_eq(n->fsuid, old->fsuid))
        key_fsuid_changed(n);
    if (!gid_eq(n->fsgid, old->fsgid))
        key_fsgid_changed(n);

    if (n->user != old->user || n->user_ns != old->user_ns)
        inc_rlimit_ucounts(n->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    rcu_assign_pointer(task->real_cred, n);
    rcu_assign_pointer(task->cred, n);
    if (n->user != old->user || n->user_ns != old->user_ns)
        dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);

    // FIXME: the process connector reports the user-id (4) and group-id
    // (0x40) change events once it exists.

    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(cred *n)
{
    BUG_ON(atomic_long_read(&n->usage) < 1);
    put_cred(n);
}

const cred *override_creds(const cred *n)
{
    const cred *old = current->cred;
    get_cred(n);
    rcu_assign_pointer(current->cred, n);
    return old;
}

void revert_creds(const cred *old)
{
    const cred *override = current->cred;
    rcu_assign_pointer(current->cred, old);
    put_cred(override);
}

int cred_fscmp(const cred *a, const cred *b)
{
    if (a == b)
        return 0;
    if (uid_lt(a->fsuid, b->fsuid))
        return -1;
    if (uid_gt(a->fsuid, b->fsuid))
        return 1;
    if (gid_lt(a->fsgid, b->fsgid))
        return -1;
    if (gid_gt(a->fsgid, b->fsgid))
        return 1;
    const group_info *ga = a->group_info, *gb = b->group_info;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups != gb->ngroups)
        return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++) {
        if (gid_lt(ga->gid[i], gb->gid[i]))
            return -1;
        if (gid_gt(ga->gid[i], gb->gid[i]))
            return 1;
    }
    return 0;
}
