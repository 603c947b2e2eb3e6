// The C library functions that the linked compression libraries (zlib,
// liblzma, libzstd, liblz4) still reference after the front ends pass their
// own allocators: the objects pulled into the image name them even where the
// front ends never let them be called. Stack-protector symbols and the
// string routines are the kernel's own elsewhere.
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Calls come from inside the FP-use bracket, where sleeping is not allowed.
#define DEP_GFP (GFP_ATOMIC | __GFP_NOWARN)

extern "C" {

void *malloc(size_t size) { return kvmalloc(size ? size : 1, DEP_GFP); }

void *calloc(size_t n, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kvzalloc(bytes ? bytes : 1, DEP_GFP);
}

void free(void *p) { kvfree(p); }

} // extern "C"
