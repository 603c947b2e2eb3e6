#pragma once
// User-memory access primitives of the architecture. User memory is reached
// only with unprivileged loads and stores (LDTR/STTR), so a kernel pointer
// handed in by mistake faults as it would for the program itself; every such
// access carries an exception-table entry, and faults end in a fix-up that
// reports what was not done.
#include <ovrel/compiler.h>
#include <ovrel/sched.h>
#include <asm/asm-extable.h>

// User addresses lie below 2^48.
#define UACCESS_LIMIT (1UL << 48)

extern "C" {
// Answer the number of bytes not copied (0 on success).
unsigned long __arch_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __arch_copy_to_user(void __user *to, const void *from, unsigned long n);
// Answers the number of bytes not cleared.
unsigned long __arch_clear_user(void __user *to, unsigned long n);
}

// True when the current task's user addresses may carry a tag in their top
// byte: kernel threads (task flag 0x200000) and tasks that enabled tagged
// addresses (thread flag 26).
#define __UACCESS_TASK_KTHREAD 0x200000U
#define __UACCESS_TIF_TAGGED_ADDR 26
static __always_inline bool uaccess_tags_ignored(void)
{
    task_struct *tsk = current;
    return (tsk->flags & __UACCESS_TASK_KTHREAD) ||
           (READ_ONCE(tsk->thread_info.flags) & (1UL << __UACCESS_TIF_TAGGED_ADDR));
}

// The address used for the range check: with tags ignored, a tag byte is
// cleared from any address whose bit 55 is 0 (addresses with bit 55 set keep
// their top byte and fail the check).
static __always_inline unsigned long __uaccess_check_addr(unsigned long addr)
{
    if (uaccess_tags_ignored())
        return addr & (unsigned long)((long)(addr << 8) >> 8);
    return addr;
}

// The pointer handed to the access: bit 55 cleared, so that even a
// speculated or mistaken access cannot reach the kernel's half.
template <typename T> static __always_inline T __user *__uaccess_mask_ptr(T __user *ptr)
{
    return (T __user *)((unsigned long)ptr & ~(1UL << 55));
}

// Single loads and stores of 1, 2, 4 or 8 bytes. Answer 0 or -14; a failed
// load leaves 0 in *val.
#ifdef VMOVREL_HOST
// Host builds have no unprivileged loads: the accesses go through the host's
// copy routines over its simulated user memory, with the same answers.
template <typename T> static inline int __arch_get_user(T *val, const T __user *ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    unsigned char buf[sizeof(T)];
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
#else
#define __arch_get_user_asm(load, reg, x, addr, err)                         \
    __asm__ __volatile__("1:     " load "    " reg "1, [%2]\n"                  \
                         "2:\n" _ASM_EXTABLE_UACCESS_ERR_ZERO(1b, 2b, %w0, %w1) \
                         : "+r"(err), "=&r"(x)                                  \
                         : "r"(addr))
#define __arch_put_user_asm(store, reg, x, addr, err)                          \
    __asm__ __volatile__("1:     " store "    " reg "1, [%2]\n"                 \
                         "2:\n" _ASM_EXTABLE_UACCESS_ERR_ZERO(1b, 2b, %w0, wzr) \
                         : "+r"(err)                                            \
                         : "rZ"(x), "r"(addr))

template <typename T> static __always_inline int __arch_get_user(T *val, const T __user *ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    int err = 0;
    unsigned long x;
    if constexpr (sizeof(T) == 1)
        __arch_get_user_asm("ldtrb", "%w", x, ptr, err);
    else if constexpr (sizeof(T) == 2)
        __arch_get_user_asm("ldtrh", "%w", x, ptr, err);
    else if constexpr (sizeof(T) == 4)
        __arch_get_user_asm("ldtr", "%w", x, ptr, err);
    else
        __arch_get_user_asm("ldtr", "%x", x, ptr, err);
    if constexpr (sizeof(T) == 1) {
        u8 v = (u8)x;
        __builtin_memcpy((void *)val, &v, 1);
    } else if constexpr (sizeof(T) == 2) {
        u16 v = (u16)x;
        __builtin_memcpy((void *)val, &v, 2);
    } else if constexpr (sizeof(T) == 4) {
        u32 v = (u32)x;
        __builtin_memcpy((void *)val, &v, 4);
    } else {
        __builtin_memcpy((void *)val, &x, 8);
    }
    return err;
}

template <typename T> static __always_inline int __arch_put_user(const T *val, T __user *ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    int err = 0;
    if constexpr (sizeof(T) == 1) {
        u8 x;
        __builtin_memcpy(&x, (const void *)val, 1);
        __arch_put_user_asm("sttrb", "%w", x, ptr, err);
    } else if constexpr (sizeof(T) == 2) {
        u16 x;
        __builtin_memcpy(&x, (const void *)val, 2);
        __arch_put_user_asm("sttrh", "%w", x, ptr, err);
    } else if constexpr (sizeof(T) == 4) {
        u32 x;
        __builtin_memcpy(&x, (const void *)val, 4);
        __arch_put_user_asm("sttr", "%w", x, ptr, err);
    } else {
        u64 x;
        __builtin_memcpy(&x, (const void *)val, 8);
        __arch_put_user_asm("sttr", "%x", x, ptr, err);
    }
    return err;
}
#endif

// Copy from user memory that writes its destination with cache cleaning to
// the point of persistence; answers the bytes not copied.
unsigned long __copy_user_flushcache(void *to, const void __user *from, unsigned long n);
