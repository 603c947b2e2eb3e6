#pragma once
// Memory-management records. The page allocator defines their layout; code
// that only passes pages around needs nothing more than the names.
#include <ovrel/types.h>

// One physical page frame; pages of one physically contiguous block are
// consecutive records (nth_page).
struct page;
// A head page together with its tail pages, handled as one unit.
struct folio;
