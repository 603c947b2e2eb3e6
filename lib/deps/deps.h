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
// any contiguous page block: those come from vmalloc, which may sleep, so
// the allocation (and the free) steps out of the bracket for a moment,
// keeping the library's registers across the step (it is in the middle of
// a call into us). From atomic context only the slab allocator is tried.
#ifndef VMOVREL_HOST
#include <asm/fpsimd.h>
#include <ovrel/vmalloc.h>
#include <ovrel/preempt.h>

template <typename F> static inline bool dep_outside_bracket(F fn)
{
    fp_regs *regs = (fp_regs *)kmalloc(sizeof(*regs), GFP_ATOMIC | __GFP_NOWARN);
    if (!regs)
        return false;
    fpsimd_save_state(regs);
    kernel_neon_end();
    bool may_sleep = !irq_count();
    if (may_sleep)
        fn();
    kernel_neon_begin();
    fpsimd_load_state(regs);
    kfree(regs);
    return may_sleep;
}
#endif

static inline void *dep_alloc(size_t size)
{
    void *p = kvmalloc(size, GFP_ATOMIC | __GFP_NOWARN);
#ifndef VMOVREL_HOST
    if (!p && size > PAGE_SIZE)
        dep_outside_bracket([&] { p = kvmalloc(size, GFP_KERNEL | __GFP_NOWARN); });
#endif
    return p;
}
static inline void dep_free(void *p)
{
#ifndef VMOVREL_HOST
    if (is_vmalloc_addr(p) && dep_outside_bracket([&] { vfree(p); }))
        return;
#endif
    kvfree(p);
}
