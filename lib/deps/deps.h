#pragma once
// Calling the linked compression libraries (zlib, liblzma, libzstd, liblz4).
// They were compiled for ordinary programs and use FP/SIMD registers, so in
// the kernel every call runs inside the FP-use bracket; host builds call
// them directly.
#include <ovrel/slab.h>
#ifndef VMOVREL_HOST
#include <asm/neon.h>
#endif

template <typename F> static inline auto dep_call(F f)
{
#ifndef VMOVREL_HOST
    kernel_neon_begin();
#endif
    auto r = f();
#ifndef VMOVREL_HOST
    kernel_neon_end();
#endif
    return r;
}

// Allocations the libraries make from inside a call happen within the
// bracket, where sleeping is not allowed. Dictionaries can be larger than
// any contiguous page block, hence the kvmalloc family.
static inline void *dep_alloc(size_t size)
{
    return kvmalloc(size, GFP_ATOMIC | __GFP_NOWARN);
}
static inline void dep_free(void *p) { kvfree(p); }
