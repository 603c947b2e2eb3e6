/* /proc/kmsg and the page-frame files from user space: root drains the log
   through /proc/kmsg (the test case's marker line comes out, then a
   non-blocking read finds nothing), an unprivileged reader is refused; the
   frame files take whole 64-bit values only, a frame without memory reads
   as "no page" and RAM frames do not. Argument: the first RAM frame. */
#include "uprog.h"

#define NR_openat 56
#define NR_close 57
#define NR_read 63
#define NR_pread64 67
#define NR_ppoll 73
#define NR_setresuid 147
#define AT_FDCWD -100
#define O_RDONLY 0
#define O_NONBLOCK 04000
#define EAGAIN 11
#define EACCES 13
#define P "/pseudofs.proc"
#define KPF_NOPAGE (1UL << 20)
#define KPF_BUDDY (1UL << 10)

struct pf_pollfd {
    int fd;
    short events, revents;
};

static char log[4096];

static int has(const char *hay, long n, const char *needle)
{
    for (long i = 0; i < n; i++) {
        long j = 0;
        while (needle[j] && i + j < n && hay[i + j] == needle[j])
            j++;
        if (!needle[j])
            return 1;
    }
    return 0;
}

static long pread8(long fd, u64 *v, long count, long pos) { return usys4(NR_pread64, fd, v, count, pos); }

int umain(long arg, u64 vdso)
{
    unsigned long ram = (unsigned long)arg;
    CHECK(1, usys3(34, AT_FDCWD, P, 0755) == 0 && usys5(NR_mount, "proc", P, "proc", 0, 0) == 0);

    long fd = usys4(NR_openat, AT_FDCWD, P "/kmsg", O_RDONLY | O_NONBLOCK, 0);
    CHECK(2, fd >= 0);
    int seen = 0;
    long r;
    for (int i = 0; i < 10000; i++) {
        r = usys3(NR_read, fd, log, sizeof(log));
        if (r <= 0)
            break;
        if (has(log, r, "pseudofs: kmsg marker"))
            seen = 1;
    }
    CHECK(3, seen && r == -EAGAIN);
    struct pf_pollfd pfd = {(int)fd, 1, 0};
    long ts[2] = {0, 0};
    CHECK(4, usys4(NR_ppoll, &pfd, 1, ts, 0) == 0);
    usys1(NR_close, fd);

    long pid = ufork();
    if (pid == 0) {
        if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
            uexit(2);
        uexit(usys4(NR_openat, AT_FDCWD, P "/kmsg", O_RDONLY, 0) == -EACCES ? 0 : 3);
    }
    int status = -1;
    CHECK(5, pid > 0 && uwait(pid, &status) == pid && status == 0);

    u64 v[4];
    long cnt = usys4(NR_openat, AT_FDCWD, P "/kpagecount", O_RDONLY, 0);
    long flg = usys4(NR_openat, AT_FDCWD, P "/kpageflags", O_RDONLY, 0);
    CHECK(10, cnt >= 0 && flg >= 0);
    CHECK(11, pread8(cnt, v, 4, 0) == -EINVAL && pread8(flg, v, 8, 4) == -EINVAL);
    CHECK(12, pread8(flg, v, 8, 1L << 45) == 0);
    /* frame 0 lies below RAM on this machine */
    if (ram > 0)
        CHECK(13, pread8(flg, v, 16, 0) == 16 && v[0] == KPF_NOPAGE && v[1] == KPF_NOPAGE);
    CHECK(14, pread8(flg, v, 32, ram * 8) == 32);
    for (int i = 0; i < 4; i++)
        CHECK(15, !(v[i] & KPF_NOPAGE));
    CHECK(16, pread8(cnt, v, 8, 0) == 8 && v[0] == 0);
    usys1(NR_close, cnt);
    usys1(NR_close, flg);

    pid = ufork();
    if (pid == 0) {
        if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
            uexit(2);
        uexit(usys4(NR_openat, AT_FDCWD, P "/kpageflags", O_RDONLY, 0) == -EACCES ? 0 : 3);
    }
    CHECK(17, pid > 0 && uwait(pid, &status) == pid && status == 0);
    CHECK(20, usys2(NR_umount2, P, 0) == 0 && usys3(35, AT_FDCWD, P, 0x200) == 0);
    return 0;
}
