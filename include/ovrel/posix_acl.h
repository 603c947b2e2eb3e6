#pragma once
// POSIX access-control lists: the in-memory ACL, its extended-attribute
// form ("system.posix_acl_access" / "system.posix_acl_default"), the
// per-inode cache with its sentinels, and the checks and mode reductions
// file systems use at creation and chmod.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/refcount.h>
#include <ovrel/rcupdate.h>
#include <ovrel/uidgid.h>

struct inode;
struct dentry;
struct user_namespace;
struct xattr_handler;

// Entry tags.
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20
// Entry permissions.
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01
// ACL types (the cache slot and the attribute name).
#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

#define ACL_UNDEFINED_ID ((u32)-1)

// One entry: the id is a kernel user id for ACL_USER, a kernel group id for
// ACL_GROUP, meaningless otherwise.
struct posix_acl_entry {
    short e_tag;
    unsigned short e_perm;
    union {
        kuid_t e_uid;
        kgid_t e_gid;
    };
};
static_assert(sizeof(posix_acl_entry) == 8);

// Shared and read-only once published; changes work on a clone. Freed after
// an RCU grace period.
struct posix_acl {
    refcount_t a_refcount;
    rcu_head a_rcu;
    unsigned int a_count;
    posix_acl_entry a_entries[];
};

#define FOREACH_ACL_ENTRY(pa, acl, pe) for ((pa) = (acl)->a_entries, (pe) = (pa) + (acl)->a_count; (pa) < (pe); (pa)++)

// The extended-attribute form, little-endian.
#define POSIX_ACL_XATTR_VERSION 0x0002
struct posix_acl_xattr_entry {
    __le16 e_tag;
    __le16 e_perm;
    __le32 e_id;
};
static_assert(sizeof(posix_acl_xattr_entry) == 8);
static_assert(__builtin_offsetof(posix_acl_xattr_entry, e_id) == 4);
struct posix_acl_xattr_header {
    __le32 a_version;
};
static_assert(sizeof(posix_acl_xattr_header) == 4);
static inline size_t posix_acl_xattr_size(int count)
{
    return sizeof(posix_acl_xattr_header) + (size_t)count * sizeof(posix_acl_xattr_entry);
}
// Entries of a value of `size` bytes: -1 when malformed, 0 for none.
static inline int posix_acl_xattr_count(size_t size)
{
    if (size < sizeof(posix_acl_xattr_header))
        return -1;
    size -= sizeof(posix_acl_xattr_header);
    if (size % sizeof(posix_acl_xattr_entry))
        return -1;
    return (int)(size / sizeof(posix_acl_xattr_entry));
}
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

// Cache-slot sentinels (odd, never dereferenced). A lookup in progress is
// marked with the looking task's address plus 1.
#define ACL_UNKNOWN ((posix_acl *)-1L)
#define ACL_NEVER_CACHE ((posix_acl *)-3L)
static inline bool is_uncached_acl(const posix_acl *acl) { return (long)acl & 1; }

// --- objects -------------------------------------------------------------------------
[[nodiscard]] posix_acl *posix_acl_alloc(int count, gfp_t flags);
void posix_acl_init(posix_acl *acl, int count);
[[nodiscard]] posix_acl *posix_acl_clone(const posix_acl *acl, gfp_t flags);
// A three-entry ACL of the mode's triplets, or ERR_PTR(-ENOMEM).
[[nodiscard]] posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
static inline posix_acl *posix_acl_dup(posix_acl *acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}
// Drops a reference (null allowed); the last frees after a grace period.
void posix_acl_release(posix_acl *acl);
int posix_acl_valid(user_namespace *user_ns, const posix_acl *acl);
int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode_p);
int posix_acl_create_masq(posix_acl *acl, umode_t *mode_p);

// --- extended-attribute form ----------------------------------------------------------
int posix_acl_to_xattr(user_namespace *user_ns, const posix_acl *acl, void *buffer, size_t size);
[[nodiscard]] posix_acl *posix_acl_from_xattr(user_namespace *user_ns, const void *value, size_t size);
[[nodiscard]] posix_acl *vfs_set_acl_prepare(user_namespace *mnt_userns, user_namespace *fs_userns,
                                             const void *value, size_t size);
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);
void posix_acl_getxattr_idmapped_mnt(user_namespace *mnt_userns, const inode *inode, void *value, size_t size);

// --- cache ---------------------------------------------------------------------------------
[[nodiscard]] posix_acl *get_cached_acl(inode *inode, int type);
posix_acl *get_cached_acl_rcu(inode *inode, int type);
void set_cached_acl(inode *inode, int type, posix_acl *acl);
void forget_cached_acl(inode *inode, int type);
void forget_all_cached_acls(inode *inode);
// Referenced ACL, null, or an error pointer.
[[nodiscard]] posix_acl *get_acl(inode *inode, int type);

// --- checks and inode operations -------------------------------------------------------
int posix_acl_permission(user_namespace *mnt_userns, inode *inode, const posix_acl *acl, int want);
int set_posix_acl(user_namespace *mnt_userns, inode *inode, int type, posix_acl *acl);
int posix_acl_chmod(user_namespace *mnt_userns, inode *inode, umode_t mode);
int __posix_acl_chmod(posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl);
int __posix_acl_create(posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int posix_acl_update_mode(user_namespace *mnt_userns, inode *inode, umode_t *mode_p, posix_acl **acl);
int simple_acl_create(inode *dir, inode *inode);
int simple_set_acl(user_namespace *mnt_userns, inode *inode, posix_acl *acl, int type);

// --- extended-attribute handler bodies -------------------------------------------------------
// The list, get and set steps of the "system.posix_acl_access" and
// "system.posix_acl_default" handlers (type is ACL_TYPE_ACCESS or _DEFAULT).
bool posix_acl_xattr_list(dentry *dentry);
int posix_acl_xattr_get(int type, inode *inode, void *value, size_t size);
int posix_acl_xattr_set(int type, user_namespace *mnt_userns, inode *inode, const void *value, size_t size);
