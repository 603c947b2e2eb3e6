/*
 * Fixes the layout in which uname hands its strings to user programs, checked at compile time.
 */
#pragma once
// The system-identification record of the uname call.
#include <ovrel/types.h>

#define __NEW_UTS_LEN 64

// Six zero-terminated strings of 65 bytes each.
struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
// Char arrays need no alignment padding, so the fields are packed: 6 * 65 = 390 bytes, with
// domainname at 5 * 65 = 325.
static_assert(sizeof(new_utsname) == 390);
static_assert(__builtin_offsetof(new_utsname, nodename) == 65);
static_assert(__builtin_offsetof(new_utsname, release) == 130);
static_assert(__builtin_offsetof(new_utsname, version) == 195);
static_assert(__builtin_offsetof(new_utsname, machine) == 260);
static_assert(__builtin_offsetof(new_utsname, domainname) == 325);
