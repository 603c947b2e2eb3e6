// The ACL object, its value form and the mode reductions (see acl_xattr.h).
#include "acl_xattr.h"
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/fs_masks.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// --- objects ------------------------------------------------------------------------

void posix_acl_init(posix_acl *acl, int count)
{
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = count;
}

// Only the count and the reference are set; the caller must fill every entry. Failure gives null
// here, not an error pointer as in posix_acl_from_mode.
posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
    size_t size = sizeof(posix_acl) + (size_t)count * sizeof(posix_acl_entry);
    auto *acl = (posix_acl *)kmalloc(size, flags);
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

posix_acl *posix_acl_clone(const posix_acl *acl, gfp_t flags)
{
    if (!acl)
        return nullptr;
    size_t size = sizeof(posix_acl) + acl->a_count * sizeof(posix_acl_entry);
    auto *clone = (posix_acl *)kmemdup(acl, size, flags);
    // The copy brought the source's reference count along, so it is reset to the single reference
    // the caller now owns.
    if (clone)
        refcount_set(&clone->a_refcount, 1);
    return clone;
}

// Null is accepted. The memory is freed only after an RCU grace period, because lockless readers
// may still be looking at the object.
void posix_acl_release(posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

// Splits the mode into the three mandatory entries: 0754 gives owner 7, group 5, other 4. Failure
// is an error pointer, so callers must not test for null.
posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
    posix_acl *acl = posix_acl_alloc(3, flags);
    if (!acl)
        return (posix_acl *)ERR_PTR(-ENOMEM);
    acl->a_entries[0].e_tag = ACL_USER_OBJ;
    acl->a_entries[0].e_perm = (mode & S_IRWXU) >> 6;
    acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
    acl->a_entries[1].e_perm = (mode & S_IRWXG) >> 3;
    acl->a_entries[2].e_tag = ACL_OTHER;
    acl->a_entries[2].e_perm = (mode & S_IRWXO);
    return acl;
}

// A small state machine enforces the order: owner, named users, owning group, named groups, mask,
// other. Each state names what may come next, so a repeated or misplaced entry fails.
int acl_valid_with(const posix_acl *acl, bool (*uid_ok)(const void *ctx, kuid_t),
                   bool (*gid_ok)(const void *ctx, kgid_t), const void *ctx)
{
    enum { EXPECT_OWNER, USERS, GROUPS, OTHER, DONE } state = EXPECT_OWNER;
    bool needs_mask = false;
    const posix_acl_entry *pa, *pe;

    FOREACH_ACL_ENTRY(pa, acl, pe) {
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state != EXPECT_OWNER)
                return -EINVAL;
            state = USERS;
            break;
        case ACL_USER:
            if (state != USERS)
                return -EINVAL;
            if (uid_ok && !uid_ok(ctx, pa->e_uid))
                return -EINVAL;
            // Named users and groups are limited by the mask, so one such entry makes the mask
            // compulsory.
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != USERS)
                return -EINVAL;
            state = GROUPS;
            break;
        case ACL_GROUP:
            if (state != GROUPS)
                return -EINVAL;
            if (gid_ok && !gid_ok(ctx, pa->e_gid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != GROUPS)
                return -EINVAL;
            state = OTHER;
            break;
        case ACL_OTHER:
            // Accepted after a mask, or right after the group entries if there was no named one.
            // An owner, named user, group and other without a mask is therefore rejected.
            if (state == OTHER || (state == GROUPS && !needs_mask)) {
                state = DONE;
                break;
            }
            return -EINVAL;
        default:
            return -EINVAL;
        }
    }
    // An empty list, or one that stops before the other entry, never reaches DONE.
    return state == DONE ? 0 : -EINVAL;
}

// Returns 0 if the mode bits express the whole ACL, 1 if it holds more than they can, or -EINVAL
// for an unknown tag, with *mode_p untouched. A null ACL gives 0 and also leaves the mode alone.
int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode_p)
{
    const posix_acl_entry *pa, *pe;
    umode_t mode = 0;
    int not_equiv = 0;

    if (!acl)
        return 0;
    FOREACH_ACL_ENTRY(pa, acl, pe) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa->e_perm & S_IRWXO) << 3;
            break;
        case ACL_OTHER:
            mode |= pa->e_perm & S_IRWXO;
            break;
        case ACL_MASK:
            // The mask replaces the owning group's bits: group 7 with mask 4 shows as 4 in the
            // mode. This relies on the mask coming after the group entry, as acl_valid_with
            // requires.
            mode = (mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

// Narrows the ACL and the mode against each other, so both end up with just the permissions they
// share. It edits the entries in place, so the ACL must not be shared. The mode is stored only on
// success.
int posix_acl_create_masq(posix_acl *acl, umode_t *mode_p)
{
    posix_acl_entry *pa, *pe;
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    umode_t mode = *mode_p;
    int not_equiv = 0;

    FOREACH_ACL_ENTRY(pa, acl, pe) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // With mode 0640 and an owner entry of 5, the entry becomes 5 & 6 = 4 and the mode's
            // owner bits become 4 too. OR-ing in ~S_IRWXO leaves the bits outside the triple
            // alone.
            pa->e_perm &= (mode >> 6) | ~S_IRWXO;
            mode &= (pa->e_perm << 6) | ~S_IRWXU;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm &= mode | ~S_IRWXO;
            mode &= pa->e_perm | ~S_IRWXO;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // When a mask exists, the mode's group bits stand for the mask, so the owning group's entry
    // keeps its own permissions.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm &= (mode >> 3) | ~S_IRWXO;
    mode &= (g->e_perm << 3) | ~S_IRWXG;
    *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

// Sets the owner, group (or mask) and other entries from the mode.
static int acl_chmod_masq(posix_acl *acl, umode_t mode)
{
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    posix_acl_entry *pa, *pe;

    FOREACH_ACL_ENTRY(pa, acl, pe) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = (mode & S_IRWXU) >> 6;
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = (mode & S_IRWXO);
            break;
        default:
            return -EIO;
        }
    }
    // With a mask present, the new group bits go to it and the owning group's entry is left as it
    // was.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm = (mode & S_IRWXG) >> 3;
    return 0;
}

// Edits a private clone, since others may hold *acl. The caller's reference is consumed either
// way: *acl becomes the clone, or null on failure. Success is 0 or 1, as from
// posix_acl_create_masq, so test for a negative result.
int __posix_acl_create(posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
    posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Follows the same ownership rule as __posix_acl_create: the old reference is gone on return, and
// *acl is null after an error. Success is 0 only.
int __posix_acl_chmod(posix_acl **acl, gfp_t gfp, umode_t mode)
{
    posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// --- value form ------------------------------------------------------------------------------

posix_acl *acl_xattr_decode(const void *value, size_t size, const acl_xattr_ids *ids)
{
    if (!value)
        return nullptr;
    if (size < sizeof(posix_acl_xattr_header))
        return (posix_acl *)ERR_PTR(-EINVAL);
    posix_acl_xattr_header header;
    // Header and entries are copied out with memcpy, because the value is raw bytes with no
    // promised alignment.
    memcpy(&header, value, sizeof(header));
    if (le32_to_cpu(header.a_version) != POSIX_ACL_XATTR_VERSION)
        return (posix_acl *)ERR_PTR(-EOPNOTSUPP);
    // With a 4-byte header and 8-byte entries, 28 bytes hold 3 entries and 4 bytes hold none; 30
    // bytes is not a whole number and is malformed.
    int count = posix_acl_xattr_count(size);
    if (count < 0)
        return (posix_acl *)ERR_PTR(-EINVAL);
    if (count == 0)
        return nullptr;

    posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl)
        return (posix_acl *)ERR_PTR(-ENOMEM);
    const u8 *p = (const u8 *)value + sizeof(header);
    for (int i = 0; i < count; i++, p += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        memcpy(&e, p, sizeof(e));
        posix_acl_entry *acl_e = &acl->a_entries[i];
        acl_e->e_tag = le16_to_cpu(e.e_tag);
        acl_e->e_perm = le16_to_cpu(e.e_perm);
        u32 id = le32_to_cpu(e.e_id);
        // Only tags and ids are checked here. Permission bits and entry order are left to
        // acl_valid_with.
        switch (acl_e->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            // These tags carry no id, so whatever the value holds there is ignored.
            acl_e->e_uid = INVALID_UID;
            break;
        case ACL_USER:
            // An id that does not translate rejects the whole value; dropping just that entry
            // would change what the ACL grants.
            acl_e->e_uid = ids && ids->to_kuid ? ids->to_kuid(ids, id) : KUIDT_INIT(id);
            if (!uid_valid(acl_e->e_uid))
                goto fail;
            break;
        case ACL_GROUP:
            acl_e->e_gid = ids && ids->to_kgid ? ids->to_kgid(ids, id) : KGIDT_INIT(id);
            if (!gid_valid(acl_e->e_gid))
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;
fail:
    posix_acl_release(acl);
    return (posix_acl *)ERR_PTR(-EINVAL);
}

// A null buffer asks for the size, so a caller can allocate and call again. acl itself must not be
// null.
int acl_xattr_encode(const posix_acl *acl, void *buffer, size_t size, const acl_xattr_ids *ids)
{
    size_t real_size = posix_acl_xattr_size(acl->a_count);
    if (!buffer)
        return (int)real_size;
    // Checked before anything is written, so a buffer that is too small stays untouched.
    if (real_size > size)
        return -ERANGE;

    posix_acl_xattr_header header = {cpu_to_le32(POSIX_ACL_XATTR_VERSION)};
    memcpy(buffer, &header, sizeof(header));
    u8 *p = (u8 *)buffer + sizeof(header);
    for (unsigned int n = 0; n < acl->a_count; n++, p += sizeof(posix_acl_xattr_entry)) {
        const posix_acl_entry *acl_e = &acl->a_entries[n];
        posix_acl_xattr_entry e;
        e.e_tag = cpu_to_le16(acl_e->e_tag);
        e.e_perm = cpu_to_le16(acl_e->e_perm);
        switch (acl_e->e_tag) {
        case ACL_USER:
            e.e_id = cpu_to_le32(ids && ids->from_kuid ? ids->from_kuid(ids, acl_e->e_uid) : __kuid_val(acl_e->e_uid));
            break;
        case ACL_GROUP:
            e.e_id = cpu_to_le32(ids && ids->from_kgid ? ids->from_kgid(ids, acl_e->e_gid) : __kgid_val(acl_e->e_gid));
            break;
        default:
            // Entries without an id get a fixed filler in the id field.
            e.e_id = cpu_to_le32(ACL_UNDEFINED_ID);
            break;
        }
        memcpy(p, &e, sizeof(e));
    }
    return (int)real_size;
}

void acl_xattr_rewrite(void *value, size_t size, u32 (*uid)(const void *ctx, u32 id),
                       u32 (*gid)(const void *ctx, u32 id), const void *ctx)
{
    if (!value || size < sizeof(posix_acl_xattr_header))
        return;
    posix_acl_xattr_header header;
    memcpy(&header, value, sizeof(header));
    if (le32_to_cpu(header.a_version) != POSIX_ACL_XATTR_VERSION)
        return;
    int count = posix_acl_xattr_count(size);
    if (count <= 0)
        return;
    u8 *p = (u8 *)value + sizeof(header);
    for (int i = 0; i < count; i++, p += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        memcpy(&e, p, sizeof(e));
        switch (le16_to_cpu(e.e_tag)) {
        case ACL_USER:
            // Unlike the acl_xattr_ids members, uid and gid have no identity fallback, so both
            // must be supplied.
            e.e_id = cpu_to_le32(uid(ctx, le32_to_cpu(e.e_id)));
            break;
        case ACL_GROUP:
            e.e_id = cpu_to_le32(gid(ctx, le32_to_cpu(e.e_id)));
            break;
        default:
            // Continues the for loop, which still advances p; entries without an id keep their
            // original bytes.
            continue;
        }
        memcpy(p, &e, sizeof(e));
    }
}
