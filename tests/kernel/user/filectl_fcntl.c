/* fcntl and ioctl on a file: status flags, duplication with and without
   close-on-exec, descriptor flags, owner and signal settings, and the
   generic ioctl commands FIONREAD, FIOCLEX, FIONCLEX and FIONBIO. */
#include "uprog.h"

#define NR_dup3 24
#define NR_fcntl 25
#define NR_ioctl 29
#define NR_getpid 172

#define EPERM 1
#define ESRCH 3
#define EBADF 9
#define ENOTTY 25

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK64_NATIVE 12
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GET_RW_HINT 1035
#define F_SET_RW_HINT 1036
#define F_DUPFD_CLOEXEC 1030
#define FD_CLOEXEC 1
#define O_DIRECT 0200000
#define O_NOATIME 01000000

#define FIONREAD 0x541b
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOQSIZE 0x5460
#define FIGETBSZ 2

/* The raw result is returned, so a failure shows as a negative error number in the value itself.
   Pointer arguments must be cast to long by the caller. */
static long fcntl(long fd, long cmd, long arg) { return usys3(NR_fcntl, fd, cmd, arg); }
static long ioctl(long fd, long cmd, void *arg) { return usys3(NR_ioctl, fd, cmd, arg); }

int umain(long arg, u64 vdso)
{
    const char *file = "/filectl_fcntl";
    /* Clears a leftover from an earlier run. The result is dropped because the file may not exist. */
    fc_unlinkat(FC_AT_FDCWD, file, 0);
    long fd = fc_open(file, FC_O_RDWR | FC_O_CREAT | FC_O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    /* These 4 bytes plus the 2 appended below give the size of 6 that the FIONREAD checks count
       on. */
    CHECK(2, fc_write_str((int)fd, "abcd") == 4);

    /* status flags: the access mode stays, the settable bits change */
    long fl = fcntl(fd, F_GETFL, 0);
    CHECK(3, (fl & 3) == FC_O_RDWR);
    CHECK(4, !(fl & FC_O_APPEND));
    /* FC_O_RDONLY asks for another access mode on purpose: the next read of the flags must still
       show read and write. */
    CHECK(5, fcntl(fd, F_SETFL, FC_O_APPEND | FC_O_NONBLOCK | FC_O_RDONLY) == 0);
    fl = fcntl(fd, F_GETFL, 0);
    CHECK(6, (fl & 3) == FC_O_RDWR && (fl & FC_O_APPEND) && (fl & FC_O_NONBLOCK));
    /* appending now: a write at position 0 lands at the end */
    CHECK(7, fc_lseek((int)fd, 0, 0) == 0);
    CHECK(8, fc_write_str((int)fd, "ef") == 2);
    /* Whence 1 asks for the current position: 4 old bytes + 2 appended = 6. Without append mode
       the write at 0 would have left it at 2. */
    CHECK(9, fc_lseek((int)fd, 0, 1) == 6);
    CHECK(10, fcntl(fd, F_SETFL, 0) == 0);
    CHECK(11, !(fcntl(fd, F_GETFL, 0) & (FC_O_APPEND | FC_O_NONBLOCK)));
    CHECK(12, fcntl(fd, F_SETFL, O_DIRECT) == -EINVAL); /* no direct I/O on the root file system */

    /* duplication: the lowest free number at or above arg */
    long d1 = fcntl(fd, F_DUPFD, 20);
    CHECK(13, d1 == 20);
    CHECK(14, fcntl(d1, F_GETFD, 0) == 0);
    long d2 = fcntl(fd, F_DUPFD_CLOEXEC, 20);
    /* 20 is held by d1, so the search that starts at 20 moves on to 21. This needs both numbers to
       be free beforehand. */
    CHECK(15, d2 == 21);
    CHECK(16, fcntl(d2, F_GETFD, 0) == FD_CLOEXEC);
    CHECK(17, fcntl(fd, F_GETFD, 0) == 0);
    CHECK(18, fcntl(d2, F_SETFD, 0) == 0 && fcntl(d2, F_GETFD, 0) == 0);
    /* Only bit 0 of the argument is kept: 3 is accepted and reads back as 1. */
    CHECK(19, fcntl(d1, F_SETFD, 3) == 0 && fcntl(d1, F_GETFD, 0) == FD_CLOEXEC);
    /* A minimum beyond the descriptor limit is a bad argument, and so is -1 on the next line. */
    CHECK(20, fcntl(fd, F_DUPFD, 1L << 30) == -EINVAL);
    CHECK(21, fcntl(fd, F_DUPFD, -1) == -EINVAL);
    /* duplicates share the open file: its flags and position */
    CHECK(22, fcntl(d1, F_SETFL, FC_O_APPEND) == 0);
    CHECK(23, fcntl(fd, F_GETFL, 0) & FC_O_APPEND);
    CHECK(24, fcntl(d1, F_SETFL, 0) == 0);

    /* unknown commands and descriptors */
    CHECK(25, fcntl(fd, 12345, 0) == -EINVAL);
    CHECK(26, fcntl(fd, F_GETLK64_NATIVE, 0) == -EINVAL);
    CHECK(27, fcntl(999, F_GETFL, 0) == -EBADF);

    /* owner and signal */
    long me = usys0(NR_getpid);
    CHECK(28, fcntl(fd, F_GETOWN, 0) == 0);
    CHECK(29, fcntl(fd, F_SETOWN, me) == 0);
    CHECK(30, fcntl(fd, F_GETOWN, 0) == me);
    int ex[2] = {-1, -1};
    /* The record is an owner type followed by an id. Type 1 is a process, which is what F_SETOWN
       with a positive number stores. Starting from -1 shows that both fields were written. */
    CHECK(31, fcntl(fd, F_GETOWN_EX, (long)ex) == 0 && ex[0] == 1 && ex[1] == me);
    CHECK(32, fcntl(fd, F_SETOWN, 0x7ffffff0) == -ESRCH);
    /* A negative owner names a process group by its absolute value. The smallest int has no
       positive counterpart, so it is refused instead of looked up. */
    CHECK(33, fcntl(fd, F_SETOWN, -2147483647L - 1) == -EINVAL);
    /* Types run from 0 to 2, so 3 is the first bad one. ex[1] still holds a good id, which leaves
       the type as the only reason to refuse. */
    ex[0] = 3;
    CHECK(34, fcntl(fd, F_SETOWN_EX, (long)ex) == -EINVAL);
    CHECK(35, fcntl(fd, F_SETOWN, 0) == 0 && fcntl(fd, F_GETOWN, 0) == 0);
    /* Signal numbers end at 64, so 65 is the first one refused. */
    CHECK(36, fcntl(fd, F_SETSIG, 65) == -EINVAL);
    CHECK(37, fcntl(fd, F_SETSIG, 34) == 0 && fcntl(fd, F_GETSIG, 0) == 34);
    CHECK(38, fcntl(fd, F_SETSIG, 0) == 0);

    /* write-life hints */
    u64 hint = 6;
    /* The hint is passed by address as a 64-bit value. Valid hints run from 0 to 5. */
    CHECK(39, fcntl(fd, F_SET_RW_HINT, (long)&hint) == -EINVAL);
    hint = 3;
    CHECK(40, fcntl(fd, F_SET_RW_HINT, (long)&hint) == 0);
    /* Reset so that the 3 checked next can only come from the kernel. */
    hint = 0;
    CHECK(41, fcntl(fd, F_GET_RW_HINT, (long)&hint) == 0 && hint == 3);

    /* a path-only descriptor takes only the descriptor commands */
    long pfd = fc_open(file, FC_O_PATH, 0);
    CHECK(42, pfd >= 0);
    CHECK(43, fcntl(pfd, F_GETFL, 0) & FC_O_PATH);
    CHECK(44, fcntl(pfd, F_SETFL, 0) == -EBADF);
    CHECK(45, fcntl(pfd, F_GETOWN, 0) == -EBADF);
    long pd = fcntl(pfd, F_DUPFD_CLOEXEC, 0);
    CHECK(46, pd >= 0);
    /* Refused here although fcntl may change the same close-on-exec flag on such a descriptor. */
    CHECK(47, ioctl(pfd, FIOCLEX, 0) == -EBADF);

    /* ioctl: bytes left to read, close-on-exec, non-blocking mode */
    int n = -1;
    CHECK(48, fc_lseek((int)fd, 1, 0) == 1);
    /* Size 6 less position 1 leaves 5. */
    CHECK(49, ioctl(fd, FIONREAD, &n) == 0 && n == 5);
    CHECK(50, fc_lseek((int)fd, 10, 0) == 10);
    /* The count is signed and not clamped: 6 - 10 = -4. Seeking past the end does not grow the
       file. */
    CHECK(51, ioctl(fd, FIONREAD, &n) == 0 && n == -4);
    CHECK(52, ioctl(fd, FIOCLEX, 0) == 0 && fcntl(fd, F_GETFD, 0) == FD_CLOEXEC);
    CHECK(53, ioctl(fd, FIONCLEX, 0) == 0 && fcntl(fd, F_GETFD, 0) == 0);
    int on = 1;
    /* FIONBIO takes the address of an int: non-zero sets the mode, zero clears it. */
    CHECK(54, ioctl(fd, FIONBIO, &on) == 0 && (fcntl(fd, F_GETFL, 0) & FC_O_NONBLOCK));
    on = 0;
    CHECK(55, ioctl(fd, FIONBIO, &on) == 0 && !(fcntl(fd, F_GETFL, 0) & FC_O_NONBLOCK));
    long long q = -1;
    CHECK(56, ioctl(fd, FIOQSIZE, &q) == 0 && q >= 0);
    CHECK(57, ioctl(fd, FIGETBSZ, &n) == 0 && n > 0);
    /* An unknown ioctl answers -ENOTTY, where an unknown fcntl command answers -EINVAL. */
    CHECK(58, ioctl(fd, 0x1234, 0) == -ENOTTY);
    /* -14 is -EFAULT: the result cannot be stored at address 8. */
    CHECK(59, ioctl(fd, FIONREAD, (void *)8) == -14);
    CHECK(60, ioctl(999, FIONREAD, &n) == -EBADF);

    fc_close((int)pd);
    fc_close((int)pfd);
    fc_close((int)d2);
    fc_close((int)d1);
    fc_close((int)fd);
    CHECK(61, fc_unlinkat(FC_AT_FDCWD, file, 0) == 0);
    return 0;
}
