/* The random-number generator from user space, once it is ready: getrandom
   with each flag and its errors, reads and writes of /dev/random and
   /dev/urandom (nodes made here, as devtmpfs is not mounted for tests),
   poll, the ioctls with their errors, and an unprivileged child refused the
   administrator's ioctls. */
#include "uprog.h"

#define NR_ppoll 73
#define RN_EPERM 1
#define RN_EFAULT 14
#define RN_EINVAL 22
#define RN_S_IFCHR 0020000
#define RN_O_NONBLOCK 04000

struct rn_pollfd {
    int fd;
    short events, revents;
};
struct rn_timespec {
    long sec, nsec;
};

/* The program's zeroed data must fit the loader's slack (16 KB). */
static unsigned char big[12288];
static unsigned char *const a = big, *const b = big + 6144;

/* Output that is all one byte value, or equal to another buffer, is not
   random (the chance for 32 random bytes is negligible). */
static int rn_flat(const unsigned char *p, long n)
{
    for (long i = 1; i < n; i++)
        if (p[i] != p[0])
            return 0;
    return 1;
}

static int rn_same(const unsigned char *p, const unsigned char *q, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i] != q[i])
            return 0;
    return 1;
}

static int rn_node(const char *name, int minor)
{
    fs_unlink(name, 0);
    if (usys4(NR_mknodat, F_AT_FDCWD, name, RN_S_IFCHR | 0666, (1 << 8) | minor) != 0)
        return -1;
    return (int)usys3(53 /* fchmodat */, F_AT_FDCWD, name, 0666); /* past the umask */
}

static int rn_getrandom_checks(void)
{
    /* every accepted flag gives the full count once ready */
    static const unsigned long flags[] = { 0, RN_GRND_NONBLOCK, RN_GRND_RANDOM, RN_GRND_INSECURE,
                                           RN_GRND_NONBLOCK | RN_GRND_RANDOM,
                                           RN_GRND_NONBLOCK | RN_GRND_INSECURE };
    for (unsigned i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
        for (int k = 0; k < 64; k++)
            a[k] = b[k] = 0;
        CHECK(10, rn_getrandom(a, 64, flags[i]) == 64);
        CHECK(11, rn_getrandom(b, 64, flags[i]) == 64);
        CHECK(12, !rn_flat(a, 64) && !rn_same(a, b, 64));
    }
    /* lengths around the key size and the block size, with a guard byte */
    static const long lens[] = { 1, 31, 32, 33, 63, 64, 65, 100, 4096, 5000 };
    for (unsigned i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
        long n = lens[i];
        a[n] = 0x5a;
        CHECK(13, rn_getrandom(a, n, 0) == n);
        CHECK(14, a[n] == 0x5a);
        if (n >= 32)
            CHECK(15, !rn_flat(a, n));
    }
    /* a request over many pages */
    CHECK(16, rn_getrandom(big, sizeof(big), 0) == (long)sizeof(big));
    CHECK(17, !rn_flat(big + sizeof(big) - 64, 64) && !rn_same(big, big + 4096, 64));

    /* the error table */
    CHECK(20, rn_getrandom(a, 16, RN_GRND_RANDOM | RN_GRND_INSECURE) == -RN_EINVAL);
    CHECK(21, rn_getrandom(a, 16, 8) == -RN_EINVAL);
    CHECK(22, rn_getrandom(a, 16, 0x80000000UL) == -RN_EINVAL);
    CHECK(23, rn_getrandom((void *)16, 16, 0) == -RN_EFAULT);
    CHECK(24, rn_getrandom((void *)16, 100, RN_GRND_INSECURE) == -RN_EFAULT);
    CHECK(25, rn_getrandom(a, 0, 0) == 0);
    /* flags are a 32-bit value: the upper register half is ignored */
    CHECK(26, rn_getrandom(a, 16, 0x100000000UL) == 16);
    return 0;
}

static int rn_device_checks(void)
{
    CHECK(30, rn_node("/rn_random", 8) == 0);
    CHECK(31, rn_node("/rn_urandom", 9) == 0);
    static const char *const names[] = { "/rn_random", "/rn_urandom" };
    for (int d = 0; d < 2; d++) {
        long fd = fs_open(names[d], F_O_RDWR | RN_O_NONBLOCK, 0);
        CHECK(32, fd >= 0);
        CHECK(33, fs_read(fd, a, 32) == 32 && !rn_flat(a, 32));
        CHECK(34, fs_read(fd, b, 100) == 100 && !rn_flat(b, 100) && !rn_same(a, b, 32));
        CHECK(35, fs_read(fd, big, sizeof(big)) == (long)sizeof(big));
        CHECK(36, fs_read(fd, (void *)16, 64) == -RN_EFAULT);
        /* writing mixes, credits nothing; seeking goes nowhere */
        int before = -1, after = -1;
        CHECK(37, rn_ioctl(fd, RN_RNDGETENTCNT, &before) == 0 && before >= 0 && before <= 256);
        CHECK(38, fs_write(fd, "some user bytes", 15) == 15);
        CHECK(39, fs_write(fd, big, 5000) == 5000);
        CHECK(40, rn_ioctl(fd, RN_RNDGETENTCNT, &after) == 0 && after == before);
        CHECK(41, fs_lseek(fd, 100, 0) == 0);
        fs_close(fd);
    }

    /* a ready generator polls readable (random only; urandom has no poll) */
    long fd = fs_open("/rn_random", F_O_RDONLY, 0);
    CHECK(42, fd >= 0);
    struct rn_pollfd p = { (int)fd, 1 /* POLLIN */ | 4 /* POLLOUT */, 0 };
    struct rn_timespec ts = { 0, 0 };
    CHECK(43, usys4(NR_ppoll, &p, 1, &ts, 0) == 1);
    CHECK(44, (p.revents & 1) && !(p.revents & 4));
    fs_close(fd);
    return 0;
}

/* The administrator's ioctls with the capability. */
static int rn_ioctl_checks(void)
{
    long fd = fs_open("/rn_urandom", F_O_RDONLY, 0);
    CHECK(50, fd >= 0);
    int v = -1;
    CHECK(51, rn_ioctl(fd, RN_RNDGETENTCNT, &v) == 0 && v == 256);
    CHECK(52, rn_ioctl(fd, RN_RNDGETENTCNT, (void *)16) == -RN_EFAULT);
    v = -1;
    CHECK(53, rn_ioctl(fd, RN_RNDADDTOENTCNT, &v) == -RN_EINVAL);
    v = 8;
    CHECK(54, rn_ioctl(fd, RN_RNDADDTOENTCNT, &v) == 0);
    struct {
        int bits, len;
        unsigned char data[16];
    } rec = { 8, 16, "0123456789abcde" };
    CHECK(55, rn_ioctl(fd, RN_RNDADDENTROPY, &rec) == 0);
    rec.bits = -1;
    CHECK(56, rn_ioctl(fd, RN_RNDADDENTROPY, &rec) == -RN_EINVAL);
    /* a length beyond what the mapping holds */
    rec.bits = 8;
    rec.len = 1 << 30;
    CHECK(57, rn_ioctl(fd, RN_RNDADDENTROPY, &rec) == -RN_EFAULT);
    CHECK(58, rn_ioctl(fd, RN_RNDZAPENTCNT, 0) == 0 && rn_ioctl(fd, RN_RNDCLEARPOOL, 0) == 0);
    CHECK(59, rn_ioctl(fd, RN_RNDRESEEDCRNG, 0) == 0);
    CHECK(60, rn_ioctl(fd, 0x80085202UL /* withdrawn RNDGETPOOL */, a) == -RN_EINVAL);
    CHECK(61, rn_ioctl(fd, RN_RNDGETENTCNT, &v) == 0 && v == 256);
    fs_close(fd);
    return 0;
}

static int rn_unprivileged(void)
{
    CHECK(70, usys3(NR_setresuid, 1000, 1000, 1000) == 0);
    long fd = fs_open("/rn_random", F_O_RDWR, 0);
    CHECK(71, fd >= 0);
    int v = 8;
    CHECK(72, rn_ioctl(fd, RN_RNDADDTOENTCNT, &v) == -RN_EPERM);
    struct {
        int bits, len;
        unsigned char data[4];
    } rec = { 8, 4, "abc" };
    CHECK(73, rn_ioctl(fd, RN_RNDADDENTROPY, &rec) == -RN_EPERM);
    CHECK(74, rn_ioctl(fd, RN_RNDZAPENTCNT, 0) == -RN_EPERM);
    CHECK(75, rn_ioctl(fd, RN_RNDCLEARPOOL, 0) == -RN_EPERM);
    CHECK(76, rn_ioctl(fd, RN_RNDRESEEDCRNG, 0) == -RN_EPERM);
    /* reading the count and mixing data need no privilege */
    CHECK(77, rn_ioctl(fd, RN_RNDGETENTCNT, &v) == 0 && v == 256);
    CHECK(78, fs_write(fd, "unprivileged", 12) == 12);
    CHECK(79, rn_getrandom(a, 40, 0) == 40 && fs_read(fd, b, 40) == 40);
    fs_close(fd);
    return 0;
}

int umain(long arg, u64 vdso)
{
    int r = rn_getrandom_checks();
    if (r)
        return r;
    if ((r = rn_device_checks()))
        return r;
    if ((r = rn_ioctl_checks()))
        return r;
    long pid = ufork();
    if (pid == 0)
        uexit(rn_unprivileged());
    int status = -1;
    CHECK(90, uwait(pid, &status) == pid);
    if (status != 0)
        return (status >> 8) & 0xff ? (status >> 8) & 0xff : 91;
    fs_unlink("/rn_random", 0);
    fs_unlink("/rn_urandom", 0);
    return 0;
}
