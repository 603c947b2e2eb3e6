// Supplementary groups of the current task: membership tests and the
// getgroups/setgroups calls.
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/security.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/errno.h>

// Changes and tests the supplementary groups in the running task's credentials. setgroups checks
// privilege and size, copies and sorts the user's list, then passes it to set_current_groups,
// which uses set_groups to put it into a fresh credential copy, asks the security hook and
// commits. The copy takes its own reference to the list, so setgroups still drops the one it got
// from groups_alloc. The membership tests and getgroups read the current credentials directly.
void set_groups(cred *n, group_info *gi)
{
    put_group_info(n->group_info);
    get_group_info(gi);
    n->group_info = gi;
}

int set_current_groups(group_info *gi)
{
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    set_groups(n, gi);
    int retval = security_task_fix_setgroups(n, old);
    if (retval < 0) {
        abort_creds(n);
        return retval;
    }
    return commit_creds(n);
}

bool in_group_p(kgid_t grp)
{
    const cred *c = current_cred();
    return gid_eq(grp, c->fsgid) || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
    const cred *c = current_cred();
    return gid_eq(grp, c->egid) || groups_search(c->group_info, grp);
}

bool may_setgroups(void)
{
    user_namespace *user_ns = current_user_ns();
    return ns_capable_setid(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

static int groups_to_user(gid_t __user *grouplist, const group_info *gi)
{
    user_namespace *user_ns = current_user_ns();
    for (int i = 0; i < gi->ngroups; i++) {
        gid_t gid = from_kgid_munged(user_ns, gi->gid[i]);
        if (put_user(gid, grouplist + i))
            return -EFAULT;
    }
    return 0;
}

static int groups_from_user(group_info *gi, const gid_t __user *grouplist)
{
    user_namespace *user_ns = current_user_ns();
    for (int i = 0; i < gi->ngroups; i++) {
        gid_t gid;
        if (get_user(gid, grouplist + i))
            return -EFAULT;
        kgid_t kgid = make_kgid(user_ns, gid);
        if (!gid_valid(kgid))
            return -EINVAL;
        gi->gid[i] = kgid;
    }
    return 0;
}

SYSCALL_DEFINE2(getgroups, int, gidsetsize, gid_t __user *, grouplist)
{
    const cred *c = current_cred();
    if (gidsetsize < 0)
        return -EINVAL;
    int i = c->group_info->ngroups;
    // A size of 0 skips the copy and just reports the count, so a caller can size its buffer
    // first. With 5 groups, size 3 gives -EINVAL and size 8 gives 5.
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        if (groups_to_user(grouplist, c->group_info))
            return -EFAULT;
    }
    return i;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, const gid_t __user *, grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    // The cast makes a negative size huge, so -1 fails this same test.
    if ((unsigned int)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    int retval = groups_from_user(gi, grouplist);
    if (retval) {
        put_group_info(gi);
        return retval;
    }
    // groups_search relies on sorted order, so sorting has to come before the commit publishes the
    // list.
    groups_sort(gi);
    retval = set_current_groups(gi);
    put_group_info(gi);
    return retval;
}
