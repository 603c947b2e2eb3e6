#pragma once
// Host form of the word-at-a-time name reads: host tests run under address
// sanitizers, which would report the kernel's reads past a name's end, so the
// host reads stop at the first NUL (the bytes after it are zero, as the
// kernel's masking would make them).
#include <string.h>

static inline unsigned long load_unaligned_zeropad(const void *addr)
{
    const unsigned char *p = (const unsigned char *)addr;
    unsigned long w = 0;
    for (int i = 0; i < 8 && p[i]; i++)
        w |= (unsigned long)p[i] << (8 * i);
    return w;
}
static inline unsigned long load_partial_word(const void *addr, unsigned int n)
{
    unsigned long w = 0;
    memcpy(&w, addr, n);
    return w;
}
