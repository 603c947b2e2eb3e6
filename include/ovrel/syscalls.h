#pragma once
// System-call definitions and the table they fill.
//
// A call is defined where its subsystem lives, with
//     SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count)
//     { ... body returning long ... }
// which produces the table wrapper __arm64_sys_read(const pt_regs *): it
// reads the arguments from x0..x5 of the saved user registers, converts each
// to its declared type and calls the body. The native table
// (arch/arm64/kernel/sys.cpp) names every wrapper by number; a number whose
// call is not defined anywhere finds a weak default of the same name
// (kernel/sys_ni.cpp) that answers -ENOSYS, so defining a call in its own
// file is all it takes to connect it.
//
// Argument conversion: a register holds 64 bits and the declared type says
// how many of them count. An integer type keeps its low bits and is then
// sign- or zero-extended by its own signedness (an `int` argument of
// 0x00000000ffffffff is -1, an `unsigned int` one 4294967295, whatever the
// upper half of the register held); a pointer, `__user` ones included, takes
// all 64 bits.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/ptrace.h>

// One table entry: the wrapper of a call, given the saved user registers.
typedef long (*syscall_fn_t)(const pt_regs *regs);

// Number of native and 32-bit table entries (0..450).
#define NR_syscalls 451
#define NR_compat_syscalls 451

extern const syscall_fn_t sys_call_table[NR_syscalls];
extern const syscall_fn_t compat_sys_call_table[NR_compat_syscalls];

// The answer of every number without a call: -ENOSYS (-38), no side effect.
long sys_ni_syscall(void);
extern "C" long __arm64_sys_ni_syscall(const pt_regs *regs);

namespace syscall_detail {
template <typename T> struct is_ptr { static constexpr bool value = false; };
template <typename T> struct is_ptr<T *> { static constexpr bool value = true; };
template <typename T> struct is_ptr<T *const> { static constexpr bool value = true; };
} // namespace syscall_detail

// The value of a register as an argument of type T (see above).
template <typename T> static __always_inline T syscall_arg(u64 reg)
{
    if constexpr (syscall_detail::is_ptr<T>::value)
        return (T)(unsigned long)reg;
    else
        return (T)reg;
}

#define __SC_ARG(t, i) syscall_arg<t>(regs->regs[i])
#define __SC_WRAPPER(name)                                                                         \
    extern "C" long __arm64_sys_##name(const pt_regs *regs);                                       \
    extern "C" long __arm64_sys_##name(const pt_regs *regs)

#define SYSCALL_DEFINE0(name)                                                                      \
    static long __do_sys_##name(void);                                                             \
    __SC_WRAPPER(name)                                                                             \
    {                                                                                              \
        (void)regs;                                                                                \
        return __do_sys_##name();                                                                  \
    }                                                                                              \
    static long __do_sys_##name(void)

#define SYSCALL_DEFINE1(name, t1, a1)                                                              \
    static long __do_sys_##name(t1 a1);                                                            \
    __SC_WRAPPER(name) { return __do_sys_##name(__SC_ARG(t1, 0)); }                                \
    static long __do_sys_##name(t1 a1)

#define SYSCALL_DEFINE2(name, t1, a1, t2, a2)                                                      \
    static long __do_sys_##name(t1 a1, t2 a2);                                                     \
    __SC_WRAPPER(name) { return __do_sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1)); }               \
    static long __do_sys_##name(t1 a1, t2 a2)

#define SYSCALL_DEFINE3(name, t1, a1, t2, a2, t3, a3)                                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3);                                              \
    __SC_WRAPPER(name)                                                                             \
    {                                                                                              \
        return __do_sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2));                 \
    }                                                                                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3)

#define SYSCALL_DEFINE4(name, t1, a1, t2, a2, t3, a3, t4, a4)                                      \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4);                                       \
    __SC_WRAPPER(name)                                                                             \
    {                                                                                              \
        return __do_sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2),                  \
                               __SC_ARG(t4, 3));                                                   \
    }                                                                                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4)

#define SYSCALL_DEFINE5(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5)                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5);                                \
    __SC_WRAPPER(name)                                                                             \
    {                                                                                              \
        return __do_sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2),                  \
                               __SC_ARG(t4, 3), __SC_ARG(t5, 4));                                  \
    }                                                                                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5)

#define SYSCALL_DEFINE6(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6)                      \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6);                         \
    __SC_WRAPPER(name)                                                                             \
    {                                                                                              \
        return __do_sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2),                  \
                               __SC_ARG(t4, 3), __SC_ARG(t5, 4), __SC_ARG(t6, 5));                 \
    }                                                                                              \
    static long __do_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6)

// A 32-bit-task variant of a call (its own wrapper name in the 32-bit table);
// the same conversion, which a 32-bit task's registers (upper halves zero)
// pass through unchanged.
#define COMPAT_SYSCALL_WRAPPER(name)                                                               \
    extern "C" long __arm64_compat_sys_##name(const pt_regs *regs);                                \
    extern "C" long __arm64_compat_sys_##name(const pt_regs *regs)
