#pragma once
// The argument record of openat2 and its resolve flags, as user space sees them.
#include <ovrel/types.h>

// openat2's open request; later versions grow it at the end, so the call
// takes its size.
struct open_how {
    u64 flags;   // O_* flags
    u64 mode;    // creation mode
    u64 resolve; // RESOLVE_* flags
};
static_assert(sizeof(open_how) == 24, "open_how version 0 is 24 bytes");
static_assert(__builtin_offsetof(open_how, flags) == 0);
static_assert(__builtin_offsetof(open_how, mode) == 8);
static_assert(__builtin_offsetof(open_how, resolve) == 16);
#define OPEN_HOW_SIZE_VER0 24
#define OPEN_HOW_SIZE_LATEST OPEN_HOW_SIZE_VER0

// Restrictions on how the name may be resolved.
#define RESOLVE_NO_XDEV 0x01       // never cross a mount
#define RESOLVE_NO_MAGICLINKS 0x02 // refuse links that jump (proc-style)
#define RESOLVE_NO_SYMLINKS 0x04   // refuse every symbolic link
#define RESOLVE_BENEATH 0x08       // never leave the starting directory
#define RESOLVE_IN_ROOT 0x10       // treat the starting directory as the root
#define RESOLVE_CACHED 0x20        // only from the dentry cache, without blocking
#define RESOLVE_ALL 0x3f
