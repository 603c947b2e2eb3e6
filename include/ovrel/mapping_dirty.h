#pragma once
// Tracking which pages of a shared file mapping user space writes, for
// drivers: write-protect every entry that maps a file range, in every
// address space that maps it, so the next write to each page faults; or
// clear the entries' dirty state and record each dirty page in a bitmap.
#include <ovrel/types.h>

struct address_space;

// Entries write-protected over [first_index, first_index + nr).
unsigned long wp_shared_mapping_range(address_space *mapping, unsigned long first_index, unsigned long nr);

// Entries cleaned over [first_index, first_index + nr). For each dirty one,
// bit (page offset - bitmap_pgoff) of bitmap is set (plain stores: the caller
// serialises its use of the bitmap, which must cover the range) and
// [*start, *end) is widened to include it. An empty [*start, *end) on entry
// comes back as *start = nr, *end = 0 when nothing was dirty.
unsigned long clean_record_shared_mapping_range(address_space *mapping, unsigned long first_index,
                                                unsigned long nr, unsigned long bitmap_pgoff,
                                                unsigned long *bitmap, unsigned long *start, unsigned long *end);
