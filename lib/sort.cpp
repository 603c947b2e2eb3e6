// Array heapsort: O(n log n) worst case, in place, no recursion. Works on
// byte offsets so that the element size never costs a multiplication or a
// division in the inner loop.
#include <ovrel/sort.h>
#include <ovrel/kernel.h>

static void swap_words_64(void *a, void *b, size_t n)
{
    do {
        n -= 8;
        u64 t = *(u64 *)((char *)a + n);
        *(u64 *)((char *)a + n) = *(u64 *)((char *)b + n);
        *(u64 *)((char *)b + n) = t;
    } while (n);
}

static void swap_words_32(void *a, void *b, size_t n)
{
    do {
        n -= 4;
        u32 t = *(u32 *)((char *)a + n);
        *(u32 *)((char *)a + n) = *(u32 *)((char *)b + n);
        *(u32 *)((char *)b + n) = t;
    } while (n);
}

static void swap_bytes(void *a, void *b, size_t n)
{
    do {
        char t = ((char *)a)[--n];
        ((char *)a)[n] = ((char *)b)[n];
        ((char *)b)[n] = t;
    } while (n);
}

// Built-in swap kinds, told apart from caller functions by small values.
#define SWAP_WORDS_64 ((swap_r_func_t)0)
#define SWAP_WORDS_32 ((swap_r_func_t)1)
#define SWAP_BYTES ((swap_r_func_t)2)
#define SWAP_WRAPPER ((swap_r_func_t)3)

// Carries the comparison and swap functions of sort(), which take no priv.
struct wrapper {
    cmp_func_t cmp;
    swap_func_t swap;
};

static void do_swap(void *a, void *b, size_t size, swap_r_func_t swap_func, const void *priv)
{
    if (swap_func == SWAP_WRAPPER) {
        ((const wrapper *)priv)->swap(a, b, (int)size);
        return;
    }
    if (swap_func == SWAP_WORDS_64)
        swap_words_64(a, b, size);
    else if (swap_func == SWAP_WORDS_32)
        swap_words_32(a, b, size);
    else if (swap_func == SWAP_BYTES)
        swap_bytes(a, b, size);
    else
        swap_func(a, b, (int)size, priv);
}

#define _CMP_WRAPPER ((cmp_r_func_t)0L)

static int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
    if (cmp == _CMP_WRAPPER)
        return ((const wrapper *)priv)->cmp(a, b);
    return cmp(a, b, priv);
}

// The parent of the element at byte offset i; lsbit is the lowest set bit of
// the element size, which lets i/2 stand in for a division by size.
static size_t parent(size_t i, unsigned int lsbit, size_t size)
{
    i -= size;
    i -= size & -(i & lsbit);
    return i / 2;
}

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap_func,
            const void *priv)
{
    size_t n = num * size, a = (num / 2) * size;
    const unsigned int lsbit = size & -size;

    if (num < 2 || size == 0)
        return;

    if (!swap_func) {
        if (size % 8 == 0)
            swap_func = SWAP_WORDS_64;
        else if (size % 4 == 0)
            swap_func = SWAP_WORDS_32;
        else
            swap_func = SWAP_BYTES;
    }

    for (;;) {
        size_t b, c, d;

        if (a) // building the heap
            a -= size;
        else if (n -= size) // sorting: move the maximum to the end
            do_swap(base, (char *)base + n, size, swap_func, priv);
        else
            break;

        // Sift down bottom-up: to a leaf by the larger child, one compare
        // per level, then back up to where the element at a belongs.
        for (b = a; c = 2 * b + size, (d = c + size) < n;)
            b = do_cmp((char *)base + c, (char *)base + d, cmp, priv) >= 0 ? c : d;
        if (d == n) // the last leaf has no sibling
            b = c;

        while (b != a && do_cmp((char *)base + a, (char *)base + b, cmp, priv) >= 0)
            b = parent(b, lsbit, size);
        c = b;
        while (b != a) {
            b = parent(b, lsbit, size);
            do_swap((char *)base + b, (char *)base + c, size, swap_func, priv);
        }
    }
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap_func)
{
    wrapper w = {cmp, swap_func};
    sort_r(base, num, size, _CMP_WRAPPER, swap_func ? SWAP_WRAPPER : nullptr, &w);
}
