// Pointer-array concatenation.
#include <ovrel/memcat_p.h>
#include <ovrel/slab.h>

void **__memcat_p(void **a, void **b)
{
    size_t na = 0, nb = 0, bytes;
    void **newp;

    // count both arrays up to their terminators
    while (a[na])
        na++;
    while (b[nb])
        nb++;

    if (__builtin_mul_overflow(na + nb + 1, sizeof(void *), &bytes))
        return nullptr;
    newp = (void **)kmalloc(bytes, GFP_KERNEL);
    if (!newp)
        return nullptr;

    // copy from the end: the terminator and b, then a
    for (size_t i = nb + 1; i-- > 0;)
        newp[na + i] = b[i];
    for (size_t i = na; i-- > 0;)
        newp[i] = a[i];
    return newp;
}
