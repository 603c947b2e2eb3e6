#pragma once
// Kernel-side view of the open flags: the masks the open path checks and the
// internal record the open-time resolution receives.
#include <ovrel/types.h>
#include <uapi/ovrel/fcntl.h>

// Kernel-internal open flag: the file is opened for execution.
#define __FMODE_EXEC 0x20
// Every flag an open call may carry (all of uapi fcntl.h, not __FMODE_EXEC).
#define VALID_OPEN_FLAGS                                                                           \
    (O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NDELAY | O_DSYNC | FASYNC |  \
     O_DIRECT | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | O_PATH |          \
     __O_TMPFILE | __O_SYNC)
static_assert(VALID_OPEN_FLAGS == 0x7fffc3);
// The flags an O_PATH open keeps.
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)
static_assert(O_PATH_FLAGS == 0x28c000);
// An open creates when it carries one of these.
#define O_CREAT_MASK (O_CREAT | __O_TMPFILE)
// Files opened without O_LARGEFILE stay below this size.
#define MAX_NON_LFS 0x7fffffffLL
// Valid openat2 resolve flags (uapi openat2.h).
#define VALID_RESOLVE_FLAGS 0x3fULL

// The internal result of build_open_flags, handed to the open-time
// resolution: flags kept in the file, creation mode, MAY_* access wanted,
// lookup intent (LOOKUP_OPEN/CREATE/EXCL) and the walk's LOOKUP_* flags.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

struct open_how;
// The openat2 record of an open(2)-style call: unknown flags dropped, the
// mode masked and cleared for non-creating opens, O_PATH reduced.
open_how build_open_how(int flags, umode_t mode);
// Checks and translates an open request: 0 or -EINVAL / -EAGAIN.
[[nodiscard]] int build_open_flags(const open_how *how, open_flags *op);
