/* ppoll and pselect6 on files that are always ready, on closed
   descriptors, with zero and short timeouts and with bad arguments. */
#include "uprog.h"

#define NR_pselect6 72
#define NR_ppoll 73
#define NR_clock_gettime 113

#define EBADF 9
#define EFAULT 14

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40
#define POLLWRNORM 0x100

struct pollfd {
    int fd;
    short events, revents;
};
struct timespec {
    long sec, nsec;
};

static long ppoll(struct pollfd *fds, long n, struct timespec *ts, void *mask, long size)
{
    return usys6(NR_ppoll, (long)fds, n, (long)ts, (long)mask, size, 0);
}
static long pselect6(long n, u64 *in, u64 *out, u64 *ex, struct timespec *ts, void *sig)
{
    return usys6(NR_pselect6, n, (long)in, (long)out, (long)ex, (long)ts, (long)sig);
}
static long now_ns(void)
{
    struct timespec t;
    usys2(NR_clock_gettime, 1 /* monotonic */, &t);
    return t.sec * 1000000000L + t.nsec;
}

int umain(long arg, u64 vdso)
{
    const char *file = "/filectl_poll";
    fc_unlinkat(FC_AT_FDCWD, file, 0);
    long fd = fc_open(file, FC_O_RDWR | FC_O_CREAT | FC_O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    long closed = fc_open(file, FC_O_RDONLY, 0);
    CHECK(2, closed >= 0);
    CHECK(3, fc_close((int)closed) == 0);

    /* a regular file is always ready; -1 is skipped; a closed number is invalid */
    struct pollfd p[4] = {
        {(int)fd, POLLIN | POLLOUT | POLLPRI, -1},
        {-1, POLLIN, -1},
        {(int)closed, POLLIN, -1},
        {(int)fd, 0, -1},
    };
    struct timespec zero = {0, 0};
    CHECK(4, ppoll(p, 4, &zero, 0, 8) == 2);
    CHECK(5, p[0].revents == (POLLIN | POLLOUT));
    CHECK(6, p[1].revents == 0);
    CHECK(7, p[2].revents == POLLNVAL);
    CHECK(8, p[3].revents == 0); /* only error and hang-up are always asked for */

    /* a short timeout with nothing to wait for sleeps and reports 0 left */
    struct timespec ts = {0, 20000000};
    long t0 = now_ns();
    CHECK(9, ppoll(0, 0, &ts, 0, 8) == 0);
    CHECK(10, now_ns() - t0 >= 20000000);
    CHECK(11, ts.sec == 0 && ts.nsec == 0);
    /* a ready descriptor ends the wait at once, the time left written back */
    ts.sec = 5;
    ts.nsec = 0;
    t0 = now_ns();
    CHECK(12, ppoll(p, 1, &ts, 0, 8) == 1);
    CHECK(13, now_ns() - t0 < 1000000000L);
    CHECK(14, ts.sec >= 3 && ts.sec <= 5);

    /* argument checks */
    ts.sec = 0;
    ts.nsec = 1000000000;
    CHECK(15, ppoll(p, 1, &ts, 0, 8) == -EINVAL);
    ts.nsec = 0;
    u64 mask = 0;
    CHECK(16, ppoll(p, 1, &ts, &mask, 7) == -EINVAL);
    CHECK(17, ppoll((struct pollfd *)8, 1, &zero, 0, 8) == -EFAULT);
    CHECK(18, ppoll(p, 1 << 30, &zero, 0, 8) == -EINVAL); /* above RLIMIT_NOFILE */
    CHECK(19, ppoll(p, 1, &ts, &mask, 8) == 1);

    /* pselect6: readable and writable, counted once per set */
    u64 in = 1UL << fd, out = 1UL << fd, ex = 1UL << fd;
    zero.sec = zero.nsec = 0;
    CHECK(20, pselect6(fd + 1, &in, &out, &ex, &zero, 0) == 2);
    CHECK(21, in == (1UL << fd) && out == (1UL << fd) && ex == 0);
    /* a closed descriptor in a set fails before anything is polled */
    in = (1UL << fd) | (1UL << closed);
    CHECK(22, pselect6(64, &in, 0, 0, &zero, 0) == -EBADF);
    /* descriptors at and above n are not looked at */
    in = 1UL << closed;
    CHECK(23, pselect6(closed, &in, 0, 0, &zero, 0) == 0);
    /* n = 0 with a timeout sleeps and writes back 0 left */
    ts.sec = 0;
    ts.nsec = 10000000;
    t0 = now_ns();
    CHECK(24, pselect6(0, 0, 0, 0, &ts, 0) == 0);
    CHECK(25, now_ns() - t0 >= 10000000);
    CHECK(26, ts.sec == 0 && ts.nsec == 0);
    /* the signal-mask pack: a bad pointer first, then a bad size */
    ts.nsec = 1000000000;
    CHECK(27, pselect6(0, 0, 0, 0, &ts, (void *)8) == -EFAULT);
    CHECK(28, pselect6(0, 0, 0, 0, &ts, 0) == -EINVAL);
    long pack[2] = {(long)&mask, 7};
    ts.nsec = 0;
    CHECK(29, pselect6(0, 0, 0, 0, &ts, pack) == -EINVAL);
    pack[1] = 8;
    in = 1UL << fd;
    CHECK(30, pselect6(fd + 1, &in, 0, 0, &ts, pack) == 1);
    CHECK(31, pselect6(-1, 0, 0, 0, &ts, 0) == -EINVAL);

    fc_close((int)fd);
    CHECK(32, fc_unlinkat(FC_AT_FDCWD, file, 0) == 0);
    return 0;
}
