#pragma once
// The commands of fcntl and the records they move: lock descriptions in the
// native and 32-bit forms and the extended owner record.
#include <ovrel/types.h>

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWNER_UIDS 17
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_LINUX_SPECIFIC_BASE 1024
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_GET_RW_HINT 1035
#define F_SET_RW_HINT 1036

// File locks: F_CANCELLK reaches only a file's own lock method; the lock
// types of struct flock and leases; the flock(2) command bits.
#define F_CANCELLK (F_LINUX_SPECIFIC_BASE + 5)
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 32

// The descriptor flag of F_GETFD/F_SETFD.
#define FD_CLOEXEC 1

// Owner types of F_SETOWN_EX/F_GETOWN_EX.
#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2

// Write-life hints of F_SET_RW_HINT.
#define RWH_WRITE_LIFE_NOT_SET 0
#define RWH_WRITE_LIFE_NONE 1
#define RWH_WRITE_LIFE_SHORT 2
#define RWH_WRITE_LIFE_MEDIUM 3
#define RWH_WRITE_LIFE_LONG 4
#define RWH_WRITE_LIFE_EXTREME 5

// A lock description (native).
struct flock {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    s32 __pad;
};
static_assert(sizeof(flock) == 32);
static_assert(__builtin_offsetof(flock, l_start) == 8);
static_assert(__builtin_offsetof(flock, l_len) == 16);
static_assert(__builtin_offsetof(flock, l_pid) == 24);

// The 32-bit task's short lock description.
struct compat_flock {
    s16 l_type;
    s16 l_whence;
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
static_assert(sizeof(compat_flock) == 16);
static_assert(__builtin_offsetof(compat_flock, l_start) == 4);
static_assert(__builtin_offsetof(compat_flock, l_pid) == 12);

// The 32-bit task's 64-bit lock description.
struct compat_flock64 {
    s16 l_type;
    s16 l_whence;
    s32 __pad0;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    s32 __pad1;
};
static_assert(sizeof(compat_flock64) == 32);
static_assert(__builtin_offsetof(compat_flock64, l_start) == 8);
static_assert(__builtin_offsetof(compat_flock64, l_pid) == 24);

struct f_owner_ex {
    int type;
    int pid;
};
static_assert(sizeof(f_owner_ex) == 8);
