// Open-flag checks: turn the flags, mode and resolve restrictions of an
// open request into the record the open-time resolution works from. Pure
// logic over the request, so it is also tested on the host.
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/openat2.h>

// Access wanted, by access mode (3 is treated as read and write).
#define MAY_READ_BIT 4
#define MAY_WRITE_BIT 2
#define MAY_APPEND_BIT 8
#define S_IFREG_BITS 0100000

static inline bool open_creates(u64 flags) { return flags & O_CREAT_MASK; }

open_how build_open_how(int flags, umode_t mode)
{
    open_how how = {
        .flags = (u64)((unsigned int)flags & VALID_OPEN_FLAGS),
        .mode = (u64)(mode & 07777),
    };
    // O_PATH opens keep only the flags that make sense for them
    if (how.flags & O_PATH)
        how.flags &= O_PATH_FLAGS;
    if (!open_creates(how.flags))
        how.mode = 0;
    return how;
}

int build_open_flags(const open_how *how, open_flags *op)
{
    u64 flags = how->flags;
    u64 strip = FMODE_NONOTIFY | O_CLOEXEC;
    int lookup_flags = 0;
    int acc_mode = (int[]){MAY_READ_BIT, MAY_WRITE_BIT, MAY_READ_BIT | MAY_WRITE_BIT,
                           MAY_READ_BIT | MAY_WRITE_BIT}[flags & O_ACCMODE];

    if (flags & ~(u64)(VALID_OPEN_FLAGS | strip))
        return -EINVAL;
    if (how->resolve & ~VALID_RESOLVE_FLAGS)
        return -EINVAL;
    if ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT))
        return -EINVAL;

    if (open_creates(flags)) {
        if (how->mode & ~(u64)07777)
            return -EINVAL;
        op->mode = (umode_t)(how->mode | S_IFREG_BITS);
    } else {
        if (how->mode != 0)
            return -EINVAL;
        op->mode = 0;
    }

    if ((flags & O_DIRECTORY) && (flags & O_CREAT))
        return -EINVAL;
    if (flags & __O_TMPFILE) {
        if (!(flags & O_DIRECTORY))
            return -EINVAL;
        if (!(acc_mode & MAY_WRITE_BIT))
            return -EINVAL;
    }
    if (flags & O_PATH) {
        if (flags & ~(u64)(O_PATH_FLAGS | FMODE_NONOTIFY))
            return -EINVAL;
        acc_mode = 0;
    }
    // O_SYNC is O_DSYNC and more
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    op->open_flag = (int)(flags & ~strip);

    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE_BIT;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND_BIT;
    op->acc_mode = acc_mode;

    op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
    if (flags & O_CREAT) {
        op->intent |= LOOKUP_CREATE;
        if (flags & O_EXCL) {
            op->intent |= LOOKUP_EXCL;
            flags |= O_NOFOLLOW;
        }
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (how->resolve & RESOLVE_NO_XDEV)
        lookup_flags |= LOOKUP_NO_XDEV;
    if (how->resolve & RESOLVE_NO_MAGICLINKS)
        lookup_flags |= LOOKUP_NO_MAGICLINKS;
    if (how->resolve & RESOLVE_NO_SYMLINKS)
        lookup_flags |= LOOKUP_NO_SYMLINKS;
    if (how->resolve & RESOLVE_BENEATH)
        lookup_flags |= LOOKUP_BENEATH;
    if (how->resolve & RESOLVE_IN_ROOT)
        lookup_flags |= LOOKUP_IN_ROOT;
    if (how->resolve & RESOLVE_CACHED) {
        // a cached-only walk cannot create or truncate
        if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
            return -EAGAIN;
        lookup_flags |= LOOKUP_CACHED;
    }
    op->lookup_flags = lookup_flags;
    return 0;
}
