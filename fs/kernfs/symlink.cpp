// kernfs symbolic links: creation and the relative path a link reads back.
#include "kernfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/limits.h>
#include <ovrel/string.h>
#include <ovrel/namei.h>

// Makes link nodes and works out the relative path a link reads back. kernfs_create_link stores
// the target node, with a reference, and no text; kernfs_iop_get_link builds the path anew on each
// call under the read side of kernfs_rwsem, so it follows the tree as it is then.
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, uid, gid, KERNFS_LINK);
    if (!kn)
        return (kernfs_node *)ERR_PTR(-ENOMEM);
    // The tag is part of the sibling order, so it has to be set before kernfs_add_one.
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target); // ref owned by the link
    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return (kernfs_node *)ERR_PTR(error);
}

// The relative path from the directory of a link (parent) to target:
// "../" for every level up to a common ancestor, then the names down.
static int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *path)
{
    char *s = path;
    kernfs_node *base = parent;
    // For a link in a/b to a/c/d: b is not above d, so "../" is written and base becomes a, which
    // is; the names "c/d" then complete "../c/d".
    while (base->parent) {
        kernfs_node *kn = target->parent;
        while (kn->parent && base != kn)
            kn = kn->parent;
        if (base == kn)
            break;
        if ((s - path) + 3 >= PATH_MAX)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }
    // the names from below base down to target
    int len = 0;
    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += (int)strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if ((s - path) + len >= PATH_MAX)
        return -ENAMETOOLONG;
    // Filled from the right, as the walk goes upwards: with len 3 for "c/d", d goes to offset 2,
    // the slash to 1 and c to 0. No terminator is written, so path must come zeroed.
    for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        int slen = (int)strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, (size_t)slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

static void kernfs_free_link_body(void *body) { kfree(body); }

static const char *kernfs_iop_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    // No dentry means a lookup under RCU, where the allocation and semaphore below could sleep;
    // -ECHILD makes the VFS retry.
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    char *body = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
    if (!body)
        return (const char *)ERR_PTR(-ENOMEM);
    kernfs_node *kn = kernfs_dentry_node(dentry);
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_read(sem);
    int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
    up_read(sem);
    if (error < 0) {
        kfree(body);
        return (const char *)ERR_PTR(error);
    }
    // On success the caller owns body and frees it through this call once it has used the path.
    set_delayed_call(done, kernfs_free_link_body, body);
    return body;
}

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};
