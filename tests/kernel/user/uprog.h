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

/* --- program loading, mprotect and pipes (elf) --- */
#define NR_mprotect 226
#define NR_reboot 142
#define NR_pipe2 59
#ifndef NR_execve
#define NR_execve 221
#endif
/* (end of the elf helpers) */

/* --- super blocks, file-system contexts and statistics --- */
#define NR_mount 40
#define NR_umount2 39
#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_statfs 43
#define NR_fstatfs 44
#define NR_close 57
#define NR_read 63
#define NR_move_mount 429
#define NR_fsopen 430
#define NR_fsconfig 431
#define NR_fsmount 432
#define NR_fspick 433
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define FSCONFIG_SET_FLAG 0
#define FSCONFIG_SET_STRING 1
#define FSCONFIG_SET_BINARY 2
#define FSCONFIG_CMD_CREATE 6
#define FSCONFIG_CMD_RECONFIGURE 7
#define ST_RDONLY 0x1
#define ST_VALID 0x20
#define RAMFS_MAGIC 0x858458f6
/* the native statfs record: 120 bytes */
struct ustatfs {
    u64 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    u64 f_namelen, f_frsize, f_flags, f_spare[4];
};
_Static_assert(sizeof(struct ustatfs) == 120, "statfs layout");
static inline long ufsopen(const char *name, long flags) { return usys2(NR_fsopen, name, flags); }
static inline long ufsconfig(long fd, long cmd, const char *key, const void *value, long aux)
{
    return usys6(NR_fsconfig, fd, cmd, (long)key, (long)value, aux, 0);
}
static inline long ufsmount(long fd, long flags, long attrs) { return usys3(NR_fsmount, fd, flags, attrs); }
/* ---- files: descriptors, reading and writing, directories ---- */
#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_dup 23
#define NR_dup3 24
#define NR_openat 56
#define NR_close 57
#define NR_getdents64 61
#define NR_lseek 62
#define NR_read 63
#define NR_write 64
#define NR_readv 65
#define NR_writev 66
#define NR_pread64 67
#define NR_pwrite64 68
#define NR_sendfile 71
#define NR_copy_file_range 285
#define NR_preadv2 286
#define NR_pwritev2 287
#define NR_close_range 436
#define NR_openat2 437

#define F_AT_FDCWD (-100)
#define F_O_RDONLY 0
#define F_O_WRONLY 1
#define F_O_RDWR 2
#define F_O_CREAT 0100
#define F_O_EXCL 0200
#define F_O_TRUNC 01000
#define F_O_APPEND 02000
#define F_O_DIRECTORY 040000
#define F_O_CLOEXEC 02000000
#define F_SEEK_SET 0
#define F_SEEK_CUR 1
#define F_SEEK_END 2
#define F_SEEK_DATA 3
#define F_SEEK_HOLE 4
#define F_AT_REMOVEDIR 0x200
#define F_RWF_NOWAIT 8
#define F_EBADF 9
#define F_ENXIO 6
#define F_ESPIPE 29
#define F_EOPNOTSUPP 95
#define F_E2BIG 7
#define F_EEXIST 17
#define F_EISDIR 21

struct fs_iovec {
    void *base;
    unsigned long len;
};

static inline long fs_open(const char *path, long flags, long mode)
{
    return usys4(NR_openat, F_AT_FDCWD, path, flags, mode);
}
static inline long fs_close(long fd) { return usys1(NR_close, fd); }
static inline long fs_read(long fd, void *buf, unsigned long n) { return usys3(NR_read, fd, buf, n); }
static inline long fs_write(long fd, const void *buf, unsigned long n) { return usys3(NR_write, fd, buf, n); }
static inline long fs_lseek(long fd, long off, long whence) { return usys3(NR_lseek, fd, off, whence); }
static inline long fs_mkdir(const char *path, long mode) { return usys3(NR_mkdirat, F_AT_FDCWD, path, mode); }
static inline long fs_unlink(const char *path, long flags) { return usys3(NR_unlinkat, F_AT_FDCWD, path, flags); }
static inline int fs_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
/* Whether the directory lists an entry called name. */
static inline int fs_lists(const char *dir, const char *name)
{
    static char buf[1024] __attribute__((aligned(8)));
    long fd = fs_open(dir, F_O_RDONLY | F_O_DIRECTORY, 0);
    if (fd < 0)
        return 0;
    int found = 0;
    long n;
    while ((n = usys3(NR_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            if (fs_streq(buf + off + 19, name))
                found = 1;
            off += reclen;
        }
    }
    fs_close(fd);
    return found;
}
/* Reads a whole small file into buf (NUL-terminated); its length or a
   negative error. */
static inline long fs_slurp(const char *name, char *buf, long size)
{
    long fd = fs_open(name, F_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total < size - 1 && (n = fs_read(fd, buf + total, size - 1 - total)) > 0)
        total += n;
    buf[total] = 0;
    fs_close(fd);
    return total;
}
static inline int fs_memeq(const void *a, const void *b, unsigned long n)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    while (n--)
        if (*p++ != *q++)
            return 0;
    return 1;
}

int umain(long arg, u64 vdso);

/* The entry point: the harness starts the program here with its argument
   in x0 and a stack in SP. A program started by exec (UPROG_START_SP
   defined before this header) gets the initial stack pointer (argc, argv,
   envp, ...) as umain's second argument instead. */
__attribute__((naked, used, section(".text.start"))) void _start(void)
{
    __asm__ __volatile__(
#ifdef UPROG_START_SP
                         "mov x1, sp\n"
#endif
                         "bl umain\n"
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

/* ---- names, directories and opens (namei) ---- */
#ifndef NR_openat
#define NR_openat 56
#endif
#ifndef NR_close
#define NR_close 57
#endif
#define NR_getcwd 17
#define NR_mknodat 33
#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_symlinkat 36
#define NR_linkat 37
#define NR_renameat 38
#define NR_chdir 49
#define NR_fchdir 50
#define NR_chroot 51
#define NR_readlinkat 78
#define NR_newfstatat 79
#define NR_setresuid 147
#define NR_umask 166
#define NR_mount 40
#define NR_umount2 39
#define NR_renameat2 276
#define NR_openat2 437

#define U_AT_FDCWD (-100)
#define U_AT_REMOVEDIR 0x200
#define U_AT_SYMLINK_FOLLOW 0x400
#define U_AT_EMPTY_PATH 0x1000
#define U_O_RDONLY 0
#define U_O_WRONLY 1
#define U_O_RDWR 2
#define U_O_CREAT 0x40
#define U_O_EXCL 0x80
#define U_O_TRUNC 0x200
#define U_O_DIRECTORY 0x4000
#define U_O_NOFOLLOW 0x8000
#define U_O_PATH 0x200000
#define U_RENAME_NOREPLACE 1
#define U_RENAME_EXCHANGE 2
#define U_RESOLVE_NO_XDEV 0x01
#define U_RESOLVE_NO_SYMLINKS 0x04
#define U_RESOLVE_BENEATH 0x08
#define U_RESOLVE_IN_ROOT 0x10
#define U_S_IFMT 0170000
#define U_S_IFREG 0100000
#define U_S_IFDIR 0040000

#define U_EPERM 1
#define U_ENOENT 2
#define U_EBADF 9
#define U_EACCES 13
#define U_EFAULT 14
#define U_EBUSY 16
#define U_EEXIST 17
#define U_EXDEV 18
#define U_ENOTDIR 20
#define U_EISDIR 21
#define U_EINVAL 22
#define U_ENAMETOOLONG 36
#define U_ENOTEMPTY 39
#define U_ELOOP 40

/* openat2's argument record */
struct u_open_how {
    u64 flags;
    u64 mode;
    u64 resolve;
};

static inline long u_open(const char *name, long flags, long mode)
{
    return usys4(NR_openat, U_AT_FDCWD, name, flags, mode);
}
static inline long u_close(long fd) { return usys1(NR_close, fd); }
static inline long u_mkdir(const char *name, long mode) { return usys3(NR_mkdirat, U_AT_FDCWD, name, mode); }
static inline long u_symlink(const char *target, const char *name)
{
    return usys3(NR_symlinkat, target, U_AT_FDCWD, name);
}
static inline long u_unlink(const char *name) { return usys3(NR_unlinkat, U_AT_FDCWD, name, 0); }
static inline long u_rmdir(const char *name) { return usys3(NR_unlinkat, U_AT_FDCWD, name, U_AT_REMOVEDIR); }
static inline long u_rename2(const char *from, const char *to, long flags)
{
    return usys6(NR_renameat2, U_AT_FDCWD, (long)from, U_AT_FDCWD, (long)to, flags, 0);
}
static inline long u_link(const char *from, const char *to)
{
    return usys6(NR_linkat, U_AT_FDCWD, (long)from, U_AT_FDCWD, (long)to, 0, 0);
}
static inline long u_readlink(const char *name, char *buf, long len)
{
    return usys4(NR_readlinkat, U_AT_FDCWD, name, buf, len);
}
/* Whether name exists (opened as a path only, the final link not followed). */
static inline int u_exists(const char *name)
{
    long fd = u_open(name, U_O_PATH | U_O_NOFOLLOW, 0);
    if (fd < 0)
        return 0;
    u_close(fd);
    return 1;
}
/* A file holding nothing: creates it and closes it; 0 or the error. */
static inline long u_touch(const char *name)
{
    long fd = u_open(name, U_O_CREAT | U_O_WRONLY, 0644);
    if (fd < 0)
        return fd;
    u_close(fd);
    return 0;
}
static inline int u_memeq(const char *a, const char *b, long n)
{
    while (n--)
        if (*a++ != *b++)
            return 0;
    return 1;
}
/* Whether sub occurs in the text. */
static inline int u_has_substr(const char *text, const char *sub)
{
    for (const char *p = text; *p; p++) {
        const char *a = p, *b = sub;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return 1;
    }
    return 0;
}
/* Writes v in decimal to out; the length. */
static inline int u_utoa(unsigned long v, char *out)
{
    char tmp[24];
    int n = 0, len = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        out[len++] = tmp[--n];
    out[len] = 0;
    return len;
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
#define UM_O_DIRECTORY 040000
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

/* --- file status, attributes, fcntl, ioctl and poll (filectl) ---
   Prefixed fc_ so that other areas' wrappers of the same calls do not
   clash. */
#define FC_AT_FDCWD (-100)
#define FC_O_RDONLY 0
#define FC_O_WRONLY 1
#define FC_O_RDWR 2
#define FC_O_CREAT 0100
#define FC_O_TRUNC 01000
#define FC_O_APPEND 02000
#define FC_O_NONBLOCK 04000
#define FC_O_DIRECTORY 040000
#define FC_O_LARGEFILE 0400000
#define FC_O_CLOEXEC 02000000
#define FC_O_PATH 010000000

static inline long fc_openat(int dfd, const char *name, int flags, int mode)
{
    return usys4(56, dfd, name, flags, mode);
}
static inline long fc_open(const char *name, int flags, int mode) { return fc_openat(FC_AT_FDCWD, name, flags, mode); }
static inline long fc_close(int fd) { return usys1(57, fd); }
static inline long fc_read(int fd, void *buf, unsigned long n) { return usys3(63, fd, buf, n); }
static inline long fc_write(int fd, const void *buf, unsigned long n) { return usys3(64, fd, buf, n); }
static inline long fc_lseek(int fd, long off, int whence) { return usys3(62, fd, off, whence); }
static inline long fc_mkdirat(int dfd, const char *name, int mode) { return usys3(34, dfd, name, mode); }
static inline long fc_unlinkat(int dfd, const char *name, int flags) { return usys3(35, dfd, name, flags); }
static inline long fc_symlinkat(const char *target, int dfd, const char *name)
{
    return usys3(36, target, dfd, name);
}
static inline long fc_setresuid(long r, long e, long s) { return usys3(147, r, e, s); }
static inline long fc_setresgid(long r, long e, long s) { return usys3(149, r, e, s); }

/* Writes the whole string; the byte count or an error. */
static inline long fc_write_str(int fd, const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    return fc_write(fd, s, n);
}
/* (end of the filectl helpers) */

/* ---- terminals (tty): ioctl, sessions and the settings records ---- */
#define TT_TCGETS 0x5401
#define TT_TCSETS 0x5402
#define TT_TCSETSW 0x5403
#define TT_TIOCSCTTY 0x540E
#define TT_TIOCGPGRP 0x540F
#define TT_TIOCSPGRP 0x5410
#define TT_TIOCGWINSZ 0x5413
#define TT_TIOCSWINSZ 0x5414
#define TT_TIOCMSET 0x5418
#define TT_TIOCNOTTY 0x5422
#define TT_TIOCGSID 0x5429
#define TT_ICANON 0x2
#define TT_ECHO 0x8
#define TT_TOSTOP 0x100
#define TT_CSIZE 0x30
#define TT_CS8 0x30
struct tt_termios {
    unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[19];
};
struct tt_winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static inline long tt_ioctl(long fd, unsigned long cmd, const void *arg) { return usys3(29, fd, cmd, arg); }
static inline long tt_setsid(void) { return usys0(157); }
static inline long tt_getpid(void) { return usys0(172); }
static inline long tt_open(const char *path, long flags) { return usys4(56, -100, path, flags, 0); }
/* (end of the tty helpers) */
/* ---- program execution ---- */
#define NR_execve 221
#define NR_execveat 281
#define NR_fcntl 25
#define EX_AT_FDCWD -100
#define EX_O_RDONLY 0
#define EX_O_WRONLY 1
#define EX_O_CLOEXEC 02000000
#define EX_F_GETFD 1
#define EX_ENOENT 2
#define EX_EBADF 9
#define EX_ETXTBSY 26
#define EX_ELOOP 40
#define EX_SIGUSR1 10
#define EX_SIGUSR2 12
struct ex_sigaction {
    u64 handler, flags, restorer, mask;
};
static inline long ex_execve(const char *path, const char *const *argv, const char *const *envp)
{
    return usys3(NR_execve, path, argv, envp);
}
static inline long ex_open(const char *name, long flags) { return usys4(56, EX_AT_FDCWD, name, flags, 0); }
static inline int ex_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
/* The value of `name=` in envp, or 0. */
static inline const char *ex_getenv(const char *const *envp, const char *name)
{
    for (; *envp; envp++) {
        const char *e = *envp, *n = name;
        while (*n && *e == *n)
            e++, n++;
        if (!*n && *e == '=')
            return e + 1;
    }
    return 0;
}
static inline long ex_atoi(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}
/* (end of the exec helpers) */

/* ---- file locks: fcntl locks and leases, flock, and the few
   process, pipe and signal calls their programs need. Prefixed lk_. ---- */
#define LK_F_GETLK 5
#define LK_F_SETLK 6
#define LK_F_SETLKW 7
#define LK_F_OFD_GETLK 36
#define LK_F_OFD_SETLK 37
#define LK_F_OFD_SETLKW 38
#define LK_F_SETLEASE 1024
#define LK_F_GETLEASE 1025
#define LK_F_RDLCK 0
#define LK_F_WRLCK 1
#define LK_F_UNLCK 2
#define LK_LOCK_SH 1
#define LK_LOCK_EX 2
#define LK_LOCK_NB 4
#define LK_LOCK_UN 8
#define LK_LOCK_MAND 32
#define LK_O_RDONLY 0
#define LK_O_WRONLY 1
#define LK_O_RDWR 2
#define LK_O_CREAT 0100
#define LK_O_TRUNC 01000
#define LK_O_NONBLOCK 04000
#define LK_EBADF 9
#define LK_EAGAIN 11
#define LK_EINVAL 22
#define LK_EDEADLK 35
#define LK_EOVERFLOW 75
#define LK_SIGIO 29
struct lk_flock {
    short l_type, l_whence;
    long l_start, l_len;
    int l_pid, pad;
};
static inline long lk_open(const char *name, long flags, long mode) { return usys4(56, -100, name, flags, mode); }
static inline long lk_close(long fd) { return usys1(57, fd); }
static inline long lk_read(long fd, void *b, long n) { return usys3(63, fd, b, n); }
static inline long lk_write(long fd, const void *b, long n) { return usys3(64, fd, b, n); }
static inline long lk_fcntl(long fd, long cmd, long arg) { return usys3(25, fd, cmd, arg); }
static inline long lk_flock_call(long fd, long cmd) { return usys2(32, fd, cmd); }
static inline long lk_pipe(int fds[2], long flags) { return usys2(59, fds, flags); }
static inline long lk_truncate(const char *name, long len) { return usys2(45, name, len); }
static inline long lk_getpid(void) { return usys0(172); }
static inline void lk_sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    usys2(101, ts, 0);
}
/* A lock request or test on [start, start + len) (len 0: to end of file). */
static inline long lk_lock(long fd, long cmd, int type, long start, long len, struct lk_flock *out)
{
    struct lk_flock fl = {(short)type, 0, start, len, 0, 0};
    long r = lk_fcntl(fd, cmd, (long)&fl);
    if (out)
        *out = fl;
    return r;
}
/* Whether text holds needle. */
static inline int lk_contains(const char *text, const char *needle)
{
    for (; *text; text++) {
        const char *a = text, *b = needle;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return 1;
    }
    return 0;
}
/* Writes v in decimal at p; the end of the text. */
static inline char *lk_utoa(char *p, long v)
{
    char tmp[24];
    int n = 0;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    do
        tmp[n++] = (char)('0' + v % 10);
    while ((v /= 10));
    while (n)
        *p++ = tmp[--n];
    *p = 0;
    return p;
}
/* Reads a whole small file into buf (zero-terminated); the length or an error. */
static inline long lk_slurp(const char *name, char *buf, long size)
{
    long fd = lk_open(name, LK_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0, r;
    while (total < size - 1 && (r = lk_read(fd, buf + total, size - 1 - total)) > 0)
        total += r;
    buf[total] = 0;
    lk_close(fd);
    return total;
}
/* Writes text to a file (a tunable); the byte count or an error. */
static inline long lk_put(const char *name, const char *text)
{
    long fd = lk_open(name, LK_O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = 0;
    while (text[n])
        n++;
    long r = lk_write(fd, text, n);
    lk_close(fd);
    return r;
}
/* Waits (up to about two seconds) until the lock table holds needle. */
static inline int lk_wait_listed(const char *table, const char *needle, char *buf, long size)
{
    for (int i = 0; i < 400; i++) {
        if (lk_slurp(table, buf, size) >= 0 && lk_contains(buf, needle))
            return 1;
        lk_sleep_ms(5);
    }
    return 0;
}
/* (end of the file-lock helpers) */
/* ---- pseudo terminals and devpts ---- */
#define PT_TIOCGPTN 0x80045430UL
#define PT_TIOCSPTLCK 0x40045431UL
#define PT_TIOCGPTLCK 0x80045439UL
#define PT_TIOCPKT 0x5420UL
#define PT_TIOCGPKT 0x80045438UL
#define PT_TIOCSIG 0x40045436UL
#define PT_TIOCGPTPEER 0x5441UL
#define PT_TCFLSH 0x540BUL
#define PT_O_RDWR 2
#define PT_O_NOCTTY 0400
#define PT_O_NONBLOCK 04000
#define PT_S_IFCHR 0020000
#define PT_IXON 0x400
static inline long pt_mount(const char *src, const char *dir, const char *type, long flags, const char *data)
{
    return usys6(40, (long)src, (long)dir, (long)type, flags, (long)data, 0);
}
static inline long pt_mknod(const char *path, long mode, long dev) { return usys4(33, -100, path, mode, dev); }
/* st_mode and st_rdev of a path (newfstatat); 0 or an error. */
static inline long pt_stat(const char *path, unsigned int *mode, unsigned long *rdev)
{
    unsigned long st[16];
    long r = usys4(79, -100, path, st, 0);
    if (r == 0) {
        *mode = (unsigned int)st[2];
        *rdev = st[4];
    }
    return r;
}
/* Reads exactly n bytes (blocking reads); the count read or an error. */
static inline long pt_read_n(long fd, char *buf, long n)
{
    long got = 0;
    while (got < n) {
        long r = usys3(63, fd, buf + got, n - got);
        if (r <= 0)
            return got ? got : r;
        got += r;
    }
    return got;
}
static inline int pt_memeq(const char *a, const char *b, long n)
{
    for (long i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}
/* (end of the pty helpers) */
/* ---- serial port configuration (pty area) ---- */
#define PS_TIOCGSERIAL 0x541E
#define PS_TIOCSSERIAL 0x541F
#define PS_TIOCSERCONFIG 0x5453
#define PS_TIOCSERGETLSR 0x5459
#define PS_TIOCGRS485 0x542E
#define PS_TIOCSRS485 0x542F
#define PS_TIOCGISO7816 0x80285442UL
#define PS_TIOCSISO7816 0xC0285443UL
struct ps_serial {
    int type, line;
    unsigned int port;
    int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
    unsigned short close_delay;
    char io_type, reserved_char;
    int hub6;
    unsigned short closing_wait, closing_wait2;
    unsigned long iomem_base;
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    unsigned long iomap_base;
};
struct ps_rs485 {
    unsigned int flags, delay_rts_before_send, delay_rts_after_send;
    unsigned char addr_recv, addr_dest, padding0[2];
    unsigned int padding1[4];
};
/* (end of the serial configuration helpers) */

/* ---- splice: moving pages between files and pipes ---- */
#define NR_vmsplice 75
#define NR_splice 76
#define NR_tee 77
/* (end of the splice helpers) */

/* ---- the random-number generator (getrandom, /dev/random, /dev/urandom) ---- */
#define NR_getrandom 278
#define RN_GRND_NONBLOCK 1
#define RN_GRND_RANDOM 2
#define RN_GRND_INSECURE 4
#define RN_RNDGETENTCNT 0x80045200UL
#define RN_RNDADDTOENTCNT 0x40045201UL
#define RN_RNDADDENTROPY 0x40085203UL
#define RN_RNDZAPENTCNT 0x5204UL
#define RN_RNDCLEARPOOL 0x5206UL
#define RN_RNDRESEEDCRNG 0x5207UL
static inline long rn_getrandom(void *buf, unsigned long len, unsigned long flags)
{
    return usys3(NR_getrandom, buf, len, flags);
}
static inline long rn_ioctl(long fd, unsigned long cmd, const void *arg) { return usys3(29, fd, cmd, arg); }
/* (end of the random-number helpers) */

/* --- CPU-time clocks, interval timers, prctl, unshare, pidfds --- */
#define PC_NR_getitimer 102
#define PC_NR_setitimer 103
#define PC_NR_timer_create 107
#define PC_NR_timer_gettime 108
#define PC_NR_timer_settime 110
#define PC_NR_timer_delete 111
#define PC_NR_clock_settime 112
#define PC_NR_clock_getres 114
#define PC_NR_clock_nanosleep 115
#define PC_NR_rt_sigsuspend 133
#define PC_NR_rt_sigprocmask 135
#define PC_NR_setrlimit 164
#define PC_NR_prctl 167
#define PC_NR_unshare 97
#define PC_NR_sethostname 161
#define PC_NR_uname 160
#define PC_NR_setns 268
#define PC_NR_pidfd_send_signal 424
#define PC_NR_pidfd_open 434
#define PC_NR_pidfd_getfd 438
#define PC_NR_ppoll 73
#define PC_NR_close 57
#define PC_NR_read 63
#define PC_NR_write 64
#define PC_NR_openat 56
#define PC_NR_pipe2 59
#define PC_NR_fcntl 25
#define PC_NR_setresuid 147
#define PC_NR_capset 91
#define PC_EPERM 1
#define PC_ESRCH 3
#define PC_EINTR 4
#define PC_EBADF 9
#define PC_EFAULT 14
#define PC_SIGKILL 9
#define PC_SIGUSR1 10
#define PC_SIGALRM 14
#define PC_SIGTERM 15
#define PC_SIGXCPU 24
#define PC_SIGVTALRM 26
#define PC_SIGPROF 27
#define PC_SA_RESTORER 0x04000000UL
#define PC_CLOCK_MONOTONIC 1
#define PC_CLOCK_PROCESS_CPUTIME_ID 2
#define PC_CLOCK_THREAD_CPUTIME_ID 3
struct pc_timespec {
    long sec, nsec;
};
struct pc_timeval {
    long sec, usec;
};
struct pc_itimerval {
    struct pc_timeval interval, value;
};
struct pc_itimerspec {
    struct pc_timespec interval, value;
};
struct pc_sigevent {
    u64 value;
    int signo, notify;
    int pad[12];
};
_Static_assert(sizeof(struct pc_sigevent) == 64, "sigevent layout");
struct pc_sigaction {
    u64 handler, flags, restorer, mask;
};
/* the return trampoline of the pcalls programs' handlers */
__attribute__((naked, unused)) static void pc_restorer(void)
{
    __asm__ __volatile__("mov x8, #139\n"
                         "svc #0\n");
}
static inline long pc_sigaction(int sig, void (*h)(int))
{
    struct pc_sigaction act = {(u64)h, PC_SA_RESTORER, (u64)pc_restorer, 0};
    return usys4(NR_rt_sigaction, sig, &act, 0, 8);
}
static inline long pc_ns(long clock)
{
    struct pc_timespec ts = {0, 0};
    if (usys2(NR_clock_gettime, clock, &ts))
        return -1;
    return ts.sec * 1000000000L + ts.nsec;
}
/* Burns CPU in user mode until *flag is set or `limit_ns` of monotonic
   time passed; answers whether the flag was set. */
static inline int pc_burn_until(volatile int *flag, long limit_ns)
{
    long end = pc_ns(PC_CLOCK_MONOTONIC) + limit_ns;
    while (!*flag) {
        for (int i = 0; i < 100000; i++)
            __asm__ __volatile__("" ::"r"(i));
        if (pc_ns(PC_CLOCK_MONOTONIC) > end)
            return 0;
    }
    return 1;
}
/* Waits for any signal (the mask is emptied while waiting). */
static inline long pc_pause(void)
{
    u64 none = 0;
    return usys2(PC_NR_rt_sigsuspend, &none, 8);
}
static inline int pc_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
/* (end of the pcalls helpers) */
/* ---- futexes ---- */
#define NR_futex 98
#define U_FUTEX_WAKE 1
#define U_FUTEX_PRIVATE 128
static inline long u_futex_wake(unsigned int *word, long count, long flags)
{
    return usys6(NR_futex, (long)word, U_FUTEX_WAKE | flags, count, 0, 0, 0);
}
/* (end of the futex helpers) */

/* --- tmpfs helpers ------------------------------------------------------- */
#define TM_NR_mount 40
#define TM_NR_umount2 39
#define TM_NR_statfs 43
#define TM_NR_ftruncate 46
#define TM_NR_fallocate 47
#define TM_NR_openat 56
#define TM_NR_close 57
#define TM_NR_lseek 62
#define TM_NR_read 63
#define TM_NR_write 64
#define TM_NR_pread64 67
#define TM_NR_pwrite64 68
#define TM_NR_readlinkat 78
#define TM_NR_symlinkat 36
#define TM_NR_linkat 37
#define TM_NR_unlinkat 35
#define TM_NR_renameat2 276
#define TM_NR_mmap 222
#define TM_NR_munmap 215
#define TM_NR_setxattr 5
#define TM_NR_ioctl 29
#define TM_FS_IOC_GETFLAGS 0x80086601
#define TM_FS_IOC_SETFLAGS 0x40086602
#define TM_NR_getxattr 8
#define TM_AT_FDCWD (-100)
#define TM_O_RDWR 02
#define TM_O_CREAT 0100
#define TM_MS_REMOUNT 32
#define TM_SEEK_DATA 3
#define TM_SEEK_HOLE 4
#define TM_FALLOC_KEEP_SIZE 1
#define TM_FALLOC_PUNCH_HOLE 2
#define TM_FALLOC_ZERO_RANGE 0x10
#define TM_RENAME_EXCHANGE 2
#define TM_RENAME_WHITEOUT 4
#define TM_PROT_RW 3
#define TM_MAP_SHARED 1
#define TM_MAP_ANONYMOUS 0x20
#define TM_ENXIO 6
#define TM_ENOSPC 28
#define TM_EOPNOTSUPP 95
#define TM_EINVAL 22
#define TMPFS_SUPER_MAGIC 0x01021994
/* The statfs record of a 64-bit task. */
struct tm_statfs {
    long f_type, f_bsize;
    unsigned long f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    long f_namelen, f_frsize, f_flags, f_spare[4];
};
_Static_assert(sizeof(struct tm_statfs) == 120, "statfs layout");
static inline long tm_mount(const char *src, const char *dst, const char *type, long flags, const char *data)
{
    return usys6(TM_NR_mount, (long)src, (long)dst, (long)type, flags, (long)data, 0);
}
static inline long tm_open(const char *path) { return usys4(TM_NR_openat, TM_AT_FDCWD, path, TM_O_RDWR | TM_O_CREAT, 0644); }
static inline long tm_statfs(const char *path, struct tm_statfs *st) { return usys2(TM_NR_statfs, path, st); }
static inline long tm_pwrite(long fd, const void *buf, long n, long off) { return usys4(TM_NR_pwrite64, fd, buf, n, off); }
static inline long tm_pread(long fd, void *buf, long n, long off) { return usys4(TM_NR_pread64, fd, buf, n, off); }
static inline long tm_fallocate(long fd, long mode, long off, long len) { return usys4(TM_NR_fallocate, fd, mode, off, len); }
static inline void *tm_mmap(long fd, long len, long flags)
{
    return (void *)usys6(TM_NR_mmap, 0, len, TM_PROT_RW, flags, fd, 0);
}
/* (end of the tmpfs helpers) */
