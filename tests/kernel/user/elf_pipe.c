/* Pipes and FIFOs from user space: merging small writes, packet mode, the
   64 KiB default capacity, F_GETPIPE_SZ/F_SETPIPE_SZ, FIONREAD, O_NONBLOCK
   EAGAIN, end of file, SIGPIPE with EPIPE, bad pipe2 flags, and a FIFO
   between two processes (plus ENXIO for a non-blocking writer without a
   reader). 0 = every check passed, N = check N failed. */
#include "uprog.h"

#define P_NR_write 64
#define P_NR_read 63
#define P_NR_close 57
#define P_NR_fcntl 25
#define P_NR_ioctl 29
#define P_NR_openat 56
#define P_NR_mknodat 33
#define P_NR_unlinkat 35
#define P_AT_FDCWD -100
#define P_O_RDONLY 0
#define P_O_WRONLY 1
#define P_O_NONBLOCK 04000
#define P_O_DIRECT 0200000
#define P_F_SETPIPE_SZ 1031
#define P_F_GETPIPE_SZ 1032
#define P_FIONREAD 0x541b
#define P_S_IFIFO 0010000
#define P_EAGAIN 11
#define P_EPIPE 32
#define P_EBUSY 16
#define P_ENXIO 6
#define P_ENOPKG 65
#define P_SIGPIPE 13
#define P_SA_RESTORER 0x04000000

struct ksigaction {
    void *handler;
    u64 flags;
    void *restorer;
    u64 mask;
};

static volatile int sigpipes;
static void restorer(void) { usys0(NR_rt_sigreturn); }
static void on_sigpipe(int sig) { sigpipes += sig == P_SIGPIPE; }

static long pwrite_(int fd, const void *b, long n) { return usys3(P_NR_write, fd, b, n); }
static long pread_(int fd, void *b, long n) { return usys3(P_NR_read, fd, b, n); }
static void pclose_(int fd) { usys1(P_NR_close, fd); }

/* (the harness maps the image with a little room after it: keep this small) */
static char buf[4 * 4096];

int umain(long arg, u64 vdso)
{
    int fd[2];
    /* bad flags */
    CHECK(1, usys2(NR_pipe2, fd, 0x40) == -EINVAL);
    CHECK(2, usys2(NR_pipe2, fd, 0x80) == -P_ENOPKG);

    /* two small writes land in one page; one read takes both */
    CHECK(3, usys2(NR_pipe2, fd, 0) == 0);
    CHECK(4, pwrite_(fd[1], buf, 100) == 100 && pwrite_(fd[1], buf, 100) == 100);
    int avail = -1;
    CHECK(5, usys3(P_NR_ioctl, fd[0], P_FIONREAD, &avail) == 0 && avail == 200);
    CHECK(6, pread_(fd[0], buf, 4096) == 200);
    CHECK(7, usys3(P_NR_ioctl, fd[0], P_FIONREAD, &avail) == 0 && avail == 0);
    /* sizes */
    CHECK(8, usys3(P_NR_fcntl, fd[0], P_F_GETPIPE_SZ, 0) == 65536);
    CHECK(9, usys3(P_NR_fcntl, fd[1], P_F_SETPIPE_SZ, 5000) == 8192);
    CHECK(10, usys3(P_NR_fcntl, fd[1], P_F_SETPIPE_SZ, 0) == 4096);
    CHECK(11, usys3(P_NR_fcntl, fd[1], P_F_SETPIPE_SZ, (1L << 31) + 1) == -EINVAL);
    CHECK(12, usys3(P_NR_fcntl, fd[1], P_F_SETPIPE_SZ, 4 * 4096) == 4 * 4096);
    for (int i = 0; i < 3; i++)
        CHECK(13, pwrite_(fd[1], buf, 4096) == 4096);
    CHECK(14, usys3(P_NR_fcntl, fd[1], P_F_SETPIPE_SZ, 4096) == -P_EBUSY);
    CHECK(15, pread_(fd[0], buf, sizeof(buf)) == 3 * 4096);
    /* writers gone: end of file */
    pclose_(fd[1]);
    CHECK(16, pread_(fd[0], buf, 10) == 0);
    pclose_(fd[0]);

    /* non-blocking: 64 KiB fit, then EAGAIN; an empty pipe reads EAGAIN */
    CHECK(17, usys2(NR_pipe2, fd, P_O_NONBLOCK) == 0);
    CHECK(18, pread_(fd[0], buf, 10) == -P_EAGAIN);
    long total = 0, r;
    while ((r = pwrite_(fd[1], buf, 4096)) > 0)
        total += r;
    CHECK(19, r == -P_EAGAIN && total == 65536);
    total = 0;
    while ((r = pread_(fd[0], buf, sizeof(buf))) > 0)
        total += r;
    CHECK(20, r == -P_EAGAIN && total == 65536);

    /* no readers: SIGPIPE and EPIPE */
    struct ksigaction sa = {(void *)on_sigpipe, P_SA_RESTORER, (void *)restorer, 0};
    CHECK(21, usys4(NR_rt_sigaction, P_SIGPIPE, &sa, 0, 8) == 0);
    pclose_(fd[0]);
    CHECK(22, pwrite_(fd[1], buf, 1) == -P_EPIPE && sigpipes == 1);
    CHECK(23, pwrite_(fd[1], buf, 0) == 0 && sigpipes == 1); /* nothing to write: no signal */
    pclose_(fd[1]);

    /* packet mode: each write is one read, a short read drops the rest */
    CHECK(24, usys2(NR_pipe2, fd, P_O_DIRECT) == 0);
    CHECK(25, pwrite_(fd[1], buf, 100) == 100 && pwrite_(fd[1], buf, 100) == 100);
    CHECK(26, pread_(fd[0], buf, 4096) == 100);
    CHECK(27, pread_(fd[0], buf, 50) == 50);
    CHECK(28, usys3(P_NR_ioctl, fd[0], P_FIONREAD, &avail) == 0 && avail == 0);
    pclose_(fd[0]);
    pclose_(fd[1]);

    /* a FIFO between two processes */
    const char *name = "/elf_fifo";
    usys3(P_NR_unlinkat, P_AT_FDCWD, name, 0);
    CHECK(30, usys4(P_NR_mknodat, P_AT_FDCWD, name, P_S_IFIFO | 0600, 0) == 0);
    CHECK(31, usys4(P_NR_openat, P_AT_FDCWD, name, P_O_WRONLY | P_O_NONBLOCK, 0) == -P_ENXIO);
    long pid = ufork();
    CHECK(32, pid >= 0);
    if (pid == 0) {
        /* blocks until the parent opens for reading */
        long w = usys4(P_NR_openat, P_AT_FDCWD, name, P_O_WRONLY, 0);
        if (w < 0)
            uexit(1);
        if (pwrite_((int)w, "fifo!", 5) != 5)
            uexit(2);
        uexit(0);
    }
    long rfd = usys4(P_NR_openat, P_AT_FDCWD, name, P_O_RDONLY, 0);
    CHECK(33, rfd >= 0);
    char got[8] = {0};
    long n = 0;
    while (n < 5 && (r = pread_((int)rfd, got + n, 5 - n)) > 0)
        n += r;
    CHECK(34, n == 5 && got[0] == 'f' && got[4] == '!');
    int status = -1;
    CHECK(35, uwait(pid, &status) == pid && status == 0);
    CHECK(36, pread_((int)rfd, got, 5) == 0); /* the writer is gone */
    pclose_((int)rfd);
    usys3(P_NR_unlinkat, P_AT_FDCWD, name, 0);
    return 0;
}
