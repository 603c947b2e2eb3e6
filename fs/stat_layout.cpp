// Conversion of the kernel's stat answer into the user records, and the
// argument checks of statx. No locks, no user memory: the callers copy the
// finished record out in one piece.
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/stat.h>

// Lays a kstat out in the native, 32-bit and statx record formats, and validates statx arguments.
// Each filler clears its record first, so padding and spare fields hold zeros when the caller
// copies the whole structure to user memory. The owner ids come in as separate arguments, already
// translated for the caller, and the kuid and kgid in the kstat are not used. Of the fillers, only
// stat_fill_compat can fail, because its narrow fields can't hold some values.
void stat_fill_native(struct uapi_stat *out, const struct kstat *st, uid_t uid, gid_t gid)
{
    memset(out, 0, sizeof(*out));
    out->st_dev = new_encode_dev(st->dev);
    out->st_ino = st->ino;
    out->st_mode = st->mode;
    out->st_nlink = st->nlink;
    out->st_uid = uid;
    out->st_gid = gid;
    out->st_rdev = new_encode_dev(st->rdev);
    out->st_size = st->size;
    out->st_blksize = (s32)st->blksize;
    out->st_blocks = (s64)st->blocks;
    out->st_atime_sec = st->atime.tv_sec;
    out->st_atime_nsec = (u64)st->atime.tv_nsec;
    out->st_mtime_sec = st->mtime.tv_sec;
    out->st_mtime_nsec = (u64)st->mtime.tv_nsec;
    out->st_ctime_sec = st->ctime.tv_sec;
    out->st_ctime_nsec = (u64)st->ctime.tv_nsec;
}

// 16-bit id fields carry the overflow id for anything larger.
static u16 stat_high2lowid(u32 id, int overflow) { return id > 65535 ? (u16)overflow : (u16)id; }

int stat_fill_compat(struct compat_stat *out, const struct kstat *st, uid_t uid, gid_t gid)
{
    // An inode number, link count or size that doesn't fit is refused outright, before the record
    // is touched. A size of 0x7fffffff still passes, while 0x80000000 gives -EOVERFLOW.
    if (st->ino > 0xffffffffULL || st->nlink > 65535 || st->size > 0x7fffffffLL)
        return -EOVERFLOW;
    memset(out, 0, sizeof(*out));
    out->st_dev = new_encode_dev(st->dev);
    out->st_ino = (u32)st->ino;
    out->st_mode = st->mode;
    out->st_nlink = (u16)st->nlink;
    // An id such as 70000 doesn't fit 16 bits and becomes the overflow id; cutting it would give
    // 4464, another user's id.
    out->st_uid = stat_high2lowid(uid, DEFAULT_OVERFLOWUID);
    out->st_gid = stat_high2lowid(gid, DEFAULT_OVERFLOWGID);
    out->st_rdev = new_encode_dev(st->rdev);
    out->st_size = (s32)st->size;
    out->st_blksize = (s32)st->blksize;
    out->st_blocks = (s32)st->blocks;
    out->st_atime_sec = (s32)st->atime.tv_sec;
    out->st_atime_nsec = (u32)st->atime.tv_nsec;
    out->st_mtime_sec = (s32)st->mtime.tv_sec;
    out->st_mtime_nsec = (u32)st->mtime.tv_nsec;
    out->st_ctime_sec = (s32)st->ctime.tv_sec;
    out->st_ctime_nsec = (u32)st->ctime.tv_nsec;
    return 0;
}

void stat_fill_stat64(struct compat_stat64 *out, const struct kstat *st, uid_t uid, gid_t gid)
{
    memset(out, 0, sizeof(*out));
    out->st_dev = new_encode_dev(st->dev);
    // The older field gets the low 32 bits, and the full number follows in st_ino, so unlike
    // stat_fill_compat a large inode number is no error.
    out->__st_ino = (u32)st->ino;
    out->st_ino = st->ino;
    out->st_mode = st->mode;
    out->st_nlink = st->nlink;
    out->st_uid = uid;
    out->st_gid = gid;
    out->st_rdev = new_encode_dev(st->rdev);
    out->st_size = st->size;
    out->st_blksize = st->blksize;
    out->st_blocks = st->blocks;
    out->st_atime_sec = (u32)st->atime.tv_sec;
    out->st_atime_nsec = (u32)st->atime.tv_nsec;
    out->st_mtime_sec = (u32)st->mtime.tv_sec;
    out->st_mtime_nsec = (u32)st->mtime.tv_nsec;
    out->st_ctime_sec = (u32)st->ctime.tv_sec;
    out->st_ctime_nsec = (u32)st->ctime.tv_nsec;
}

static void statx_time(uapi_statx_timestamp *out, const timespec64 &t)
{
    out->tv_sec = t.tv_sec;
    out->tv_nsec = (u32)t.tv_nsec;
}

void stat_fill_statx(struct uapi_statx *out, const struct kstat *st, uid_t uid, gid_t gid)
{
    memset(out, 0, sizeof(*out));
    // Tells the user which fields are valid. A birth time the file system didn't supply is still
    // copied below, as zero, without its bit set here.
    out->stx_mask = st->result_mask;
    out->stx_blksize = st->blksize;
    out->stx_attributes = st->attributes;
    out->stx_nlink = st->nlink;
    out->stx_uid = uid;
    out->stx_gid = gid;
    out->stx_mode = st->mode;
    out->stx_ino = st->ino;
    out->stx_size = (u64)st->size;
    out->stx_blocks = st->blocks;
    out->stx_attributes_mask = st->attributes_mask;
    statx_time(&out->stx_atime, st->atime);
    statx_time(&out->stx_btime, st->btime);
    statx_time(&out->stx_ctime, st->ctime);
    statx_time(&out->stx_mtime, st->mtime);
    // Unlike the other records, statx carries device numbers as separate major and minor fields,
    // so no packed encoding is needed.
    out->stx_rdev_major = MAJOR(st->rdev);
    out->stx_rdev_minor = MINOR(st->rdev);
    out->stx_dev_major = MAJOR(st->dev);
    out->stx_dev_minor = MINOR(st->dev);
    out->stx_mnt_id = st->mnt_id;
    out->stx_dio_mem_align = st->dio_mem_align;
    out->stx_dio_offset_align = st->dio_offset_align;
}

int statx_check_flags(unsigned int flags)
{
    // Unknown bits are refused, not ignored, so they can gain a meaning later without changing
    // what existing programs get.
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
        return -EINVAL;
    return 0;
}

int statx_check_request(unsigned int flags, unsigned int mask)
{
    if (mask & STATX__RESERVED)
        return -EINVAL;
    // The mask covers two opposite requests, force a sync and don't sync. Either alone or neither
    // is fine, but both together contradict each other.
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
        return -EINVAL;
    return statx_check_flags(flags);
}
