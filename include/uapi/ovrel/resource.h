#pragma once
// Resource-limit numbers and the limit record of getrlimit/setrlimit.
#include <ovrel/types.h>

#ifdef VMOVREL_HOST
#include <sys/resource.h>
#define rlimit ovrel_rlimit
#undef RLIM_NLIMITS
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
#ifndef RLIM_INFINITY
#define RLIM_INFINITY (~0UL)
#endif

// One limit: soft (enforced) and hard (ceiling of the soft one).
struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};
static_assert(sizeof(struct rlimit) == 16);
