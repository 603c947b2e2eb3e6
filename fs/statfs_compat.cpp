// The statfs flag word and the conversions of the kernel record into the
// 32-bit user layouts, which refuse values that do not fit.
#include <ovrel/statfs.h>
#include <ovrel/errno.h>
#include <ovrel/fs_super.h>
#include <ovrel/mount.h>
#include <ovrel/string.h>

// Merges per-mount and super block flags into one statfs word, and copies an fs_stats record into
// two compat layouts. Both converters finish their range checks before touching out, so a caller
// that gets -EOVERFLOW finds its buffer unchanged.
unsigned long statfs_flags(int mnt_flags, unsigned long sb_flags)
{
    unsigned long flags = ST_VALID;
    // Either source is enough: a writable mount of a read-only super block still reports
    // ST_RDONLY.
    if ((mnt_flags & MNT_READONLY) || (sb_flags & SB_RDONLY))
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    if (mnt_flags & MNT_NOSYMFOLLOW)
        flags |= ST_NOSYMFOLLOW;
    // Synchronous and mandatory-lock state is taken from the super block alone, so every mount of
    // it reports the same.
    if (sb_flags & SB_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (sb_flags & SB_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

// 0xFFFFFFFF shifts down to 0 and fits; 0x100000000 leaves 1 and does not.
static bool above_32(u64 v) { return v >> 32; }

// An inode count fits when it is all ones (unknown) or below 2^32.
static bool count_fits(u64 v) { return v == ~0ULL || !above_32(v); }

int statfs_to_compat(const fs_stats *k, compat_statfs *out)
{
    // Block counts get no all-ones exemption, unlike the inode counts below.
    if (above_32(k->f_bsize) || above_32(k->f_blocks) || above_32(k->f_bfree) || above_32(k->f_bavail) ||
        above_32(k->f_frsize))
        return -EOVERFLOW;
    if (!count_fits(k->f_files) || !count_fits(k->f_ffree))
        return -EOVERFLOW;
    // Clears padding and any field not assigned below, so no stale bytes remain in the record.
    memset(out, 0, sizeof(*out));
    out->f_type = k->f_type;
    out->f_bsize = k->f_bsize;
    out->f_blocks = k->f_blocks;
    out->f_bfree = k->f_bfree;
    out->f_bavail = k->f_bavail;
    out->f_files = k->f_files;
    out->f_ffree = k->f_ffree;
    out->f_fsid = k->f_fsid;
    out->f_namelen = k->f_namelen;
    out->f_frsize = k->f_frsize;
    out->f_flags = k->f_flags;
    return 0;
}

int statfs_to_compat64(const fs_stats *k, compat_statfs64 *out)
{
    // Counts are not range-checked here: 2^32 blocks, refused by statfs_to_compat, are accepted.
    if (above_32(k->f_bsize) || above_32(k->f_frsize))
        return -EOVERFLOW;
    memset(out, 0, sizeof(*out));
    out->f_type = k->f_type;
    out->f_bsize = k->f_bsize;
    out->f_blocks = k->f_blocks;
    out->f_bfree = k->f_bfree;
    out->f_bavail = k->f_bavail;
    out->f_files = k->f_files;
    out->f_ffree = k->f_ffree;
    out->f_fsid = k->f_fsid;
    out->f_namelen = k->f_namelen;
    out->f_frsize = k->f_frsize;
    out->f_flags = k->f_flags;
    return 0;
}
