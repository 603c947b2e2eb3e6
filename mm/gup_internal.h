#pragma once
// Shared by the locked and the lockless user-page lookups.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include "internal.h"

// Both an ordinary reference and a pin asked for: refused everywhere.
bool gup_flags_get_and_pin(unsigned int flags);
// Drops refs references of a folio, freeing it when they were the last.
void folio_put_refs(folio *f, int refs);
// Whether a page may be pinned for an unbounded time (not in a CMA or
// isolating page block, not in the movable zone; the zero page always).
bool gup_page_longterm_pinnable(page *pg);
// The flags a request may not carry at an entry point: a warning and
// -EINVAL for (get, pin) together, pin/long-term at the plain-reference
// entry points, get or a null array at the pinning ones.
[[nodiscard]] int gup_check_get_flags(unsigned int flags);
[[nodiscard]] int gup_check_pin_flags(unsigned int flags, page **pages);
// Flags accepted by the lockless walk.
#define GUP_FAST_ACCEPTED \
    (GUP_WRITE | GUP_GET | GUP_FORCE | GUP_NOFAULT | GUP_LONGTERM | GUP_PIN | GUP_FAST_ONLY)
// Removes an address tag: bits 56-63 of a user address.
static inline unsigned long gup_untag(unsigned long addr)
{
    return addr & (unsigned long)(((long)addr << 8) >> 8);
}
// Sets the address space's has-pinned flag (never cleared).
void mm_set_has_pinned_flag(mm_struct *mm);
// SIGKILL is pending for the current task.
bool gup_fatal_signal_pending(void);
