// Anonymous memory files (memfd_create) and their seals: restrictions that,
// once added with fcntl, can never be removed.
#pragma once
#include <ovrel/types.h>

struct file;

// Bits of the seal word kept by tmpfs inodes.
inline constexpr u32 F_SEAL_SEAL = 0x1;         // no more seals
inline constexpr u32 F_SEAL_SHRINK = 0x2;       // the size may not go down
inline constexpr u32 F_SEAL_GROW = 0x4;         // the size may not go up
inline constexpr u32 F_SEAL_WRITE = 0x8;        // no writes, no shared writable mappings
inline constexpr u32 F_SEAL_FUTURE_WRITE = 0x10; // as above, existing writable mappings stay
inline constexpr u32 F_SEAL_ALL = 0x1f;

// memfd_create flags; with MFD_HUGETLB bits 26..31 carry log2 of the page size.
inline constexpr unsigned MFD_CLOEXEC = 0x1;
inline constexpr unsigned MFD_ALLOW_SEALING = 0x2;
inline constexpr unsigned MFD_HUGETLB = 0x4;
inline constexpr unsigned MFD_HUGE_SHIFT = 26;
inline constexpr unsigned MFD_HUGE_MASK = 0x3f;

// Longest user part of a memory file's name ("memfd:" is put before it).
inline constexpr long MFD_NAME_MAX_LEN = 249;

// Whether flags is an acceptable memfd_create flag word.
[[nodiscard]] constexpr bool memfd_flags_valid(unsigned flags)
{
    unsigned allowed = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB;
    if (flags & MFD_HUGETLB)
        allowed |= MFD_HUGE_MASK << MFD_HUGE_SHIFT;
    return !(flags & ~allowed);
}
static_assert(memfd_flags_valid(MFD_HUGETLB | (21u << MFD_HUGE_SHIFT)));
static_assert(!memfd_flags_valid(MFD_ALLOW_SEALING | (21u << MFD_HUGE_SHIFT)));
static_assert(!memfd_flags_valid(0x8));

// The seal word of a file that has one, else null.
[[nodiscard]] u32 *memfd_file_seals_ptr(file *file);
// F_ADD_SEALS and F_GET_SEALS; other commands -EINVAL.
[[nodiscard]] long memfd_fcntl(file *file, unsigned int cmd, unsigned long arg);
