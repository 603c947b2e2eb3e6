// The text and binary layouts of the memory-map files: the area line of
// "maps", the counter block of "smaps", its flag mnemonics and the
// "pagemap" word. Pure formatting, shared with the host tests.
#pragma once

#include <ovrel/types.h>

// The area line's name starts after this column (padded with spaces).
#define MAP_LINE_NAME_COLUMN 72
// Room for the area line up to its name.
#define MAP_LINE_HEADER_MAX 128

struct map_line_header {
    unsigned long start, end;
    unsigned long flags; // area flags: read 0x1, write 0x2, exec 0x4, may share 0x80
    unsigned long long pgoff; // file offset in bytes
    unsigned int dev_major, dev_minor;
    unsigned long ino;
};

// "start-end perms offset maj:min inode " into buf; the length written.
size_t format_map_line_header(char *buf, size_t size, const map_line_header *h);

// Proportional counts carry 12 bits of fraction.
#define PSS_SHIFT 12

// Bytes (proportional ones shifted by PSS_SHIFT) of one area or of all.
struct mem_use_counters {
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty;
    unsigned long referenced, anonymous, lazyfree;
    unsigned long anonymous_thp, shmem_thp, file_thp;
    unsigned long swap, shared_hugetlb, private_hugetlb;
    u64 pss, pss_anon, pss_file, pss_shmem, pss_dirty, pss_locked, swap_pss;
};

// The proportional share of size bytes mapped mapcount times.
static inline u64 smaps_pss_share(unsigned long size, int mapcount)
{
    u64 pss = (u64)size << PSS_SHIFT;
    return mapcount >= 2 ? pss / (u64)mapcount : pss;
}

// The counter lines from "Rss:" to "Locked:" (with the three Pss_ lines of
// the rollup when rollup); the length written.
size_t format_smap_counters(char *buf, size_t size, const mem_use_counters *mss, bool rollup);

// "VmFlags: " with the two-letter mnemonic and a space for each set flag
// bit from bit 0 up, and a newline; the length written.
size_t format_vma_flags(char *buf, size_t size, unsigned long flags);

// ---- pagemap ----

#define PM_ENTRY_BYTES 8
#define PM_PFRAME_BITS 55
#define PM_PFRAME_MASK ((1ULL << PM_PFRAME_BITS) - 1)
#define PM_SOFT_DIRTY (1ULL << 55)
#define PM_MMAP_EXCLUSIVE (1ULL << 56)
#define PM_UFFD_WP (1ULL << 57)
#define PM_FILE (1ULL << 61)
#define PM_SWAP (1ULL << 62)
#define PM_PRESENT (1ULL << 63)
#define MAX_SWAPFILES_SHIFT 5

struct pagemap_entry_input {
    bool present, swapped;
    bool file;      // file-backed or shared memory
    bool exclusive; // mapped exactly once
    unsigned long pfn;
    unsigned int swap_type;
    unsigned long swap_offset;
};

// The 64-bit word of one page; frame and swap numbers only when show_pfn.
u64 make_pagemap_entry(const pagemap_entry_input *in, bool show_pfn);

// Values written to "clear_refs".
enum clear_refs_types {
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON,
    CLEAR_REFS_MAPPED,
    CLEAR_REFS_SOFT_DIRTY,
    CLEAR_REFS_MM_HIWATER_RSS,
    CLEAR_REFS_LAST,
};
