// Formatting of the memory-map files (also compiled for the host tests).
#include "task_mmu_format.h"

#include <ovrel/kernel.h>
#include <ovrel/sprintf.h>

// snprintf's length, cut to what fits.
static size_t fitted(int n, size_t room)
{
    // A negative result from snprintf counts as nothing written, so a caller's running length
    // cannot move backwards.
    if (n < 0)
        return 0;
    // With room 10, a result of 4 gives 4, while a result of 10 or more gives 9 because the
    // terminator takes the last byte. Room 0 gives 0. Callers rely on this: their len stays below
    // a nonzero size, so size - len cannot wrap.
    return (size_t)n < room ? (size_t)n : (room ? room - 1 : 0);
}

size_t format_map_line_header(char *buf, size_t size, const map_line_header *h)
{
    // Each permission letter tests one bit, so flags 0x5 print as "r-xp" and 0x83 as "rw-s". The
    // device numbers are hexadecimal, the inode number decimal.
    int n = snprintf(buf, size, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", h->start, h->end,
                     h->flags & 0x1 ? 'r' : '-', h->flags & 0x2 ? 'w' : '-', h->flags & 0x4 ? 'x' : '-',
                     h->flags & 0x80 ? 's' : 'p', h->pgoff, h->dev_major, h->dev_minor, h->ino);
    return fitted(n, size);
}

size_t format_smap_counters(char *buf, size_t size, const mem_use_counters *mss, bool rollup)
{
    struct line {
        const char *label;
        unsigned long long bytes;
        // The minimum column width of the number; a negative width drops the line.
        int width;
    };
    const line lines[] = {
        {"Rss:            ", mss->resident, 8},
        {"Pss:            ", mss->pss >> PSS_SHIFT, 8},
        {"Pss_Dirty:      ", mss->pss_dirty >> PSS_SHIFT, 8},
        {"Pss_Anon:       ", mss->pss_anon >> PSS_SHIFT, rollup ? 8 : -1},
        {"Pss_File:       ", mss->pss_file >> PSS_SHIFT, rollup ? 8 : -1},
        {"Pss_Shmem:      ", mss->pss_shmem >> PSS_SHIFT, rollup ? 8 : -1},
        {"Shared_Clean:   ", mss->shared_clean, 8},
        {"Shared_Dirty:   ", mss->shared_dirty, 8},
        {"Private_Clean:  ", mss->private_clean, 8},
        {"Private_Dirty:  ", mss->private_dirty, 8},
        {"Referenced:     ", mss->referenced, 8},
        {"Anonymous:      ", mss->anonymous, 8},
        {"LazyFree:       ", mss->lazyfree, 8},
        {"AnonHugePages:  ", mss->anonymous_thp, 8},
        {"ShmemPmdMapped: ", mss->shmem_thp, 8},
        {"FilePmdMapped:  ", mss->file_thp, 8},
        {"Shared_Hugetlb: ", mss->shared_hugetlb, 8},
        // the label fills its 16 columns; one space, then 7 columns
        {"Private_Hugetlb: ", mss->private_hugetlb, 7},
        {"Swap:           ", mss->swap, 8},
        {"SwapPss:        ", mss->swap_pss >> PSS_SHIFT, 8},
        {"Locked:         ", mss->pss_locked >> PSS_SHIFT, 8},
    };
    size_t len = 0;
    for (const line &l : lines) {
        if (l.width < 0)
            continue;
        // The shift to kB rounds down. A 4096-byte page shared by three mappings adds 5592405 to
        // pss, which is 1365 bytes after PSS_SHIFT and prints as 1 kB.
        int n = snprintf(buf + len, size - len, "%s%*llu kB\n", l.label, l.width, l.bytes >> 10);
        // Once the buffer is full, len rests at size - 1 and the remaining lines add nothing.
        len += fitted(n, size - len);
    }
    return len;
}

// Two letters per flag bit; bits without a mnemonic print "??".
static const char vma_flag_mnemonics[64][3] = {
    "rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "um", "pf", "??", "uw", "lo", "io", "sr",
    "rr", "dc", "de", "??", "ac", "nr", "ht", "sf", "bt", "wf", "dd", "??", "mm", "hg", "nh", "mg",
    "??", "??", "??", "??", "??", "ui", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??",
    "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??", "??",
};

// Flags 0x3 give "VmFlags: rd wr " and the newline; with no bit set only the heading and the
// newline remain.
size_t format_vma_flags(char *buf, size_t size, unsigned long flags)
{
    int n = snprintf(buf, size, "VmFlags: ");
    size_t len = fitted(n, size);
    for (unsigned int i = 0; i < 64; i++) {
        // The loop shifts up to bit 63, which needs a 64-bit unsigned long.
        if (!(flags & (1UL << i)))
            continue;
        n = snprintf(buf + len, size - len, "%s ", vma_flag_mnemonics[i]);
        len += fitted(n, size - len);
    }
    n = snprintf(buf + len, size - len, "\n");
    return len + fitted(n, size - len);
}

// A present page takes precedence over a swapped one, and a page that is neither yields 0.
u64 make_pagemap_entry(const pagemap_entry_input *in, bool show_pfn)
{
    u64 pme = 0;
    if (in->present) {
        pme = PM_PRESENT;
        if (show_pfn)
            pme |= (u64)in->pfn & PM_PFRAME_MASK;
        if (in->file)
            pme |= PM_FILE;
        if (in->exclusive)
            pme |= PM_MMAP_EXCLUSIVE;
    } else if (in->swapped) {
        pme = PM_SWAP;
        // The swap type fills the low 5 bits and the offset starts above them: type 2 at offset 3
        // gives 2 | 96 = 98. The mask keeps a large offset out of the flag bits.
        if (show_pfn)
            pme |= ((u64)in->swap_type | ((u64)in->swap_offset << MAX_SWAPFILES_SHIFT)) & PM_PFRAME_MASK;
    }
    return pme;
}
