#pragma once
// User records of the resource-limit and usage calls.
#include <ovrel/types.h>

// Host tests may see the C library's own records first: the kernel's are
// renamed there, and the limit numbers (the same values) come from it.
#ifdef VMOVREL_HOST
#include <sys/resource.h>
#include <sys/times.h>
#define rlimit ovrel_rlimit
#define rlimit64 ovrel_rlimit64
#define rusage ovrel_rusage
#define tms ovrel_tms
#undef RLIM_NLIMITS
#undef RLIM_INFINITY
#undef RLIM64_INFINITY
#endif

#ifndef VMOVREL_HOST
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#endif
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)
#define RLIM64_INFINITY (~0ULL)
#define COMPAT_RLIM_INFINITY 0xffffffffU

// A soft (rlim_cur) and a hard (rlim_max) limit; all ones: unlimited.
struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};
struct rlimit64 {
    u64 rlim_cur;
    u64 rlim_max;
};
struct compat_rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};
static_assert(sizeof(rlimit) == 16 && sizeof(rlimit64) == 16 && sizeof(compat_rlimit) == 8);

#ifndef VMOVREL_HOST
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#endif
#define RUSAGE_BOTH (-2) // the waiting calls: children and self
#ifndef RUSAGE_THREAD
#define RUSAGE_THREAD 1
#endif

struct __kernel_old_timeval_rusage {
    long tv_sec;
    long tv_usec;
};

// Resource usage as getrusage and the waiting calls report it.
struct rusage {
    __kernel_old_timeval_rusage ru_utime;
    __kernel_old_timeval_rusage ru_stime;
    long ru_maxrss; // kilobytes
    long ru_ixrss;
    long ru_idrss;
    long ru_isrss;
    long ru_minflt;
    long ru_majflt;
    long ru_nswap;
    long ru_inblock; // 512-byte units
    long ru_oublock;
    long ru_msgsnd;
    long ru_msgrcv;
    long ru_nsignals;
    long ru_nvcsw;
    long ru_nivcsw;
};
static_assert(sizeof(rusage) == 144);
static_assert(__builtin_offsetof(rusage, ru_maxrss) == 32);
static_assert(__builtin_offsetof(rusage, ru_minflt) == 64);
static_assert(__builtin_offsetof(rusage, ru_inblock) == 88);
static_assert(__builtin_offsetof(rusage, ru_nvcsw) == 128);

// Process times in clock ticks (100 a second).
struct tms {
    long tms_utime;
    long tms_stime;
    long tms_cutime;
    long tms_cstime;
};
static_assert(sizeof(tms) == 32);
