#pragma once
// System-call numbers of 64-bit tasks (__NR_<name>; not named unistd.h, which
// host builds find in their own C library), taken from the one list
// in asm/syscall_table.h so the numbers and the table cannot disagree.

enum : int {
#define __SYSCALL(nr, name) __NR_##name = nr,
#define __SYSCALL_AS(nr, uname, fn) __NR_##uname = nr,
#define __SYSCALL_NI(nr)
#include <asm/syscall_table.h>
#undef __SYSCALL
#undef __SYSCALL_AS
#undef __SYSCALL_NI
};

// Entries of the native and of the 32-bit table.
#define __NR_syscalls 451
#define __NR_compat_syscalls 451
