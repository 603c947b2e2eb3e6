/*
 * Finds set, clear or matching bits in arrays of unsigned long and walks over them in ascending
 * order. The inline wrappers pass their arguments unchanged to the out-of-line searches, and the
 * loop macros are built on the wrappers. The searches keep no state between calls, so a walk lives
 * entirely in the caller's position variable, which goes back in as the next start. This header
 * takes no lock, so a caller whose map can change during a walk has to arrange its own exclusion.
 */
#pragma once
// Bit searches over bitmaps. Every search answers `size` when no bit
// qualifies, and a start at or beyond `size` answers `size` without reading
// the map. The out-of-line forms live in lib/bitmap.cpp.
#include <ovrel/compiler.h>

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start);
unsigned long _find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *a, const unsigned long *b,
                                    unsigned long size, unsigned long start);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long start);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *a, const unsigned long *b,
                                    unsigned long size, unsigned long n);
// The result is a bit position, while the 8-bit group found there comes back through clump.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset);

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return _find_first_bit(addr, size);
}
static inline unsigned long find_first_and_bit(const unsigned long *a, const unsigned long *b,
                                               unsigned long size)
{
    return _find_first_and_bit(a, b, size);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return _find_first_zero_bit(addr, size);
}
static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                          unsigned long offset)
{
    return _find_next_bit(addr, size, offset);
}
static inline unsigned long find_next_and_bit(const unsigned long *a, const unsigned long *b,
                                              unsigned long size, unsigned long offset)
{
    return _find_next_and_bit(a, b, size, offset);
}
static inline unsigned long find_next_andnot_bit(const unsigned long *a, const unsigned long *b,
                                                 unsigned long size, unsigned long offset)
{
    return _find_next_andnot_bit(a, b, size, offset);
}
static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                               unsigned long offset)
{
    return _find_next_zero_bit(addr, size, offset);
}
static inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    return _find_last_bit(addr, size);
}
static inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
    return __find_nth_bit(addr, size, n);
}
static inline unsigned long find_nth_and_bit(const unsigned long *a, const unsigned long *b,
                                             unsigned long size, unsigned long n)
{
    return __find_nth_and_bit(a, b, size, n);
}
static inline unsigned long find_nth_andnot_bit(const unsigned long *a, const unsigned long *b,
                                                unsigned long size, unsigned long n)
{
    return __find_nth_andnot_bit(a, b, size, n);
}
// Starting at offset 0 makes this the opening step of for_each_set_clump8.
static inline unsigned long find_first_clump8(unsigned long *clump, const unsigned long *addr,
                                              unsigned long size)
{
    return find_next_clump8(clump, addr, size, 0);
}

// The comma discards the value of the assignment, so a hit at bit 0 does not end the loop. With
// bits 1 and 4 set and size 8, the body sees 1 and 4; the search from 5 then answers 8 and the
// loop stops. The body may clear the current bit, since the next search starts one past it. The
// addr and size arguments are evaluated again on each pass, so they should have no side effects.
#define for_each_set_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
// The caller must set bit first; that position is itself tested. A start at or past size gives no
// passes and leaves bit equal to size.
#define for_each_set_bit_from(bit, addr, size) \
    for (; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
// After a full walk bit equals size, while a break leaves it at the clear bit last visited.
#define for_each_clear_bit(bit, addr, size) \
    for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
// Here clump must be an unsigned long variable, because its address is taken. Stepping by 8 moves
// past the group just handled: after a group at 8, the search resumes at 16.
#define for_each_set_clump8(start, clump, bits, size)                                  \
    for ((start) = find_first_clump8(&(clump), (bits), (size)); (start) < (size);      \
         (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
