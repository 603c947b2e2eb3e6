#pragma once
// The value form of POSIX ACLs and the ACL reductions, on plain values:
// id translation is passed in, so the same code serves the kernel's
// namespaces and the host tests.
#include <ovrel/posix_acl.h>

// How ids of a value become kernel ids and back; null members are the
// identity. A kernel id that is invalid makes decoding fail.
struct acl_xattr_ids {
    kuid_t (*to_kuid)(const acl_xattr_ids *c, u32 id);
    kgid_t (*to_kgid)(const acl_xattr_ids *c, u32 id);
    u32 (*from_kuid)(const acl_xattr_ids *c, kuid_t id);
    u32 (*from_kgid)(const acl_xattr_ids *c, kgid_t id);
    const void *ctx;
};

// A value of size bytes: an ACL, null (no value, or no entries), or an
// error pointer (-EINVAL malformed, -EOPNOTSUPP another version, -ENOMEM).
[[nodiscard]] posix_acl *acl_xattr_decode(const void *value, size_t size, const acl_xattr_ids *ids);
// The size needed; with a buffer too small, -ERANGE.
int acl_xattr_encode(const posix_acl *acl, void *buffer, size_t size, const acl_xattr_ids *ids);
// Rewrites the named entries' ids of a well-formed value in place (a
// malformed, foreign-version or empty value is left alone). Unmappable ids
// become 0xFFFFFFFF.
void acl_xattr_rewrite(void *value, size_t size, u32 (*uid)(const void *ctx, u32 id),
                       u32 (*gid)(const void *ctx, u32 id), const void *ctx);
// posix_acl_valid with an id check (null: every id maps): 0 or -EINVAL.
int acl_valid_with(const posix_acl *acl, bool (*uid_ok)(const void *ctx, kuid_t),
                   bool (*gid_ok)(const void *ctx, kgid_t), const void *ctx);
