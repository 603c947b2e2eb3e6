/*
 * Single values of 1, 2, 4 or 8 bytes go through the bulk copy routines, which return the number
 * of bytes not copied; any remainder becomes -14, the value of -EFAULT.
 */
#pragma once
// Host twin of the architecture's user-access primitives: user memory is the
// fake user address space of tests/host/support/host_uaccess.cpp (host
// buffers registered as user memory; anything else faults).
#include <ovrel/compiler.h>

#define UACCESS_LIMIT (1UL << 48)

extern "C" {
unsigned long __arch_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __arch_copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void __user *to, unsigned long n);
}

bool uaccess_tags_ignored(void);

// When tags are ignored, bit 55 is spread over the top byte and ANDed in: 0x2a00000000001000
// becomes 0x1000, while an address with bit 55 set keeps its top byte.
static inline unsigned long __uaccess_check_addr(unsigned long addr)
{
    if (uaccess_tags_ignored())
        return addr & (unsigned long)((long)(addr << 8) >> 8);
    return addr;
}

template <typename T> static inline T __user *__uaccess_mask_ptr(T __user *ptr)
{
    return (T __user *)((unsigned long)ptr & ~(1UL << 55));
}

template <typename T> static inline int __arch_get_user(T *val, const T __user *ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    unsigned char buf[sizeof(T)];
    // The copy lands in buf first, so a fault partway through never leaves a half-read value in
    // val; it reads as zero instead.
    if (__arch_copy_from_user(buf, ptr, sizeof(T))) {
        __builtin_memset((void *)val, 0, sizeof(T));
        return -14;
    }
    __builtin_memcpy((void *)val, buf, sizeof(T));
    return 0;
}

template <typename T> static inline int __arch_put_user(const T *val, T __user *ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    return __arch_copy_to_user(ptr, val, sizeof(T)) ? -14 : 0;
}

unsigned long __copy_user_flushcache(void *to, const void __user *from, unsigned long n);
