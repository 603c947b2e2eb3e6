/* The user side of the in-kernel test programs: raw system calls and the
   few constants they need, written down here on purpose rather than taken
   from the kernel's headers, so that a numbering or layout fault in the
   kernel shows up as a failing check.

   A program defines `int umain(long arg, u64 vdso)`: 0 means every check
   passed, N that check N failed; it becomes the exit code. `arg` is what
   the test case passed to the program, `vdso` the address of its vDSO. */
#pragma once

typedef unsigned long u64;
typedef long s64;

/* system-call numbers of 64-bit tasks */
#define NR_exit 93
#define NR_exit_group 94
#define NR_kill 129
#define NR_rt_sigaction 134
#define NR_rt_sigreturn 139
#define NR_sched_yield 124
#define NR_getpid 172
#define NR_getppid 173
#define NR_getuid 174
#define NR_gettid 178
#define NR_brk 214
#define NR_munmap 215
#define NR_clone 220
#define NR_mmap 222
#define NR_wait4 260
#define NR_clock_gettime 113
#define NR_restart_syscall 128

#define ENOSYS 38
#define EINVAL 22
#define SIGCHLD 17

/* --- dentry cache: the working directory and the calls that move it --- */
#define NR_getcwd 17
#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_chdir 49
#define NR_chroot 51
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define ENOENT 2
#define ERANGE 34
#define ENAMETOOLONG 36

static inline long usys6(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a0;
    register long x1 __asm__("x1") = a1;
    register long x2 __asm__("x2") = a2;
    register long x3 __asm__("x3") = a3;
    register long x4 __asm__("x4") = a4;
    register long x5 __asm__("x5") = a5;
    __asm__ __volatile__("svc #0"
                         : "+r"(x0)
                         : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                         : "memory");
    return x0;
}
#define usys0(nr) usys6(nr, 0, 0, 0, 0, 0, 0)
#define usys1(nr, a) usys6(nr, (long)(a), 0, 0, 0, 0, 0)
#define usys2(nr, a, b) usys6(nr, (long)(a), (long)(b), 0, 0, 0, 0)
#define usys3(nr, a, b, c) usys6(nr, (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define usys4(nr, a, b, c, d) usys6(nr, (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)

#define CHECK(n, cond)                                                                             \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return (n);                                                                            \
    } while (0)

static inline u64 read_tpidr(void)
{
    u64 v;
    __asm__ __volatile__("mrs %0, tpidr_el0" : "=r"(v));
    return v;
}
static inline void write_tpidr(u64 v) { __asm__ __volatile__("msr tpidr_el0, %0" ::"r"(v)); }

/* The child of a fork: 0 in the child, its pid in the parent. */
static inline long ufork(void) { return usys6(NR_clone, SIGCHLD, 0, 0, 0, 0, 0); }
static inline long uwait(long pid, int *status) { return usys4(NR_wait4, pid, status, 0, 0); }
static inline void uexit(int code)
{
    for (;;)
        usys1(NR_exit_group, code);
}

int umain(long arg, u64 vdso);

/* The entry point: the harness starts the program here with its argument
   in x0 and a stack in SP. */
__attribute__((naked, used, section(".text.start"))) void _start(void)
{
    __asm__ __volatile__("bl umain\n"
                         "1: mov x8, #94\n" /* exit_group(umain's result) */
                         "svc #0\n"
                         "b 1b\n");
}

/* What the compiler may call for structure copies. */
__attribute__((used)) void *memset(void *d, int c, unsigned long n)
{
    volatile unsigned char *p = (volatile unsigned char *)d;
    while (n--)
        *p++ = (unsigned char)c;
    return d;
}
__attribute__((used)) void *memcpy(void *d, const void *s, unsigned long n)
{
    volatile unsigned char *p = (volatile unsigned char *)d;
    const unsigned char *q = (const unsigned char *)s;
    while (n--)
        *p++ = *q++;
    return d;
}

/* ---- mount: mount calls and the few file calls their programs need ---- */
#ifndef AT_FDCWD
#define AT_FDCWD -100
#endif
#ifndef usys5
#define usys5(nr, a, b, c, d, e) usys6(nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#endif
#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_umount2 39
#define NR_mount 40
#define NR_pivot_root 41
#define NR_chdir 49
#define NR_chroot 51
#define NR_openat 56
#define NR_close 57
#define NR_write 64
#define NR_newfstatat 79
#define NR_open_tree 428
#define NR_move_mount 429
#define NR_fsopen 430
#define NR_fsconfig 431
#define NR_fsmount 432
#define NR_mount_setattr 442
#define UM_MS_RDONLY 0x1
#define UM_MS_REMOUNT 0x20
#define UM_MS_BIND 0x1000
#define UM_MS_REC 0x4000
#define UM_MS_PRIVATE 0x40000
#define UM_MNT_DETACH 0x2
#define UM_O_RDWR 02
#define UM_O_CREAT 0100
#define UM_O_DIRECTORY 0200000
#define UM_AT_REMOVEDIR 0x200
#define UM_CLONE_NEWNS 0x20000
#define UM_EBUSY 16
#define UM_ENOENT 2
#define UM_EROFS 30
#define UM_ENOTDIR 20
static inline long mt_mount(const char *src, const char *dst, const char *type, u64 flags)
{
    return usys6(NR_mount, (long)src, (long)dst, (long)type, (long)flags, 0, 0);
}
static inline long mt_umount(const char *dst, int flags) { return usys2(NR_umount2, dst, flags); }
static inline long mt_mkdir(const char *p) { return usys3(NR_mkdirat, AT_FDCWD, p, 0755); }
static inline long mt_rmdir(const char *p) { return usys3(NR_unlinkat, AT_FDCWD, p, UM_AT_REMOVEDIR); }
/* umount2 once the last reference of a just-closed file is gone: the final
   release of a closed file may still be on its way (-EBUSY until then) */
static inline long mt_umount_settled(const char *dst, int flags)
{
    long r = -UM_EBUSY;
    for (int i = 0; i < 500 && r == -UM_EBUSY; i++) {
        r = usys2(NR_umount2, dst, flags);
        if (r == -UM_EBUSY) {
            long ts[2] = {0, 1000000};
            usys2(101 /* nanosleep */, ts, 0);
        }
    }
    return r;
}
static inline long mt_exists(const char *p)
{
    char st[128];
    return usys4(NR_newfstatat, AT_FDCWD, p, st, 0) == 0;
}
