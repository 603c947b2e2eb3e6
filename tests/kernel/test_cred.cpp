// Credentials in the image: prepare/commit on a kernel thread, nested
// overrides, capability answers through user namespaces, per-user records
// and limit changes.
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/resource.h>
#include <ovrel/sched/signal.h>
#include <ovrel/completion.h>
#include <ovrel/kthread.h>
#include <ovrel/workqueue.h>
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/string.h>

namespace {
struct commit_arg {
    completion done;
    bool euid_changed, cred_replaced, pointers_equal, init_untouched, lost_caps;
};

int commit_thread_fn(void *data)
{
    commit_arg *a = (commit_arg *)data;
    const cred *before = current_cred();
    cred *n = prepare_creds();
    if (n) {
        n->euid = n->fsuid = KUIDT_INIT(1000);
        n->cap_effective = CAP_EMPTY_SET;
        (void)commit_creds(n); // always 0
    }
    a->euid_changed = uid_eq(current_euid(), KUIDT_INIT(1000)) && uid_eq(current_uid(), GLOBAL_ROOT_UID);
    a->cred_replaced = current_cred() != before;
    a->pointers_equal = current->cred == current->real_cred;
    a->init_untouched = uid_eq(init_cred.euid, GLOBAL_ROOT_UID) && cap_isfullset(init_cred.cap_effective);
    a->lost_caps = !capable(CAP_SYS_ADMIN);
    complete(&a->done);
    return 0;
}
} // namespace

KTEST(cred_prepare_commit_on_kernel_thread)
{
    commit_arg a = {};
    init_completion(&a.done);
    task_struct *t = kthread_run(commit_thread_fn, &a, "ktest-cred");
    KASSERT(!IS_ERR(t));
    KASSERT(wait_for_completion_timeout(&a.done, 30 * HZ) != 0);
    KEXPECT(a.euid_changed);
    KEXPECT(a.cred_replaced);
    KEXPECT(a.pointers_equal);
    KEXPECT(a.init_untouched);
    KEXPECT(a.lost_caps);
    // the caller's own credentials did not move
    KEXPECT(uid_eq(current_euid(), GLOBAL_ROOT_UID));
}

KTEST(cred_override_revert_nesting)
{
    const cred *orig = current_cred(), *real = current_real_cred();
    cred *a = prepare_creds(), *b = prepare_creds();
    KASSERT(a && b);
    a->fsuid = KUIDT_INIT(1);
    b->fsuid = KUIDT_INIT(2);
    b->cap_effective = CAP_EMPTY_SET;

    const cred *old1 = override_creds(a);
    KEXPECT(old1 == orig);
    KEXPECT(uid_eq(current_fsuid(), KUIDT_INIT(1)));
    const cred *old2 = override_creds(b);
    KEXPECT(old2 == a);
    KEXPECT(uid_eq(current_fsuid(), KUIDT_INIT(2)));
    // the subjective credentials decide, the objective ones stay
    KEXPECT(!capable(CAP_SYS_ADMIN));
    KEXPECT(current_real_cred() == real);
    KEXPECT(has_capability(current, CAP_SYS_ADMIN));
    revert_creds(old2);
    KEXPECT(current_cred() == a);
    revert_creds(old1);
    KEXPECT(current_cred() == orig);
    KEXPECT(capable(CAP_SYS_ADMIN));
    // each override's reference went back
    KEXPECT(atomic_long_read(&a->usage) == 1);
    KEXPECT(atomic_long_read(&b->usage) == 1);
    put_cred(a);
    put_cred(b);
}

KTEST(cred_user_namespace_capabilities_and_levels)
{
    cred *c = prepare_creds();
    KASSERT(c);
    c->euid = c->fsuid = KUIDT_INIT(1000);
    KASSERT(create_user_ns(c) == 0);
    user_namespace *child = c->user_ns;
    KEXPECT(child->level == 1 && child->parent == &init_user_ns);
    KEXPECT(uid_eq(child->owner, KUIDT_INIT(1000)));
    KEXPECT(cap_isfullset(c->cap_effective) && cap_isclear(c->cap_inheritable));
    // nothing maps before the map is written
    KEXPECT(!uid_valid(make_kuid(child, 0)));
    KEXPECT(from_kuid_munged(child, KUIDT_INIT(1000)) == 65534);

    // uid 1000 of the parent owns the child: every capability in it, none above
    cred *owner = prepare_creds();
    KASSERT(owner);
    owner->euid = KUIDT_INIT(1000);
    owner->cap_effective = CAP_EMPTY_SET;
    KEXPECT(cap_capable(owner, child, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0);
    KEXPECT(cap_capable(owner, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) == -EPERM);
    owner->euid = KUIDT_INIT(1001);
    KEXPECT(cap_capable(owner, child, CAP_SYS_ADMIN, CAP_OPT_NONE) == -EPERM);
    // the child's credentials hold nothing in the parent
    KEXPECT(cap_capable(c, &init_user_ns, CAP_KILL, CAP_OPT_NONE) == -EPERM);
    KEXPECT(cap_capable(c, child, CAP_KILL, CAP_OPT_NONE) == 0);
    put_cred(owner);

    // nest down to level 33; one more is refused
    int ret = 0;
    while (c->user_ns->level < 33 && !ret) {
        user_namespace *ns = c->user_ns;
        // map the owner's ids (written once, as a map write would)
        ns->uid_map.extent[0] = {.first = 0, .lower_first = 1000, .count = 1};
        ns->gid_map.extent[0] = {.first = 0, .lower_first = __kgid_val(c->egid), .count = 1};
        smp_store_release(&ns->uid_map.nr_extents, 1U);
        smp_store_release(&ns->gid_map.nr_extents, 1U);
        c->euid = KUIDT_INIT(1000);
        c->egid = make_kgid(ns, 0);
        ret = create_user_ns(c);
    }
    KEXPECT(ret == 0);
    KEXPECT(c->user_ns->level == 33);
    user_namespace *deepest = c->user_ns;
    deepest->uid_map.extent[0] = {.first = 0, .lower_first = 1000, .count = 1};
    deepest->gid_map.extent[0] = {.first = 0, .lower_first = __kgid_val(c->egid), .count = 1};
    smp_store_release(&deepest->uid_map.nr_extents, 1U);
    smp_store_release(&deepest->gid_map.nr_extents, 1U);
    KEXPECT(create_user_ns(c) == -ENOSPC);
    KEXPECT(c->user_ns == deepest);
    KEXPECT(in_userns(child, deepest) && !in_userns(deepest, child));
    // the whole chain is freed through the work item
    put_cred(c);
    rcu_barrier();
    flush_scheduled_work();
}

KTEST(cred_per_user_records_and_counts)
{
    kuid_t uid = KUIDT_INIT(4242);
    KEXPECT(find_user(uid) == nullptr);
    user_struct *u = alloc_uid(uid);
    KASSERT(u);
    KEXPECT(find_user(uid) == u);  // a second reference
    KEXPECT(alloc_uid(uid) == u);  // and a third
    free_uid(u);
    free_uid(u);
    KEXPECT(refcount_read(&u->__count) == 1);
    free_uid(u);
    KEXPECT(find_user(uid) == nullptr);
    KEXPECT(find_user(GLOBAL_ROOT_UID) == &root_user);
    free_uid(&root_user);

    // limit-charged counts in the initial namespace are not capped there:
    // the caller compares with its own resource limit
    ucounts *uc = alloc_ucounts(&init_user_ns, uid);
    KASSERT(uc);
    KEXPECT(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 5) == 5);
    KEXPECT(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 4));
    KEXPECT(!is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 5));
    KEXPECT(dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 5));
    // an object count stops at the namespace's limit and leaves nothing behind
    long saved = init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES];
    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 1;
    ucounts *one = inc_ucount(&init_user_ns, uid, UCOUNT_USER_NAMESPACES);
    KEXPECT(one == uc);
    KEXPECT(inc_ucount(&init_user_ns, uid, UCOUNT_USER_NAMESPACES) == nullptr);
    KEXPECT(atomic_long_read(&uc->ucount[UCOUNT_USER_NAMESPACES]) == 1);
    if (one)
        dec_ucount(one, UCOUNT_USER_NAMESPACES);
    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = saved;
    KEXPECT(atomic_read(&uc->count) == 1);
    put_ucounts(uc);

    // the current task's user counts carry its process charge
    KEXPECT(get_rlimit_value(current_ucounts(), UCOUNT_RLIMIT_NPROC) >= 1);
}

KTEST(cred_limits_need_privilege_to_rise)
{
    struct rlimit saved, r;
    KASSERT(do_prlimit(current, RLIMIT_CORE, nullptr, &saved) == 0);
    r = {10, 5};
    KEXPECT(do_prlimit(current, RLIMIT_CORE, &r, nullptr) == -EINVAL);
    r = {0, 4096};
    KEXPECT(do_prlimit(current, RLIMIT_CORE, &r, nullptr) == 0);
    // without CAP_SYS_RESOURCE the hard limit only goes down
    cred *weak = prepare_creds();
    KASSERT(weak);
    weak->cap_effective = CAP_EMPTY_SET;
    const cred *old = override_creds(weak);
    r = {0, 8192};
    KEXPECT(do_prlimit(current, RLIMIT_CORE, &r, nullptr) == -EPERM);
    r = {0, 2048};
    KEXPECT(do_prlimit(current, RLIMIT_CORE, &r, nullptr) == 0);
    revert_creds(old);
    put_cred(weak);
    r = {0, 0};
    KEXPECT(do_prlimit(current, RLIMIT_NOFILE + 9, nullptr, &r) == -EINVAL);
    r = {1024, sysctl_nr_open + 1};
    KEXPECT(do_prlimit(current, RLIMIT_NOFILE, &r, nullptr) == -EPERM);
    KEXPECT(do_prlimit(current, RLIMIT_CORE, &saved, nullptr) == 0);
}

KTEST(cred_map_writes_follow_the_rules)
{
    // a child namespace made by uid/gid 1000 of the initial namespace
    cred *c = prepare_creds();
    KASSERT(c);
    c->euid = c->fsuid = KUIDT_INIT(1000);
    c->egid = c->fsgid = KGIDT_INIT(1000);
    KASSERT(create_user_ns(c) == 0);
    user_namespace *ns = c->user_ns;

    // its owner, without any capability, writes (and opens) the files
    cred *owner = prepare_creds();
    KASSERT(owner);
    owner->euid = KUIDT_INIT(1000);
    owner->egid = KGIDT_INIT(1000);
    owner->cap_effective = owner->cap_permitted = CAP_EMPTY_SET;
    const cred *saved = override_creds(owner);

    KEXPECT(userns_map_write(&init_user_ns, owner, USERNS_MAP_UID, "0 0 1", 5) == -EPERM);
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_UID, "0 1000", 6) == -EINVAL);
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_UID, "0 1000 2", 8) == -EPERM); // more than its own id
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_UID, "0 1001 1", 8) == -EPERM); // someone else's
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_UID, "0 1000 1\n", 9) == 9);
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_UID, "0 1000 1\n", 9) == -EPERM); // written once
    KEXPECT(uid_eq(make_kuid(ns, 0), KUIDT_INIT(1000)));
    KEXPECT(from_kuid(ns, KUIDT_INIT(1000)) == 0);
    KEXPECT(from_kuid_munged(ns, GLOBAL_ROOT_UID) == 65534);

    // its own gid only once setgroups is denied, and then for good
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_GID, "0 1000 1", 8) == -EPERM);
    KEXPECT(userns_setgroups_write(ns, "maybe", 5) == -EINVAL);
    KEXPECT(userns_setgroups_write(ns, "deny\n", 5) == 5);
    char text[64];
    KEXPECT(proc_setgroups_show(text, sizeof(text), ns) == 5 && !strcmp(text, "deny\n"));
    KEXPECT(userns_setgroups_write(ns, "allow", 5) == -EPERM);
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_GID, "0 1000 1", 8) == 8);
    KEXPECT(userns_setgroups_write(ns, "deny", 4) == -EPERM);
    KEXPECT(!userns_may_setgroups(ns));
    // project ids need no capability
    KEXPECT(userns_map_write(ns, owner, USERNS_MAP_PROJID, "0 0 10", 6) == 6);
    revert_creds(saved);

    // mapping the parent's root needs CAP_SETFCAP of the opener
    cred *c2 = prepare_creds();
    KASSERT(c2);
    KASSERT(create_user_ns(c2) == 0);
    cred *opener = prepare_creds();
    KASSERT(opener);
    cap_lower(opener->cap_effective, CAP_SETFCAP);
    KEXPECT(userns_map_write(c2->user_ns, opener, USERNS_MAP_UID, "0 0 1", 5) == -EPERM);
    KEXPECT(userns_map_write(c2->user_ns, current_cred(), USERNS_MAP_UID, "0 0 100", 7) == 7);
    put_cred(opener);

    // what a reader sees: the initial map, and the child's from outside
    KEXPECT(userns_map_show(text, sizeof(text), &init_user_ns, &init_user_ns.uid_map, &init_user_ns,
                            USERNS_MAP_UID) == 33);
    KEXPECT(!strcmp(text, "         0          0 4294967295\n"));
    KEXPECT(userns_map_show(text, sizeof(text), ns, &ns->uid_map, &init_user_ns, USERNS_MAP_UID) == 33);
    KEXPECT(!strcmp(text, "         0       1000          1\n"));

    put_cred(owner);
    put_cred(c);
    put_cred(c2);
    rcu_barrier();
    flush_scheduled_work();
}

namespace {
struct nproc_arg {
    completion done;
    long set_ret, back_ret;
    bool marked, cleared, caps_back;
};

int nproc_thread_fn(void *data)
{
    nproc_arg *a = (nproc_arg *)data;
    struct rlimit saved, none = {0, RLIM_INFINITY};
    (void)do_prlimit(current, RLIMIT_NPROC, &none, &saved); // allowed: root lowers its own limit
    // user 2000 already runs one process somewhere
    ucounts *uc = alloc_ucounts(&init_user_ns, KUIDT_INIT(2000));
    if (uc)
        inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
    a->set_ret = __sys_setresuid(2000, 2000, 0);
    a->marked = current->flags & PF_NPROC_OVER;
    // back to root through the saved id: the root user is never over
    a->back_ret = __sys_setresuid(0, 0, 0);
    a->cleared = !(current->flags & PF_NPROC_OVER);
    a->caps_back = capable(CAP_SYS_RESOURCE);
    (void)do_prlimit(current, RLIMIT_NPROC, &saved, nullptr);
    if (uc) {
        dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
        put_ucounts(uc);
    }
    complete(&a->done);
    return 0;
}
} // namespace

KTEST(cred_setuid_marks_process_limit)
{
    nproc_arg a = {};
    init_completion(&a.done);
    task_struct *t = kthread_run(nproc_thread_fn, &a, "ktest-nproc");
    KASSERT(!IS_ERR(t));
    KASSERT(wait_for_completion_timeout(&a.done, 30 * HZ) != 0);
    KEXPECT(a.set_ret == 0);
    KEXPECT(a.marked);
    KEXPECT(a.back_ret == 0);
    KEXPECT(a.cleared);
    KEXPECT(a.caps_back);
}

#include "ktest_user.h"

KTEST(cred_user_program_drops_privilege)
{
    int status = 0; // an exit code of 0 may leave it untouched
    int ret = ktest_user_run_named("cred_drop", &status);
    if (ret == -ENOENT)
        KSKIP("no user programs in this image");
    if (ret)
        pr_err("ktest: cred_drop could not run: %d\n", ret);
    KASSERT(ret == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("ktest: cred_drop ended with status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
}
