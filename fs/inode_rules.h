#pragma once
// The decisions behind permission checks, attribute changes and time
// truncation, on plain values: the kernel callers gather the ids (as seen
// through the mount) and answer the capability questions; the host tests
// call the same rules with fake subjects.
#include <ovrel/types.h>
#include <ovrel/uidgid.h>
#include <ovrel/time.h>

struct posix_acl;

// Where a capability must be held for a question to count.
enum perm_cap_scope {
    PERM_CAP_INODE,    // in the caller's namespace, the inode's owner and group both mapped there
    PERM_CAP_OWNER_NS, // in the caller's namespace, the inode's owner mapped there
    PERM_CAP_SB_NS,    // in the file system's user namespace
    PERM_CAP_INIT_NS,  // in the initial namespace
};

// Who asks. capable() is asked only when a rule needs it (asking counts as
// using the privilege), in the order the rules give.
struct perm_subject {
    kuid_t fsuid;
    bool (*in_group)(const perm_subject *s, kgid_t gid);
    bool (*capable)(const perm_subject *s, int cap, perm_cap_scope scope);
    const void *ctx;
};

// The object as the mount shows it. check_acl, when set, is the access
// list's verdict for a non-owner: 1 when no list applies, else 0, -EACCES
// or another error (-ECHILD in lock-free mode).
struct perm_object {
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    int (*check_acl)(const perm_object *o, const perm_subject *s, int mask);
    const void *ctx;
};

// The mode-bit, ACL and capability decision (MAY_* mask): 0, -EACCES, or
// an error of the ACL step.
int perm_generic(const perm_object *o, const perm_subject *s, int mask);

// How an ACL's named entries are seen through the mount; null members are
// the identity.
struct acl_id_view {
    kuid_t (*uid)(const acl_id_view *v, kuid_t id);
    kgid_t (*gid)(const acl_id_view *v, kgid_t id);
    const void *ctx;
};
// The access list's verdict for want (read/write/execute bits): 0, -EACCES,
// or -EIO for a list without the entries a check needs. owner and group as
// the mount shows them.
int perm_acl(const posix_acl *acl, kuid_t owner, kgid_t group, const acl_id_view *view, const perm_subject *s,
             int want);

// The sticky-directory rule (directory assumed sticky): true when removing
// or renaming the object is forbidden.
bool perm_sticky_forbids(kuid_t dir_owner, kuid_t obj_owner, const perm_subject *s);
// Whether the object may be a hard-link source without owning it: a
// regular file, not set-user-id, not set-group-id with group execute.
bool perm_safe_hardlink_mode(umode_t mode);
// The protected-symlink rule with the switch value: 0 or -EACCES.
int perm_protected_follow(int sw, kuid_t link_owner, umode_t parent_mode, kuid_t parent_owner, kuid_t fsuid);
// The protected-creation rule with the switch that applies to the object's
// type (fifos for a FIFO, regular for a regular file; 0 for others): 0 or -EACCES.
int perm_protected_create(int sw, umode_t obj_mode, kuid_t obj_owner, umode_t parent_mode, kuid_t parent_owner,
                          kuid_t fsuid);

// --- attribute changes ---------------------------------------------------------------
bool attr_owner_or_capable(const perm_object *o, const perm_subject *s);
bool attr_in_group_or_capable(const perm_subject *s, kgid_t gid);
// setattr_prepare's ownership and mode rules (steps for ATTR_UID, ATTR_GID,
// ATTR_MODE and explicit times): 0 or -EPERM; may clear set-group-id in *mode.
int attr_prepare_rules(const perm_object *o, const perm_subject *s, unsigned int valid, kuid_t new_uid,
                       kgid_t new_gid, umode_t *mode);
int attr_should_drop_sgid(const perm_object *o, const perm_subject *s);
// Set-user-id and set-group-id removal a write by s needs (regular files only).
int attr_should_drop_suidgid(const perm_object *o, const perm_subject *s);

// --- times --------------------------------------------------------------------------------
// t clamped to [min, max] seconds and cut to gran nanoseconds; *bad_gran
// set (and only the clamp done) when gran is outside 1..10^9.
timespec64 time_truncate_rule(timespec64 t, time64_t min, time64_t max, u32 gran, bool *bad_gran);
