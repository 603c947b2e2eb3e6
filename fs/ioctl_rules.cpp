// The object-free rules of the attribute-flag and extent-map ioctls: the
// translation between the two flag views, the checks of a flag change and
// the flags an extent implies.
#include <ovrel/fileattr.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>

// Flags-word bit and fsxattr bit of each shared flag.
static const struct {
    u32 flag, xflag;
} fileattr_pairs[] = {
    {FS_SYNC_FL, FS_XFLAG_SYNC},         {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE},
    {FS_APPEND_FL, FS_XFLAG_APPEND},     {FS_NODUMP_FL, FS_XFLAG_NODUMP},
    {FS_NOATIME_FL, FS_XFLAG_NOATIME},   {FS_DAX_FL, FS_XFLAG_DAX},
    {FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};

void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
    memset(fa, 0, sizeof(*fa));
    fa->fsx_valid = true;
    fa->fsx_xflags = xflags;
    for (auto &p : fileattr_pairs)
        if (xflags & p.xflag)
            fa->flags |= p.flag;
}

void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
    memset(fa, 0, sizeof(*fa));
    fa->flags_valid = true;
    fa->flags = flags;
    for (auto &p : fileattr_pairs)
        if (flags & p.flag)
            fa->fsx_xflags |= p.xflag;
}

int fileattr_set_prepare_rules(const struct fileattr *old, struct fileattr *fa, umode_t mode,
                               bool may_linux_immutable, bool in_init_ns)
{
    // complete the request from the current attributes
    if (fa->flags_valid) {
        fa->fsx_xflags |= old->fsx_xflags & ~FS_XFLAG_COMMON;
        fa->fsx_extsize = old->fsx_extsize;
        fa->fsx_nextents = old->fsx_nextents;
        fa->fsx_projid = old->fsx_projid;
        fa->fsx_cowextsize = old->fsx_cowextsize;
    } else if (fa->fsx_valid) {
        fa->flags |= old->flags & ~FS_COMMON_FL;
    }
    // append-only and immutable change only with the capability
    if (((old->flags ^ fa->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !may_linux_immutable)
        return -EPERM;
    // FIXME: the file-encryption check of a flag change comes with encryption.
    if (!in_init_ns) {
        if (old->fsx_projid != fa->fsx_projid)
            return -EINVAL;
        if ((old->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
            return -EINVAL;
    }
    if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_COWEXTSIZE) && !S_ISREG(mode) && !S_ISDIR(mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_DAX) && !(S_ISREG(mode) || S_ISDIR(mode)))
        return -EINVAL;
    // a zero hint switches its flag off
    if (fa->fsx_extsize == 0)
        fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
    if (fa->fsx_cowextsize == 0)
        fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
    return 0;
}

u32 fiemap_extent_flags(u32 flags)
{
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    return flags;
}
