#pragma once
// User layouts and constants of the scheduling-policy calls.
#include <ovrel/types.h>

#ifdef VMOVREL_HOST
// The host's C library defines sched_param with the same layout and the
// policy numbers with the same values.
#include <sched.h>
#endif

// Policies (task policy field and the policy argument of the calls).
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
// 4 is not a policy
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

// Or-ed into the policy argument of sched_setscheduler: children start with
// a normal policy.
#define SCHED_RESET_ON_FORK 0x40000000

// sched_attr.sched_flags
#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40
#define SCHED_FLAG_KEEP_ALL (SCHED_FLAG_KEEP_POLICY | SCHED_FLAG_KEEP_PARAMS)
#define SCHED_FLAG_UTIL_CLAMP (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)
#define SCHED_FLAG_ALL 0x7f

#ifndef VMOVREL_HOST
// The record of sched_setscheduler/sched_setparam/sched_getparam.
struct sched_param {
    int sched_priority;
};
#endif
static_assert(sizeof(sched_param) == 4);

// The record of sched_setattr/sched_getattr. Callers built against the first
// version know 48 bytes of it; the record grows at the end only.
struct sched_attr {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56
static_assert(sizeof(sched_attr) == SCHED_ATTR_SIZE_VER1);
static_assert(__builtin_offsetof(sched_attr, sched_policy) == 4);
static_assert(__builtin_offsetof(sched_attr, sched_flags) == 8);
static_assert(__builtin_offsetof(sched_attr, sched_nice) == 16);
static_assert(__builtin_offsetof(sched_attr, sched_priority) == 20);
static_assert(__builtin_offsetof(sched_attr, sched_runtime) == 24);
static_assert(__builtin_offsetof(sched_attr, sched_deadline) == 32);
static_assert(__builtin_offsetof(sched_attr, sched_period) == 40);
static_assert(__builtin_offsetof(sched_attr, sched_util_min) == 48);
static_assert(__builtin_offsetof(sched_attr, sched_util_max) == 52);
