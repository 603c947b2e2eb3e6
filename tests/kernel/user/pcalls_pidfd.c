/* pidfds from a user program: pidfd_open and its errors, poll sees a
   process end (not before), pidfd_send_signal kills through the descriptor,
   a clone with CLONE_PIDFD hands one back and waitid waits on it, and
   pidfd_getfd copies a descriptor with close-on-exec, refused to another
   user. */
#include "uprog.h"

struct pc_pollfd {
    int fd;
    short events, revents;
};
#define POLLIN 1
#define CLONE_PIDFD 0x1000
#define P_PIDFD 3
#define WEXITED 4
#define F_GETFD 1
#define FD_CLOEXEC 1
#define O_NONBLOCK 04000
#define F_GETFL 3

static int poll1(long fd, long timeout_ns)
{
    struct pc_pollfd p = {(int)fd, POLLIN, 0};
    struct pc_timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    long n = usys6(PC_NR_ppoll, (long)&p, 1, timeout_ns < 0 ? 0 : (long)&ts, 0, 8, 0);
    return n == 1 ? p.revents : (int)n;
}

int umain(long arg, u64 vdso)
{
    long me = usys0(NR_getpid);
    /* the error table */
    CHECK(1, usys2(PC_NR_pidfd_open, 0, 0) == -EINVAL && usys2(PC_NR_pidfd_open, -1, 0) == -EINVAL);
    CHECK(2, usys2(PC_NR_pidfd_open, me, 1) == -EINVAL);
    CHECK(3, usys2(PC_NR_pidfd_open, 999999, 0) == -PC_ESRCH);

    /* a child that waits for a signal: no event until it is killed through
       the pidfd */
    long c = ufork();
    if (c == 0) {
        for (;;)
            pc_pause();
    }
    CHECK(4, c > 0);
    long pfd = usys2(PC_NR_pidfd_open, c, 0);
    CHECK(5, pfd >= 0);
    CHECK(6, poll1(pfd, 0) == 0);
    CHECK(7, usys4(PC_NR_pidfd_send_signal, pfd, PC_SIGKILL, 0, 1) == -EINVAL);
    CHECK(8, usys4(PC_NR_pidfd_send_signal, pfd, PC_SIGKILL, 0, 0) == 0);
    CHECK(9, poll1(pfd, -1) == POLLIN);
    int st = -1;
    CHECK(10, uwait(c, &st) == c && (st & 0x7f) == PC_SIGKILL);
    /* reaped: still readable, and signals find nobody */
    CHECK(11, poll1(pfd, 0) == POLLIN);
    CHECK(12, usys4(PC_NR_pidfd_send_signal, pfd, PC_SIGKILL, 0, 0) == -PC_ESRCH);
    usys1(PC_NR_close, pfd);
    /* not a pidfd, not open */
    int pp[2];
    CHECK(13, usys2(PC_NR_pipe2, pp, 0) == 0);
    CHECK(14, usys4(PC_NR_pidfd_send_signal, pp[0], PC_SIGKILL, 0, 0) == -PC_EBADF);
    CHECK(15, usys4(PC_NR_pidfd_send_signal, 900, PC_SIGKILL, 0, 0) == -PC_EBADF);

    /* non-blocking flag shows on the file */
    long nb = usys2(PC_NR_pidfd_open, me, O_NONBLOCK);
    CHECK(16, nb >= 0 && (usys2(PC_NR_fcntl, nb, F_GETFL) & O_NONBLOCK) && usys2(PC_NR_fcntl, nb, F_GETFD) == FD_CLOEXEC);

    /* clone with CLONE_PIDFD: the descriptor comes back at parent_tid */
    int cfd = -1;
    c = usys6(NR_clone, CLONE_PIDFD | SIGCHLD, 0, (long)&cfd, 0, 0, 0);
    if (c == 0)
        uexit(7);
    CHECK(17, c > 0 && cfd >= 0);
    CHECK(18, poll1(cfd, -1) == POLLIN);
    static int info[32];
    CHECK(19, usys6(95 /* waitid */, P_PIDFD, cfd, (long)info, WEXITED, 0, 0) == 0);
    CHECK(20, info[0] == SIGCHLD && info[4] == c && info[6] == 7);
    usys1(PC_NR_close, cfd);

    /* pidfd_getfd: a copy of our own pipe end, close-on-exec */
    CHECK(21, usys3(PC_NR_pidfd_getfd, nb, pp[1], 1) == -EINVAL);
    CHECK(22, usys3(PC_NR_pidfd_getfd, nb, 900, 0) == -PC_EBADF);
    CHECK(23, usys3(PC_NR_pidfd_getfd, pp[0], 0, 0) == -PC_EBADF);
    long dup = usys3(PC_NR_pidfd_getfd, nb, pp[1], 0);
    CHECK(24, dup >= 0 && usys2(PC_NR_fcntl, dup, F_GETFD) == FD_CLOEXEC);
    char ch = 'k';
    CHECK(25, usys3(PC_NR_write, dup, &ch, 1) == 1 && usys3(PC_NR_read, pp[0], &ch, 1) == 1 && ch == 'k');
    /* another user may not take our descriptors */
    c = ufork();
    if (c == 0) {
        if (usys3(PC_NR_setresuid, 1000, 1000, 1000))
            uexit(30);
        uexit(usys3(PC_NR_pidfd_getfd, nb, pp[1], 0) == -PC_EPERM ? 0 : 31);
    }
    CHECK(26, c > 0 && uwait(c, &st) == c && st == 0);
    usys1(PC_NR_close, dup);
    usys1(PC_NR_close, nb);
    usys1(PC_NR_close, pp[0]);
    usys1(PC_NR_close, pp[1]);
    return 0;
}
