// Binary search.
#include <ovrel/bsearch.h>

// Halves a range that must ascend under cmp until a match or nothing is left.
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
    const char *pivot;
    while (num > 0) {
        pivot = (const char *)base + (num >> 1) * size;
        int result = cmp(key, pivot);
        if (result == 0)
            return (void *)pivot;
        if (result > 0) {
            base = pivot + size;
            // Drops the pivot too: num 4 leaves 1, not 2.
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}
