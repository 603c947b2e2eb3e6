// Helpers on top of kmalloc: overflow-checked arrays and duplicates of
// memory and strings. Built for the host test programs too, over their
// kmalloc.
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}
void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
void *kmemdup(const void *src, size_t len, gfp_t flags)
{
    void *p = kmalloc(len, flags);
    if (p)
        memcpy(p, src, len);
    return p;
}
char *kstrdup(const char *s, gfp_t flags) { return s ? (char *)kmemdup(s, strlen(s) + 1, flags) : nullptr; }
char *kstrndup(const char *s, size_t max, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = strnlen(s, max);
    char *p = (char *)kmalloc(n + 1, flags);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}
const char *kstrdup_const(const char *s, gfp_t flags) { return kstrdup(s, flags); }
void kfree_const(const void *p) { kfree(p); }
