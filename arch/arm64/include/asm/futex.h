#pragma once
// Atomic compare-and-exchange of a user futex word. The unprivileged
// loads and stores of the copy routines have no exclusive forms, so the
// exchange uses LDXR/STLXR with privileged access to user memory allowed
// (PAN cleared) for the few instructions; a fault ends in the fix-up with
// -EFAULT. The caller has faults disabled (a bucket lock is held).
#include <ovrel/compiler.h>
#include <ovrel/errno.h>
#include <ovrel/types.h>
#include <asm/asm-extable.h>
#include <asm/cpufeature.h>
#include <asm/uaccess.h>

// Store-exclusive failures before the exchange gives up with -EAGAIN.
#define FUTEX_MAX_LOOPS 128

static __always_inline void futex_uaccess_enable(void)
{
    if (system_has_cap(ARM64_HAS_PAN))
        __asm__ __volatile__(".inst 0xd500409f" ::: "memory"); // msr pan, #0
}

static __always_inline void futex_uaccess_disable(void)
{
    if (system_has_cap(ARM64_HAS_PAN))
        __asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
}

// 0 with the value found in *uval (equal to oldval when newval was stored),
// -EFAULT, or -EAGAIN after FUTEX_MAX_LOOPS failed exclusive stores.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
    int ret = 0;
    unsigned int loops = FUTEX_MAX_LOOPS;
    u32 val = 0, tmp;
    unsigned long addr = (unsigned long)__uaccess_mask_ptr(uaddr);

    futex_uaccess_enable();
    __asm__ __volatile__("   prfm    pstl1strm, [%4]\n"
                         "1: ldxr    %w1, [%4]\n"
                         "   sub     %w2, %w1, %w5\n"
                         "   cbnz    %w2, 4f\n"
                         "2: stlxr   %w2, %w6, [%4]\n"
                         "   cbz     %w2, 3f\n"
                         "   sub     %w3, %w3, %w2\n"
                         "   cbnz    %w3, 1b\n"
                         "   mov     %w0, %w7\n"
                         "3:\n"
                         "   dmb     ish\n"
                         "4:\n" _ASM_EXTABLE_UACCESS_ERR_ZERO(1b, 4b, %w0, wzr)
                             _ASM_EXTABLE_UACCESS_ERR_ZERO(2b, 4b, %w0, wzr)
                         : "+r"(ret), "=&r"(val), "=&r"(tmp), "+r"(loops)
                         : "r"(addr), "r"(oldval), "r"(newval), "r"(-EAGAIN)
                         : "memory");
    futex_uaccess_disable();
    if (!ret)
        *uval = val;
    return ret;
}
