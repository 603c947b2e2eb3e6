#pragma once
// Line-by-line walks of the cache-maintenance routines, shared by the
// kernel's routines and their host tests.

// Invalidating [start, end) to the point of coherency: a partial line at
// either end holds neighbouring data, so it is cleaned and invalidated
// (op(addr, true)); the whole lines in between are only invalidated
// (op(addr, false)).
template <typename Op>
static inline void dcache_inval_lines(unsigned long start, unsigned long end, unsigned long line,
                                      Op op)
{
    unsigned long mask = line - 1;
    if (end & mask) {
        end &= ~mask;
        op(end, true);
    }
    if (start & mask) {
        start &= ~mask;
        op(start, true);
        start += line;
    }
    for (; start < end; start += line)
        op(start, false);
}

// Any other operation: every line touching [start, end).
template <typename Op>
static inline void cache_range_lines(unsigned long start, unsigned long end, unsigned long line,
                                     Op op)
{
    for (unsigned long a = start & ~(line - 1); a < end; a += line)
        op(a);
}
