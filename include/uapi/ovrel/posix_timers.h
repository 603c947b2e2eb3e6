#pragma once
// User layouts and constants of the clock and interval-timer calls.
#include <ovrel/types.h>

#ifdef VMOVREL_HOST
// The host's C library defines sigval and sigevent with the same layouts,
// and may define the constants; the asserts below hold for both.
#include <time.h>
#endif

// clock_nanosleep and timer_settime: the time given is absolute.
#ifndef TIMER_ABSTIME
#define TIMER_ABSTIME 0x01
#endif

// How a timer announces its expiry (sigevent.sigev_notify).
#ifndef SIGEV_SIGNAL
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4
#endif

// si_code of a timer's signal.
#ifndef SI_TIMER
#define SI_TIMER (-2)
#endif

#ifndef VMOVREL_HOST

// The value a timer's signal carries.
union sigval {
    int sival_int;
    void __user *sival_ptr;
};
#endif
static_assert(sizeof(sigval) == 8);
#ifndef VMOVREL_HOST

// What timer_create is told to do on expiry; 64 bytes, the tail is padding
// or the target thread of SIGEV_THREAD_ID.
struct sigevent {
    sigval sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[12];
        int _tid;
    } _sigev_un;
};
#endif
static_assert(sizeof(sigevent) == 64);
static_assert(__builtin_offsetof(sigevent, sigev_signo) == 8);
static_assert(__builtin_offsetof(sigevent, sigev_notify) == 12);
static_assert(__builtin_offsetof(sigevent, _sigev_un) == 16);
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

// The 32-bit program's layout: a 4-byte value.
struct compat_sigevent {
    u32 sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[13];
        int _tid;
    } _sigev_un;
};
static_assert(sizeof(compat_sigevent) == 64);
static_assert(__builtin_offsetof(compat_sigevent, _sigev_un) == 12);
