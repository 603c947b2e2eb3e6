// POSIX ACLs on inodes: id translation between user namespaces and mounts,
// the per-inode cache with its sentinels, the permission check that
// generic_permission consults, and the creation and chmod operations file
// systems call.
#include "acl_xattr.h"
#include "inode_internal.h"
#include "inode_rules.h"
#include <ovrel/cred.h>
#include <ovrel/fs_struct.h>
#include <ovrel/sched.h>
#include <ovrel/user_namespace.h>

// --- namespaces ------------------------------------------------------------------------

static bool ns_uid_ok(const void *ns, kuid_t id) { return kuid_has_mapping((user_namespace *)ns, id); }
static bool ns_gid_ok(const void *ns, kgid_t id) { return kgid_has_mapping((user_namespace *)ns, id); }

// The two mapping tests go in as callbacks with user_ns as their untyped argument, so an id counts
// as acceptable when user_ns has a mapping for it.
int posix_acl_valid(user_namespace *user_ns, const posix_acl *acl)
{
    return acl_valid_with(acl, ns_uid_ok, ns_gid_ok, user_ns);
}

static kuid_t ns_to_kuid(const acl_xattr_ids *c, u32 id) { return make_kuid((user_namespace *)c->ctx, id); }
static kgid_t ns_to_kgid(const acl_xattr_ids *c, u32 id) { return make_kgid((user_namespace *)c->ctx, id); }
static u32 ns_from_kuid(const acl_xattr_ids *c, kuid_t id) { return from_kuid((user_namespace *)c->ctx, id); }
static u32 ns_from_kgid(const acl_xattr_ids *c, kgid_t id) { return from_kgid((user_namespace *)c->ctx, id); }

posix_acl *posix_acl_from_xattr(user_namespace *user_ns, const void *value, size_t size)
{
    // Decoding fills only the two id-to-kernel callbacks. user_ns travels as ctx, and the
    // callbacks cast it back.
    acl_xattr_ids ids = {ns_to_kuid, ns_to_kgid, nullptr, nullptr, user_ns};
    return acl_xattr_decode(value, size, &ids);
}

int posix_acl_to_xattr(user_namespace *user_ns, const posix_acl *acl, void *buffer, size_t size)
{
    // The mirror of decoding: only the kernel-to-id callbacks are set.
    acl_xattr_ids ids = {nullptr, nullptr, ns_from_kuid, ns_from_kgid, user_ns};
    return acl_xattr_encode(acl, buffer, size, &ids);
}

// Ids of a value are kernel ids as the mount shows them: into the file
// system's view.
struct mnt_fs_pair {
    user_namespace *mnt_userns;
    user_namespace *fs_userns;
};
static kuid_t mnt_to_fs_kuid(const acl_xattr_ids *c, u32 id)
{
    auto *p = (const mnt_fs_pair *)c->ctx;
    // KUIDT_INIT wraps the raw number as a kernel id without any namespace lookup; the only
    // translation here is from the mount's view to the file system's.
    return mapped_kuid_user(p->mnt_userns, p->fs_userns, KUIDT_INIT(id));
}
static kgid_t mnt_to_fs_kgid(const acl_xattr_ids *c, u32 id)
{
    auto *p = (const mnt_fs_pair *)c->ctx;
    return mapped_kgid_user(p->mnt_userns, p->fs_userns, KGIDT_INIT(id));
}

// The result can be an error pointer, so test it with IS_ERR before use. A good result carries a
// reference the caller must release.
posix_acl *vfs_set_acl_prepare(user_namespace *mnt_userns, user_namespace *fs_userns, const void *value,
                               size_t size)
{
    mnt_fs_pair pair = {mnt_userns, fs_userns};
    acl_xattr_ids ids = {mnt_to_fs_kuid, mnt_to_fs_kgid, nullptr, nullptr, &pair};
    return acl_xattr_decode(value, size, &ids);
}

// With a namespace that maps its ids from 0 upwards to kernel ids from 100000, the first pair
// turns 101000 into 1000 and the second pair turns 1000 back into 101000.
static u32 uid_init_to_user(const void *ns, u32 id) { return from_kuid((user_namespace *)ns, KUIDT_INIT(id)); }
static u32 gid_init_to_user(const void *ns, u32 id) { return from_kgid((user_namespace *)ns, KGIDT_INIT(id)); }
static u32 uid_user_to_init(const void *ns, u32 id) { return __kuid_val(make_kuid((user_namespace *)ns, id)); }
static u32 gid_user_to_init(const void *ns, u32 id) { return __kgid_val(make_kgid((user_namespace *)ns, id)); }

void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
    user_namespace *ns = current_user_ns();
    // In the initial namespace both sides use the same numbers, so the in-place rewrite would
    // change nothing.
    if (ns == &init_user_ns)
        return;
    acl_xattr_rewrite(value, size, uid_init_to_user, gid_init_to_user, ns);
}

void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
    user_namespace *ns = current_user_ns();
    if (ns == &init_user_ns)
        return;
    acl_xattr_rewrite(value, size, uid_user_to_init, gid_user_to_init, ns);
}

// The opposite direction to mnt_to_fs_kuid: a stored id becomes the one the mount shows.
static u32 uid_fs_to_mnt(const void *ctx, u32 id)
{
    auto *p = (const mnt_fs_pair *)ctx;
    return __kuid_val(mapped_kuid_fs(p->mnt_userns, p->fs_userns, KUIDT_INIT(id)));
}
static u32 gid_fs_to_mnt(const void *ctx, u32 id)
{
    auto *p = (const mnt_fs_pair *)ctx;
    return __kgid_val(mapped_kgid_fs(p->mnt_userns, p->fs_userns, KGIDT_INIT(id)));
}

void posix_acl_getxattr_idmapped_mnt(user_namespace *mnt_userns, const inode *inode, void *value, size_t size)
{
    // init_user_ns as the mount's namespace stands for a mount without id mapping, so the buffer
    // stays as it is.
    if (mnt_userns == &init_user_ns)
        return;
    mnt_fs_pair pair = {mnt_userns, inode->i_sb->s_user_ns};
    acl_xattr_rewrite(value, size, uid_fs_to_mnt, gid_fs_to_mnt, &pair);
}

// --- cache ------------------------------------------------------------------------------------

static posix_acl **acl_by_type(inode *inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

// Returns null for a cached "no ACL", a sentinel, or an ACL with a reference taken for the caller.
// Callers must test is_uncached_acl before they use or release the result.
posix_acl *get_cached_acl(inode *inode, int type)
{
    posix_acl **p = acl_by_type(inode, type);
    for (;;) {
        // The read section covers both the load of the slot and the attempt to raise the count. A
        // count already at zero must not be revived, so the loop reads the slot again.
        rcu_read_lock();
        posix_acl *acl = rcu_dereference(*p);
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount)) {
            rcu_read_unlock();
            return acl;
        }
        rcu_read_unlock();
        cpu_relax(); // being freed: the slot changes soon
    }
}

// Takes no reference on a cached ACL, so the result may be used only inside the caller's RCU read
// section. Sentinels can be returned too.
posix_acl *get_cached_acl_rcu(inode *inode, int type)
{
    posix_acl *acl = rcu_dereference(*acl_by_type(inode, type));
    // A slot marked this way holds no answer, so the file system is asked on each call, with true
    // as the last argument where get_acl passes false. If it returns an error, the caller gets the
    // sentinel instead of the error.
    if (acl == ACL_NEVER_CACHE) {
        posix_acl *fresh = inode->i_op->get_acl ? inode->i_op->get_acl(inode, type, true) : nullptr;
        if (!IS_ERR(fresh))
            return fresh;
    }
    return acl;
}

void set_cached_acl(inode *inode, int type, posix_acl *acl)
{
    posix_acl **p = acl_by_type(inode, type);
    // The slot gets a reference of its own and the caller keeps the one it had. The atomic
    // exchange hands the old pointer to exactly one task, so it is released once.
    posix_acl *old = xchg(p, posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

static void __forget_cached_acl(posix_acl **p)
{
    // ACL_UNKNOWN, unlike null, makes the next get_acl ask the file system again.
    posix_acl *old = xchg(p, ACL_UNKNOWN);
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_cached_acl(inode *inode, int type) { __forget_cached_acl(acl_by_type(inode, type)); }

void forget_all_cached_acls(inode *inode)
{
    __forget_cached_acl(&inode->i_acl);
    __forget_cached_acl(&inode->i_default_acl);
}

// Answers from the cache if it can, otherwise from the file system. The caller gets a reference to
// release, null for no ACL, or an error pointer.
posix_acl *get_acl(inode *inode, int type)
{
    posix_acl **p = acl_by_type(inode, type);
    posix_acl *acl = get_cached_acl(inode, type);
    if (!is_uncached_acl(acl))
        return acl;
    if (!IS_POSIXACL(inode))
        return nullptr;

    // Mark the slot with our sentinel: if someone sets or forgets the ACL
    // meanwhile, what the file system answers is not cached over it.
    posix_acl *sentinel = (posix_acl *)((unsigned long)current + 1);
    (void)cmpxchg(p, ACL_UNKNOWN, sentinel); // another sentinel or NEVER_CACHE stays

    // Without a getter the answer is always "no ACL"; caching null lets later calls stop at the
    // first test.
    if (!inode->i_op->get_acl) {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    acl = inode->i_op->get_acl(inode, type, false);
    if (IS_ERR(acl)) {
        (void)cmpxchg(p, sentinel, ACL_UNKNOWN); // only if still ours
        return acl;
    }
    // This extra reference is for the slot and is dropped if the slot no longer holds our
    // sentinel. Say task A marks the slot and task B then misses too: B's cmpxchg fails, both ask
    // the file system, but only A's answer can be cached. Both still return their own result.
    posix_acl_dup(acl);
    if (unlikely(cmpxchg(p, sentinel, acl) != sentinel))
        posix_acl_release(acl);
    return acl;
}

// --- checks ------------------------------------------------------------------------------------

struct mount_view_ctx {
    user_namespace *mnt_userns;
    user_namespace *fs_userns;
};
static kuid_t view_uid(const acl_id_view *v, kuid_t id)
{
    auto *c = (const mount_view_ctx *)v->ctx;
    return mapped_kuid_fs(c->mnt_userns, c->fs_userns, id);
}
static kgid_t view_gid(const acl_id_view *v, kgid_t id)
{
    auto *c = (const mount_view_ctx *)v->ctx;
    return mapped_kgid_fs(c->mnt_userns, c->fs_userns, id);
}

// Owner, group and the ids in the entries are all mapped to the mount's view before comparison.
// The contexts live on this stack frame, so view and s must not outlive the call.
int posix_acl_permission(user_namespace *mnt_userns, inode *inode, const posix_acl *acl, int want)
{
    perm_subject s;
    inode_subject_ctx sctx;
    perm_subject_current(&s, &sctx, mnt_userns, inode);
    mount_view_ctx vctx = {mnt_userns, inode->i_sb->s_user_ns};
    acl_id_view view = {view_uid, view_gid, &vctx};
    return perm_acl(acl, i_uid_into_mnt(mnt_userns, inode), i_gid_into_mnt(mnt_userns, inode), &view, &s, want);
}

int set_posix_acl(user_namespace *mnt_userns, inode *inode, int type, posix_acl *acl)
{
    if (!IS_POSIXACL(inode))
        return -EOPNOTSUPP;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories carry a default ACL: setting one elsewhere fails, while removing one
    // succeeds with nothing to do. This is decided before ownership is looked at.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(mnt_userns, inode))
        return -EPERM;
    // A null acl means removal and has no ids to check.
    if (acl) {
        int ret = posix_acl_valid(inode->i_sb->s_user_ns, acl);
        if (ret)
            return ret;
    }
    return inode->i_op->set_acl(mnt_userns, inode, acl, type);
}

int posix_acl_chmod(user_namespace *mnt_userns, inode *inode, umode_t mode)
{
    if (!IS_POSIXACL(inode))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR_OR_NULL(acl)) {
        // A file system that answers "not supported" has no ACL to adjust, which counts as
        // success. For null, PTR_ERR below yields 0, so a missing ACL is success as well.
        if (acl == ERR_PTR(-EOPNOTSUPP))
            return 0;
        return (int)PTR_ERR(acl);
    }
    // The helper takes the address because it may put a different ACL in place of the cached one,
    // which others may share.
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(mnt_userns, inode, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

// On success the caller owns a reference to each non-null output. Both outputs are null on every
// error return.
int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    // The mode is returned untouched here, without the umask applied.
    if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
        return 0;

    posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
    // The umask counts only when there is no default ACL to inherit: 0666 with umask 022 becomes
    // 0644. Otherwise posix_acl_create_masq works out the mode.
    if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
        *mode &= ~current_umask();
        return 0;
    }
    if (IS_ERR(p))
        return (int)PTR_ERR(p);

    // p may be shared with the directory's cache slot, so the adjustments are made on a private
    // copy. GFP_NOFS keeps the allocation from re-entering file system code.
    posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return ret;
    }
    // Zero means the mode bits alone express the result, so no access ACL is needed; a positive
    // value means the clone must be kept.
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;

    // Only a new directory passes the default ACL on; then our reference to p moves to the caller.
    if (!S_ISDIR(*mode))
        posix_acl_release(p);
    else
        *default_acl = p;
    return 0;
}

int posix_acl_update_mode(user_namespace *mnt_userns, inode *inode, umode_t *mode_p, posix_acl **acl)
{
    // Work on a copy, so that an error leaves *mode_p unchanged.
    umode_t mode = inode->i_mode;
    int error = posix_acl_equiv_mode(*acl, &mode);
    if (error < 0)
        return error;
    // The ACL says no more than the mode bits do. Clearing the pointer releases nothing, so the
    // caller must still hold its reference elsewhere.
    if (error == 0)
        *acl = nullptr;
    // A caller outside the owning group and without CAP_FSETID loses the setgid bit: 02755 becomes
    // 0755.
    if (!in_group_p(i_gid_into_mnt(mnt_userns, inode)) && !capable_wrt_inode_uidgid(mnt_userns, inode, CAP_FSETID))
        mode &= ~S_ISGID;
    *mode_p = mode;
    return 0;
}

int simple_acl_create(inode *dir, inode *inode)
{
    posix_acl *default_acl, *acl;
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    // The cache takes its own references, so those from posix_acl_create are dropped below.
    set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

int simple_set_acl(user_namespace *mnt_userns, inode *inode, posix_acl *acl, int type)
{
    if (type == ACL_TYPE_ACCESS) {
        // This may null the local acl, so that only the mode is kept and the cache records "no
        // ACL". The caller's pointer and reference are unaffected.
        int error = posix_acl_update_mode(mnt_userns, inode, &inode->i_mode, &acl);
        if (error)
            return error;
    }
    inode_set_ctime_current(inode);
    if (inode->i_sb->s_flags & SB_I_VERSION)
        inode_inc_iversion(inode);
    set_cached_acl(inode, type, acl);
    return 0;
}

// --- extended-attribute handler bodies ------------------------------------------------------------

bool posix_acl_xattr_list(dentry *dentry) { return dentry->d_sb->s_flags & SB_POSIXACL; }

int posix_acl_xattr_get(int type, inode *inode, void *value, size_t size)
{
    if (!IS_POSIXACL(inode))
        return -EOPNOTSUPP;
    if (S_ISLNK(inode->i_mode))
        return -EOPNOTSUPP;
    posix_acl *acl = get_acl(inode, type);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (!acl)
        return -ENODATA;
    // Ids are written as the initial namespace numbers them; posix_acl_fix_xattr_to_user is the
    // step that converts such a buffer for the current user.
    int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
    posix_acl_release(acl);
    return error;
}

int posix_acl_xattr_set(int type, user_namespace *mnt_userns, inode *inode, const void *value, size_t size)
{
    // Without a value acl stays null, which set_posix_acl takes as a request to remove the ACL.
    posix_acl *acl = nullptr;
    if (value) {
        acl = vfs_set_acl_prepare(mnt_userns, inode->i_sb->s_user_ns, value, size);
        if (IS_ERR(acl))
            return (int)PTR_ERR(acl);
    }
    int ret = set_posix_acl(mnt_userns, inode, type, acl);
    // Dropped on success and failure alike, so a set_acl operation that keeps the ACL needs its
    // own reference, as simple_set_acl gets through set_cached_acl.
    posix_acl_release(acl);
    return ret;
}
