// The C-named memory and string routines of the kernel. They are also called
// by code that runs with the MMU off, so this file is built with strict
// alignment and without builtins (which also keeps the compiler from turning
// these loops into calls to themselves).
#include <ovrel/string.h>

extern "C" {

void *memset(void *dst, int c, size_t n)
{
    u8 *d = (u8 *)dst;
    u8 b = (u8)c;
    // Single bytes are stored until d is a multiple of 8, because the word stores below need
    // aligned addresses.
    while (n && ((unsigned long)d & 7)) {
        *d++ = b;
        n--;
    }
    // The multiplication repeats the fill byte in each byte of the word: 0xab becomes
    // 0xabababababababab.
    u64 w = b * 0x0101010101010101ULL;
    for (; n >= 8; n -= 8, d += 8)
        *(u64 *)d = w;
    while (n--)
        *d++ = b;
    return dst;
}

void *memcpy(void *dst, const void *src, size_t n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    // Word copies need both pointers aligned at the same time, which works when their low three
    // bits agree. Otherwise the byte loop at the end does the whole copy.
    if ((((unsigned long)d ^ (unsigned long)s) & 7) == 0) {
        while (n && ((unsigned long)d & 7)) {
            *d++ = *s++;
            n--;
        }
        for (; n >= 8; n -= 8, d += 8, s += 8)
            *(u64 *)d = *(const u64 *)s;
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    // The forward copy also suits an overlap with dst below src. memcpy uses words there if the
    // distance is a multiple of 8, so a store cannot reach source bytes not yet read. With dst
    // inside the source range, the copy must run from the end.
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const u8 *p = (const u8 *)s;
    for (; n; n--, p++)
        if (*p == (u8)c)
            return (void *)p;
    return nullptr;
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        // Unsigned bytes make 0xe9 sort after 'z', whatever the signedness of char.
        unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (;; s++) {
        // The match is tested before the end, so c == 0 returns the address of the terminator.
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char *)last;
    }
}

char *strstr(const char *haystack, const char *needle)
{
    size_t n = strlen(needle);
    if (!n)
        return (char *)haystack;
    // strncmp stops at the haystack's terminator, so a tail shorter than the needle is not read
    // past its end.
    for (; *haystack; haystack++)
        if (*haystack == *needle && !strncmp(haystack, needle, n))
            return (char *)haystack;
    return nullptr;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    // If src has n or more characters, this loop does nothing and dst is left without a
    // terminator.
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    // The test for NUL must stay: strchr finds the terminator of accept, so the scan would
    // otherwise run past the end of s.
    while (s[n] && strchr(accept, s[n]))
        n++;
    return n;
}

size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n]))
        n++;
    return n;
}

char *strpbrk(const char *s, const char *accept)
{
    for (; *s; s++)
        if (strchr(accept, *s))
            return (char *)s;
    return nullptr;
}

char *strsep(char **sp, const char *delim)
{
    char *s = *sp;
    if (!s)
        return nullptr;
    // The string is cut in place. "a,,b" split at "," yields "a", "" and "b"; the last token sets
    // *sp to null, which makes the next call return null.
    char *end = s + strcspn(s, delim);
    if (*end)
        *end++ = 0;
    else
        end = nullptr;
    *sp = end;
    return s;
}

} // extern "C"

extern "C" char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        s++;
    return (char *)s;
}
