/* The generator's user interfaces before it is ready (a machine without a
   random register or a boot seed): waiting requests that must not wait are
   refused with EAGAIN, insecure ones are served, /dev/random polls writable
   only, the count is below the pool size and a reseed has nothing to use.
   /rn_early_random is the node the test made (1, 8). */
#include "uprog.h"

#define NR_ppoll 73
#define RE_EAGAIN 11
#define RE_ENODATA 61
#define RE_O_NONBLOCK 04000

struct re_pollfd {
    int fd;
    short events, revents;
};
struct re_timespec {
    long sec, nsec;
};

int umain(long arg, u64 vdso)
{
    static unsigned char buf[64];
    CHECK(1, rn_getrandom(buf, 16, RN_GRND_NONBLOCK) == -RE_EAGAIN);
    CHECK(2, rn_getrandom(buf, 16, RN_GRND_NONBLOCK | RN_GRND_RANDOM) == -RE_EAGAIN);
    CHECK(3, rn_getrandom(buf, 16, RN_GRND_INSECURE) == 16);
    CHECK(4, rn_getrandom(buf, 64, RN_GRND_INSECURE | RN_GRND_NONBLOCK) == 64);

    long fd = fs_open("/rn_early_random", F_O_RDONLY | RE_O_NONBLOCK, 0);
    CHECK(10, fd >= 0);
    CHECK(11, fs_read(fd, buf, 16) == -RE_EAGAIN);
    struct re_pollfd p = { (int)fd, 1 /* POLLIN */ | 4 /* POLLOUT */, 0 };
    struct re_timespec ts = { 0, 0 };
    CHECK(12, usys4(NR_ppoll, &p, 1, &ts, 0) == 1);
    CHECK(13, !(p.revents & 1) && (p.revents & 4));
    int count = -1;
    CHECK(14, rn_ioctl(fd, RN_RNDGETENTCNT, &count) == 0 && count >= 0 && count < 256);
    CHECK(15, rn_ioctl(fd, RN_RNDRESEEDCRNG, 0) == -RE_ENODATA);
    fs_close(fd);
    return 0;
}
