#pragma once
// What restart_syscall calls for a system call that a signal interrupted
// and that cannot simply be issued again (its time is relative).
#include <ovrel/types.h>
#include <ovrel/compiler.h>

struct __kernel_timespec;
struct old_timespec32;

enum timespec_type {
    TT_NONE,
    TT_NATIVE,
    TT_COMPAT,
};

struct restart_block {
    unsigned long arch_data;
    long (*fn)(restart_block *);
    union {
        // a timed sleep: the clock, the absolute end and where to report
        // the time left
        struct {
            int clockid;
            enum timespec_type type;
            union {
                __kernel_timespec __user *rmtp;
                old_timespec32 __user *compat_rmtp;
            };
            u64 expires;
        } nanosleep;
        // a futex wait
        struct {
            u32 __user *uaddr;
            u32 val;
            u32 flags;
            u32 bitset;
            u64 time;
        } futex;
        // poll and ppoll
        struct {
            void __user *ufds;
            int nfds;
            int has_timeout;
            unsigned long tv_sec;
            unsigned long tv_nsec;
        } poll;
    };
};

// The restart function of calls that cannot be restarted: -EINTR.
long do_no_restart_syscall(restart_block *parm);
