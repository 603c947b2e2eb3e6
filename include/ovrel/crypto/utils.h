#pragma once
// Wiping secrets: a clear that the compiler may not drop as a dead store.
#include <ovrel/string.h>
#include <ovrel/types.h>

static inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}
