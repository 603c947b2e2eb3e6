// Permission checks: whether the current task may do something to an
// inode as seen through the mount it was reached by, the open-time and
// deletion rules, hard-link and sticky-directory protections.
#include "inode_internal.h"
#include "inode_rules.h"
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/mount.h>
#include <ovrel/posix_acl.h>
#include <ovrel/security.h>
#include <ovrel/user_namespace.h>
#include <ovrel/init.h>
#include <ovrel/sysctl.h>

#ifndef DCACHE_NFSFS_RENAMED
#define DCACHE_NFSFS_RENAMED 0x1000 // moved aside by a network file system for deletion
#endif

// The protected-files switches (fs.protected_*).
int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;
// Starts at 0, which is also what may_create_in_sticky passes for file types outside the rule. The
// table lets this and the next switch go up to 2, the two above only to 1.
int sysctl_protected_fifos;
int sysctl_protected_regular;

// ---- sysctl: fs.protected_{symlinks,hardlinks,fifos,regular} ----
static ctl_table namei_sysctls[] = {
    {.procname = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "protected_fifos", .data = &sysctl_protected_fifos, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "protected_regular", .data = &sysctl_protected_regular, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {},
};

static int __init init_fs_namei_sysctls(void)
{
    register_sysctl_init("fs", namei_sysctls);
    return 0;
}
fs_initcall(init_fs_namei_sysctls);
// ---- end sysctl ----

// --- ids and capabilities ----------------------------------------------------------------

kuid_t mapped_fsuid(user_namespace *mnt_userns, user_namespace *fs_userns)
{
    return mapped_kuid_user(mnt_userns, fs_userns, current_fsuid());
}

kgid_t mapped_fsgid(user_namespace *mnt_userns, user_namespace *fs_userns)
{
    return mapped_kgid_user(mnt_userns, fs_userns, current_fsgid());
}

bool fsuidgid_has_mapping(super_block *sb, user_namespace *mnt_userns)
{
    user_namespace *fs_userns = sb->s_user_ns;
    kuid_t kuid = mapped_fsuid(mnt_userns, fs_userns);
    // An id can be valid and still have no mapping in the file system's namespace, and then it
    // could not be stored there; both tests must pass for the user and for the group.
    if (!uid_valid(kuid) || !kuid_has_mapping(fs_userns, kuid))
        return false;
    kgid_t kgid = mapped_fsgid(mnt_userns, fs_userns);
    return gid_valid(kgid) && kgid_has_mapping(fs_userns, kgid);
}

bool privileged_wrt_inode_uidgid(user_namespace *ns, user_namespace *mnt_userns, const inode *inode)
{
    return kuid_has_mapping(ns, i_uid_into_mnt(mnt_userns, inode)) &&
           kgid_has_mapping(ns, i_gid_into_mnt(mnt_userns, inode));
}

bool capable_wrt_inode_uidgid(user_namespace *mnt_userns, const inode *inode, int cap)
{
    user_namespace *ns = current_user_ns();
    // The capability alone is not enough. If the task's namespace maps kuids 1000 to 1999 and the
    // inode's owner is 5000, ns_capable may say yes, but privileged_wrt_inode_uidgid says no.
    return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, mnt_userns, inode);
}

static bool subject_in_group(const perm_subject *s, kgid_t gid) { return in_group_p(gid); }

static bool subject_capable(const perm_subject *s, int cap, perm_cap_scope scope)
{
    auto *ctx = (const inode_subject_ctx *)s->ctx;
    switch (scope) {
    case PERM_CAP_INODE:
        return capable_wrt_inode_uidgid(ctx->mnt_userns, ctx->inode, cap);
    // Looser than PERM_CAP_INODE: only the owner has to be mapped in the task's namespace, the
    // group is not looked at.
    case PERM_CAP_OWNER_NS: {
        user_namespace *ns = current_user_ns();
        return kuid_has_mapping(ns, i_uid_into_mnt(ctx->mnt_userns, ctx->inode)) && ns_capable(ns, cap);
    }
    case PERM_CAP_SB_NS:
        return ns_capable(ctx->inode->i_sb->s_user_ns, cap);
    case PERM_CAP_INIT_NS:
        return capable(cap);
    }
    return false;
}

// Only the fsuid is copied; groups and capabilities are asked of the current task through the
// callbacks when a rule needs them. The subject must therefore be used by the task that built it,
// and ctx, which s points to, must outlive it.
void perm_subject_current(perm_subject *s, inode_subject_ctx *ctx, user_namespace *mnt_userns, const inode *inode)
{
    ctx->mnt_userns = mnt_userns;
    ctx->inode = inode;
    s->fsuid = current_fsuid();
    s->in_group = subject_in_group;
    s->capable = subject_capable;
    s->ctx = ctx;
}

void perm_object_of(perm_object *o, user_namespace *mnt_userns, const inode *inode)
{
    o->mode = inode->i_mode;
    o->uid = i_uid_into_mnt(mnt_userns, inode);
    o->gid = i_gid_into_mnt(mnt_userns, inode);
    // No ACL by default; generic_permission fills in both fields when the inode uses ACLs.
    o->check_acl = nullptr;
    o->ctx = nullptr;
}

// --- generic_permission -----------------------------------------------------------------------

struct acl_check_ctx {
    user_namespace *mnt_userns;
    inode *inode;
};

// Returns 1 when the inode has no access ACL, to keep that apart from 0 for granted and a negative
// errno. The two branches differ in ownership: the cached RCU lookup hands out no reference,
// get_acl does, so only the second path ends in posix_acl_release.
static int check_acl(const perm_object *o, const perm_subject *s, int mask)
{
    auto *ctx = (const acl_check_ctx *)o->ctx;
    inode *inode = ctx->inode;
    posix_acl *acl;

    if (mask & MAY_NOT_BLOCK) {
        acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return 1;
        if (is_uncached_acl(acl))
            return -ECHILD; // not read yet: only a walk with references may read it
        return posix_acl_permission(ctx->mnt_userns, inode, acl, mask);
    }

    acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (!acl)
        return 1;
    int error = posix_acl_permission(ctx->mnt_userns, inode, acl, mask);
    posix_acl_release(acl);
    return error;
}

int generic_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    perm_subject s;
    inode_subject_ctx sctx;
    perm_object o;
    acl_check_ctx actx = {mnt_userns, inode};

    perm_subject_current(&s, &sctx, mnt_userns, inode);
    perm_object_of(&o, mnt_userns, inode);
    if (IS_POSIXACL(inode)) {
        o.check_acl = check_acl;
        o.ctx = &actx;
    }
    return perm_generic(&o, &s, mask);
}

static int do_inode_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    // IOP_FASTPERM remembers that the inode has no permission method, so later checks skip looking
    // at i_op. It is set under i_lock because the flag word is changed by read-modify-write and a
    // concurrent change could be lost.
    if (unlikely(!(inode->i_opflags & IOP_FASTPERM))) {
        if (likely(inode->i_op->permission))
            return inode->i_op->permission(mnt_userns, inode, mask);
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOP_FASTPERM;
        spin_unlock(&inode->i_lock);
    }
    return generic_permission(mnt_userns, inode, mask);
}

int inode_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    // Refusals that do not depend on the caller's privileges come first, so even a fully capable
    // task gets -EROFS or -EPERM here.
    if (unlikely(mask & MAY_WRITE)) {
        umode_t mode = inode->i_mode;
        // device nodes, FIFOs and sockets stay writable on a read-only file system
        if ((inode->i_sb->s_flags & SB_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(inode))
            return -EPERM;
        // write-back could not store ids the file system cannot represent
        if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) || !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
            return -EACCES;
    }

    int retval = do_inode_permission(mnt_userns, inode, mask);
    // The security hook is reached only once the ordinary check has granted access, so it can
    // refuse more but never allow more.
    if (retval)
        return retval;

    // FIXME: the device controller of control groups is not built; it would
    // be asked here for block and character devices.

    return security_inode_permission(inode, mask);
}

// --- opening ------------------------------------------------------------------------------------

bool may_open_dev(const path *path)
{
    // Either flag is enough to refuse: one belongs to this mount, the other to the file system
    // under it and so covers its other mounts too.
    return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

int may_open(user_namespace *mnt_userns, const path *path, int acc_mode, int flag)
{
    dentry *dentry = path->dentry;
    inode *inode = d_inode(dentry);
    int error;

    if (!inode)
        return -ENOENT;

    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        // build_open_flags adds write access for O_TRUNC, so a read-only open of a directory with
        // O_TRUNC also ends here.
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!may_open_dev(path))
            return -EACCES;
        fallthrough;
    case S_IFIFO:
    case S_IFSOCK:
        if (acc_mode & MAY_EXEC)
            return -EACCES;
        // flag is a local copy, so this only affects the append-only test below. With O_WRONLY |
        // O_APPEND | O_TRUNC on an append-only inode, a regular file gets -EPERM for the
        // truncation, while a FIFO has lost the bit and passes.
        flag &= ~O_TRUNC;
        break;
    case S_IFREG:
        // FIXME: program execution adds the file system's own no-exec flag;
        // the mount's is checked here.
        if ((acc_mode & MAY_EXEC) && (path->mnt->mnt_flags & MNT_NOEXEC))
            return -EACCES;
        break;
    }

    error = inode_permission(mnt_userns, inode, MAY_OPEN | acc_mode);
    if (error)
        return error;

    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }

    if ((flag & O_NOATIME) && !inode_owner_or_capable(mnt_userns, inode))
        return -EPERM;

    return 0;
}

// --- deletion and links -----------------------------------------------------------------------------

bool __check_sticky(user_namespace *mnt_userns, inode *dir, inode *inode)
{
    perm_subject s;
    inode_subject_ctx sctx;
    // The subject is built around the inode being removed, not the directory, so its capability
    // questions are judged against that inode's ids.
    perm_subject_current(&s, &sctx, mnt_userns, inode);
    return perm_sticky_forbids(i_uid_into_mnt(mnt_userns, dir), i_uid_into_mnt(mnt_userns, inode), &s);
}

// Removing a name changes the directory, so access is asked of dir alone; the victim is judged by
// its ids, flags and type. The order of the checks decides the errno: an append-only directory
// gives -EPERM even if isdir does not match the victim.
int may_delete(user_namespace *mnt_userns, inode *dir, dentry *victim, bool isdir)
{
    inode *inode = d_backing_inode(victim);
    int error;

    // Must come before inode is used, which is null for a negative dentry.
    if (d_really_is_negative(victim))
        return -ENOENT;
    BUG_ON(victim->d_parent->d_inode != dir);

    if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) || !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
        return -EOVERFLOW;

    // FIXME: audit records the child being deleted once audit exists.

    error = inode_permission(mnt_userns, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;

    if (check_sticky(mnt_userns, dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || IS_SWAPFILE(inode))
        return -EPERM;
    // isdir tells which kind of removal was asked for: removing a file as a directory gives
    // -ENOTDIR, the reverse -EISDIR.
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    // A removed directory can still be referenced, but nothing in it can be deleted any more.
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

int may_linkat(user_namespace *mnt_userns, const path *link)
{
    inode *inode = link->dentry->d_inode;

    if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) || !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
        return -EOVERFLOW;

    if (!sysctl_protected_hardlinks)
        return 0;

    // For a file of mode 0644 owned by another user, a caller without capabilities or a helpful
    // ACL entry lacks write access, fails the owner test below as well and ends at -EPERM.
    if (perm_safe_hardlink_mode(inode->i_mode) && !inode_permission(mnt_userns, inode, MAY_READ | MAY_WRITE))
        return 0;
    if (inode_owner_or_capable(mnt_userns, inode))
        return 0;

    // FIXME: the denial ("linkat") goes to audit once audit exists.
    return -EPERM;
}

int may_follow_link_rule(user_namespace *mnt_userns, inode *link_inode, umode_t parent_mode, kuid_t parent_owner,
                         bool rcu)
{
    int ret = perm_protected_follow(sysctl_protected_symlinks, i_uid_into_mnt(mnt_userns, link_inode), parent_mode,
                                    parent_owner, current_fsuid());
    if (!ret)
        return 0;
    // During an RCU walk the answer is -ECHILD, which makes the walk repeat with references held;
    // the final -EACCES comes only from that second pass.
    if (rcu)
        return -ECHILD;
    // FIXME: the denial ("follow_link") goes to audit once audit exists.
    return -EACCES;
}

int may_create_in_sticky(user_namespace *mnt_userns, umode_t parent_mode, kuid_t parent_owner, inode *inode)
{
    // Picks the switch by the type of the existing file. The parent arrives as mode and owner
    // values, not as an inode, so the rule works on what the caller sampled.
    int sw = S_ISFIFO(inode->i_mode) ? sysctl_protected_fifos : S_ISREG(inode->i_mode) ? sysctl_protected_regular : 0;
    // FIXME: a denial ("sticky_create_fifo" / "sticky_create_regular") goes to audit once audit exists.
    return perm_protected_create(sw, inode->i_mode, i_uid_into_mnt(mnt_userns, inode), parent_mode, parent_owner,
                                 current_fsuid());
}
