#pragma once
// The system-statistics record of the sysinfo call (native layout).
#include <ovrel/types.h>

struct sysinfo {
    long uptime;              // seconds since boot
    unsigned long loads[3];   // 1, 5 and 15 minute load averages, 16 fraction bits
    unsigned long totalram;   // memory fields in mem_unit units
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    u16 procs;                // number of threads, cut to 16 bits
    u16 pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    u32 mem_unit;             // bytes
    char _f[4];
};
static_assert(sizeof(sysinfo) == 112);
static_assert(__builtin_offsetof(sysinfo, totalram) == 32);
static_assert(__builtin_offsetof(sysinfo, procs) == 80);
static_assert(__builtin_offsetof(sysinfo, totalhigh) == 88);
static_assert(__builtin_offsetof(sysinfo, mem_unit) == 104);
