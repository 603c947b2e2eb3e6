#pragma once
// The NTP clock model's user-visible constants: status bits and clock states.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// The largest frequency error, in ns per second.
#define MAXFREQ 500000L

int ntp_get_status(void);
void ntp_set_status(int status);
int ntp_get_state(void);

#include <ovrel/types.h>

// Request mode bits.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

// The adjtimex request record, native layout.
struct __kernel_timex_timeval {
    s64 tv_sec;
    s64 tv_usec;
};
struct __kernel_timex {
    u32 modes;
    s32 : 32;
    s64 offset;
    s64 freq;
    s64 maxerror;
    s64 esterror;
    s32 status;
    s32 : 32;
    s64 constant;
    s64 precision;
    s64 tolerance;
    __kernel_timex_timeval time;
    s64 tick;
    s64 ppsfreq;
    s64 jitter;
    s32 shift;
    s32 : 32;
    s64 stabil;
    s64 jitcnt;
    s64 calcnt;
    s64 errcnt;
    s64 stbcnt;
    s32 tai;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
    s32 : 32;
};
static_assert(sizeof(__kernel_timex) == 208);
static_assert(__builtin_offsetof(__kernel_timex, status) == 40);
static_assert(__builtin_offsetof(__kernel_timex, time) == 72);
static_assert(__builtin_offsetof(__kernel_timex, tai) == 160);

struct timespec64;
// The NTP part of adjtimex; called with the timekeeper lock held.
int __do_adjtimex(__kernel_timex *txc, const timespec64 *ts, s32 *time_tai);
// The whole adjtimex: checks, offset injection, NTP state, rate update.
int do_adjtimex(__kernel_timex *txc);
