#pragma once
// User records of the capget and capset calls.
#include <ovrel/types.h>

#define OVREL_CAPABILITY_VERSION_1 0x19980330
#define OVREL_CAPABILITY_U32S_1 1
#define OVREL_CAPABILITY_VERSION_2 0x20071026
#define OVREL_CAPABILITY_U32S_2 2
#define OVREL_CAPABILITY_VERSION_3 0x20080522
#define OVREL_CAPABILITY_U32S_3 2

// The header: which record version the caller speaks and whose sets (0: its own).
struct __user_cap_header_struct {
    u32 version;
    int pid;
};
// One record per 32 capabilities: effective, permitted, inheritable words.
struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
static_assert(sizeof(__user_cap_header_struct) == 8);
static_assert(__builtin_offsetof(__user_cap_header_struct, pid) == 4);
static_assert(sizeof(__user_cap_data_struct) == 12);
static_assert(__builtin_offsetof(__user_cap_data_struct, permitted) == 4);
static_assert(__builtin_offsetof(__user_cap_data_struct, inheritable) == 8);
