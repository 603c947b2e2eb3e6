// The decisions behind permission checks, attribute changes and time
// truncation (see inode_rules.h).
#include "inode_rules.h"
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/fs_masks.h>
#include <ovrel/posix_acl.h>

// Turns ids, mode bits and access lists into verdicts, working from the perm_object and
// perm_subject it is handed and changing neither. perm_generic tries mode_and_acl first and turns
// to capabilities only after -EACCES, while perm_acl walks a list by itself. The attribute rules
// judge each change against the object's present ids, and the drop functions return ATTR_KILL bits
// instead of clearing anything. Id comparisons come before capable() wherever either could settle
// the question, because asking counts as using the privilege.
#define PERM_RWX (MAY_READ | MAY_WRITE | MAY_EXEC)

// Steps 1-4: owner triplet, access list, group or other triplet.
static int mode_and_acl(const perm_object *o, const perm_subject *s, int mask)
{
    unsigned int mode = o->mode;

    // The owner is judged by the owner triplet alone. With mode 0077 the owner is refused although
    // everybody else is allowed, and the access list is not consulted.
    if (uid_eq(s->fsuid, o->uid)) {
        mask &= PERM_RWX;
        mode >>= 6;
        // After the shift the low three bits are the owner's. For 0640 they are 6, so a write (2)
        // passes and an execute (1) leaves a bit uncovered and fails.
        return (mask & ~mode) ? -EACCES : 0;
    }

    // With an access list the group bits mirror its mask entry, so when they are all zero the
    // named entries can grant nothing and the call is skipped. The mask is passed before it is cut
    // to rwx, so the callback still sees any extra request flags.
    if ((mode & S_IRWXG) && o->check_acl) {
        int err = o->check_acl(o, s, mask);
        if (err != 1)
            return err;
    }

    mask &= PERM_RWX;
    // only a difference between group and other makes membership matter
    if (mask & (mode ^ (mode >> 3))) {
        // For 0644 the group and other triplets agree and in_group is not called. For 0640 they
        // differ in the read bit, so a read needs the lookup while a write does not.
        if (s->in_group(s, o->gid))
            mode >>= 3;
    }
    return (mask & ~mode) ? -EACCES : 0;
}

int perm_generic(const perm_object *o, const perm_subject *s, int mask)
{
    int ret = mode_and_acl(o, s, mask);
    // Only a plain refusal can be overridden by privilege. Success and other errors, such as
    // -ECHILD, go back to the caller as they are.
    if (ret != -EACCES)
        return ret;

    if (S_ISDIR(o->mode)) {
        // Searching or listing a directory needs only the weaker capability. A request that
        // includes write must have CAP_DAC_OVERRIDE, and no execute bit is required for
        // directories.
        if (!(mask & MAY_WRITE) && s->capable(s, CAP_DAC_READ_SEARCH, PERM_CAP_INODE))
            return 0;
        if (s->capable(s, CAP_DAC_OVERRIDE, PERM_CAP_INODE))
            return 0;
        return -EACCES;
    }

    mask &= PERM_RWX;
    // The equality holds for a pure read only, which is why the mask is cut to rwx first. Read
    // plus execute goes on to the stricter test below.
    if (mask == MAY_READ && s->capable(s, CAP_DAC_READ_SEARCH, PERM_CAP_INODE))
        return 0;
    // execute needs one execute bit somewhere, even for the privileged
    if (!(mask & MAY_EXEC) || (o->mode & S_IXUGO)) {
        // Executing a 0644 file does not get this far, so it is refused without asking for the
        // capability. Reads and writes come here whatever the execute bits say.
        if (s->capable(s, CAP_DAC_OVERRIDE, PERM_CAP_INODE))
            return 0;
    }
    return -EACCES;
}

static kuid_t view_uid(const acl_id_view *v, kuid_t id) { return v && v->uid ? v->uid(v, id) : id; }
static kgid_t view_gid(const acl_id_view *v, kgid_t id) { return v && v->gid ? v->gid(v, id) : id; }

// Walks the entries in list order and relies on the usual sorting: owner, named users, owning
// group, named groups, mask, other. On a match pa stays on the deciding entry, which the labels at
// the end then read.
int perm_acl(const posix_acl *acl, kuid_t owner, kgid_t group, const acl_id_view *view, const perm_subject *s,
             int want)
{
    const posix_acl_entry *pa, *pe, *mask_obj;
    bool found = false;

    want &= MAY_READ | MAY_WRITE | MAY_EXEC;

    FOREACH_ACL_ENTRY(pa, acl, pe) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // The owner's entry skips the mask, which limits only named users and groups.
            if (uid_eq(owner, s->fsuid))
                goto check_perm;
            break;
        case ACL_USER:
            if (uid_eq(view_uid(view, pa->e_uid), s->fsuid))
                goto mask;
            break;
        case ACL_GROUP_OBJ:
            if (s->in_group(s, group)) {
                found = true;
                // A matching group that lacks a wanted bit does not end the walk, since a later
                // one may grant everything. Rights are not added up: one group with read and
                // another with write do not satisfy read plus write.
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_GROUP:
            if (s->in_group(s, view_gid(view, pa->e_gid))) {
                found = true;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            // A member of some listed group must not fall back to the rights of others, even if
            // those would be wider.
            if (found)
                return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    // The mask entry sorts after the users and groups, so the search starts behind the match. An
    // entry of 7 under a mask of 4 with want 6 leaves 4, which is a refusal. Without a mask entry
    // control falls into check_perm and the entry counts unmasked.
    for (mask_obj = pa + 1; mask_obj != pe; mask_obj++) {
        if (mask_obj->e_tag == ACL_MASK) {
            if ((pa->e_perm & mask_obj->e_perm & want) == want)
                return 0;
            return -EACCES;
        }
    }

check_perm:
    if ((pa->e_perm & want) == want)
        return 0;
    return -EACCES;
}

bool perm_sticky_forbids(kuid_t dir_owner, kuid_t obj_owner, const perm_subject *s)
{
    if (uid_eq(obj_owner, s->fsuid))
        return false;
    if (uid_eq(dir_owner, s->fsuid))
        return false;
    return !s->capable(s, CAP_FOWNER, PERM_CAP_INODE);
}

bool perm_safe_hardlink_mode(umode_t mode)
{
    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    // Both bits must be present to refuse: 02755 fails here, while 02644 passes.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    return true;
}

int perm_protected_follow(int sw, kuid_t link_owner, umode_t parent_mode, kuid_t parent_owner, kuid_t fsuid)
{
    if (!sw)
        return 0;
    if (uid_eq(fsuid, link_owner))
        return 0;
    // The rule applies only in directories that are both sticky and world-writable. 1777
    // qualifies, 0777 and 1775 do not.
    if ((parent_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    // The validity test keeps an unmapped directory owner from counting as a match for the link's
    // owner.
    if (uid_valid(parent_owner) && uid_eq(parent_owner, link_owner))
        return 0;
    return -EACCES;
}

int perm_protected_create(int sw, umode_t obj_mode, kuid_t obj_owner, umode_t parent_mode, kuid_t parent_owner,
                          kuid_t fsuid)
{
    if (!sw || !(S_ISFIFO(obj_mode) || S_ISREG(obj_mode)))
        return 0;
    if (!(parent_mode & S_ISVTX))
        return 0;
    if (uid_eq(obj_owner, parent_owner) || uid_eq(fsuid, obj_owner))
        return 0;
    if (parent_mode & S_IWOTH)
        return -EACCES;
    // Value 2 extends the rule to group-writable sticky directories. For a parent of 1770 a switch
    // of 1 allows the open and 2 refuses it.
    if (sw >= 2 && (parent_mode & S_IWGRP))
        return -EACCES;
    return 0;
}

// --- attribute changes ------------------------------------------------------------------

bool attr_owner_or_capable(const perm_object *o, const perm_subject *s)
{
    if (uid_eq(s->fsuid, o->uid))
        return true;
    return s->capable(s, CAP_FOWNER, PERM_CAP_OWNER_NS);
}

bool attr_in_group_or_capable(const perm_subject *s, kgid_t gid)
{
    if (s->in_group(s, gid))
        return true;
    return s->capable(s, CAP_FSETID, PERM_CAP_INODE);
}

// Changing the owner: only to oneself by the owner (a no-op), or with CAP_CHOWN.
static bool chown_ok(const perm_object *o, const perm_subject *s, kuid_t uid)
{
    if (uid_eq(s->fsuid, o->uid) && uid_valid(o->uid) && uid_eq(uid, o->uid))
        return true;
    if (s->capable(s, CAP_CHOWN, PERM_CAP_INODE))
        return true;
    // An object whose owner is unmapped cannot meet the inode scope, which needs both ids mapped,
    // so the capability over the file system's own namespace is accepted instead.
    if (!uid_valid(o->uid) && s->capable(s, CAP_CHOWN, PERM_CAP_SB_NS))
        return true;
    return false;
}

// Changing the group: the owner to a group of its own, or with CAP_CHOWN.
static bool chgrp_ok(const perm_object *o, const perm_subject *s, kgid_t gid)
{
    if (uid_eq(s->fsuid, o->uid) && uid_valid(o->uid)) {
        // The owner may keep the present group even without being a member of it.
        if (gid_valid(o->gid) && gid_eq(gid, o->gid))
            return true;
        if (s->in_group(s, gid))
            return true;
    }
    if (s->capable(s, CAP_CHOWN, PERM_CAP_INODE))
        return true;
    if (!gid_valid(o->gid) && s->capable(s, CAP_CHOWN, PERM_CAP_SB_NS))
        return true;
    return false;
}

int attr_prepare_rules(const perm_object *o, const perm_subject *s, unsigned int valid, kuid_t new_uid,
                       kgid_t new_gid, umode_t *mode)
{
    if ((valid & ATTR_UID) && !chown_ok(o, s, new_uid))
        return -EPERM;
    if ((valid & ATTR_GID) && !chgrp_ok(o, s, new_gid))
        return -EPERM;
    if (valid & ATTR_MODE) {
        if (!attr_owner_or_capable(o, s))
            return -EPERM;
        // Set-group-id is judged against the group the object will have after the change, not the
        // one it has now. A caller outside that group is not refused: 02755 simply becomes 0755.
        kgid_t gid = (valid & ATTR_GID) ? new_gid : o->gid;
        if (!attr_in_group_or_capable(s, gid))
            *mode &= ~S_ISGID;
    }
    if (valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
        if (!attr_owner_or_capable(o, s))
            return -EPERM;
    }
    return 0;
}

int attr_should_drop_sgid(const perm_object *o, const perm_subject *s)
{
    umode_t mode = o->mode;
    if (!(mode & S_ISGID))
        return 0;
    // With group execute the bit goes even if the writer belongs to the group. Without it, only a
    // writer outside the group and without CAP_FSETID causes the removal.
    if (mode & S_IXGRP)
        return ATTR_KILL_SGID;
    if (!attr_in_group_or_capable(s, o->gid))
        return ATTR_KILL_SGID;
    return 0;
}

int attr_should_drop_suidgid(const perm_object *o, const perm_subject *s)
{
    int kill = 0;
    if (o->mode & S_ISUID)
        kill = ATTR_KILL_SUID;
    kill |= attr_should_drop_sgid(o, s);
    // The capability is asked only when there is a bit to remove, and holding it keeps both bits.
    if (kill && !s->capable(s, CAP_FSETID, PERM_CAP_INIT_NS) && S_ISREG(o->mode))
        return kill;
    return 0;
}

// --- times -------------------------------------------------------------------------------------

timespec64 time_truncate_rule(timespec64 t, time64_t min, time64_t max, u32 gran, bool *bad_gran)
{
    *bad_gran = false;
    // The comparison includes the limit itself so that the fraction is dropped there too: with max
    // 100, a time of 100.5 becomes 100.0 and does not exceed the range.
    if (t.tv_sec >= max) {
        t.tv_sec = max;
        t.tv_nsec = 0;
    } else if (t.tv_sec <= min) {
        t.tv_sec = min;
        t.tv_nsec = 0;
    }
    if (gran == 1)
        return t;
    if (gran == 1000000000U) {
        t.tv_nsec = 0;
        return t;
    }
    if (gran >= 2 && gran <= 999999999U) {
        // Rounds down, so a stamp never moves into the future: with gran 100, 123456789 becomes
        // 123456700.
        t.tv_nsec -= t.tv_nsec % gran;
        return t;
    }
    *bad_gran = true;
    return t;
}
