/* /proc/sys as a program sees it: the host name read and written (uname
   sees it), a bounded entry refusing a value outside its bounds and keeping
   the old one, a read-only entry refusing a write open even to root, a write
   after dropping privilege refused with EPERM, the listing of
   /proc/sys/kernel, numeric reads ending at the first read, strings written
   in pieces, a 5 MiB write refused, and poll telling of a change. */
#include "uprog.h"

#define NR_uname 160
#define NR_ppoll 73
#define NR_setresuid 147
#define NR_setresgid 149
#define NR_munmap 215

#define EPERM 1
#define EACCES 13
#define ENOMEM 12

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x20

#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLERR 0x8

#define P "/sc_proc/sys/kernel/"

struct pollfd {
    int fd;
    short events, revents;
};
struct timespec {
    long sec, nsec;
};

struct utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

static unsigned long sc_len(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    return n;
}

static long sc_write(const char *path, const char *text)
{
    long fd = fs_open(path, F_O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long ret = fs_write(fd, text, sc_len(text));
    fs_close(fd);
    return ret;
}

static short sc_poll(long fd)
{
    struct pollfd p = {(int)fd, POLLIN | POLLPRI | POLLERR, 0};
    struct timespec zero = {0, 0};
    if (usys6(NR_ppoll, (long)&p, 1, (long)&zero, 0, 8, 0) < 0)
        return -1;
    return p.revents;
}

int umain(long arg, u64 vdso)
{
    static char buf[256];
    static char saved[80];
    struct utsname u;

    CHECK(1, fs_mkdir("/sc_proc", 0755) == 0 || 1);
    CHECK(2, usys6(NR_mount, (long)"proc", (long)"/sc_proc", (long)"proc", 0, 0, 0) == 0);

    /* the host name, both ways, and what uname says */
    CHECK(3, fs_slurp(P "hostname", saved, sizeof(saved)) > 0);
    CHECK(4, sc_write(P "hostname", "sysctl-test\n") == 12);
    CHECK(5, fs_slurp(P "hostname", buf, sizeof(buf)) == 12 && fs_streq(buf, "sysctl-test\n"));
    CHECK(6, usys1(NR_uname, &u) == 0 && fs_streq(u.nodename, "sysctl-test"));

    /* strings continue at the file position */
    long fd = fs_open(P "hostname", F_O_WRONLY, 0);
    CHECK(7, fd >= 0);
    CHECK(8, fs_write(fd, "ab", 2) == 2 && fs_write(fd, "cd", 2) == 2);
    fs_close(fd);
    CHECK(9, fs_slurp(P "hostname", buf, sizeof(buf)) == 5 && fs_streq(buf, "abcd\n"));

    /* poll: nothing new, then a change by another writer */
    fd = fs_open(P "hostname", F_O_RDONLY, 0);
    CHECK(10, fd >= 0);
    CHECK(11, sc_poll(fd) == POLLIN);
    CHECK(12, sc_write(P "hostname", "polled") == 6);
    CHECK(13, (sc_poll(fd) & (POLLERR | POLLPRI)) == (POLLERR | POLLPRI));
    CHECK(14, sc_poll(fd) == POLLIN);
    fs_close(fd);

    /* a bounded entry (-1 to 1) refuses 2 and keeps its value */
    CHECK(20, fs_slurp(P "sysctl_writes_strict", buf, sizeof(buf)) == 2 && fs_streq(buf, "1\n"));
    CHECK(21, sc_write(P "sysctl_writes_strict", "2\n") == -EINVAL);
    CHECK(22, sc_write(P "sysctl_writes_strict", "abc") == -EINVAL);
    CHECK(23, fs_slurp(P "sysctl_writes_strict", buf, sizeof(buf)) == 2 && fs_streq(buf, "1\n"));

    /* a numeric entry gives its whole text in the first read only */
    fd = fs_open(P "sysctl_writes_strict", F_O_RDONLY, 0);
    CHECK(24, fd >= 0);
    CHECK(25, fs_read(fd, buf, 1) == 1 && buf[0] == '1');
    CHECK(26, fs_read(fd, buf, sizeof(buf)) == 0);
    fs_close(fd);

    /* read-only for everyone, root included */
    CHECK(30, fs_open(P "ostype", F_O_WRONLY, 0) == -EACCES);
    CHECK(31, fs_slurp(P "ostype", buf, sizeof(buf)) > 0 && fs_streq(buf, "Ovrel\n"));

    /* 5 MiB is refused before the handler runs */
    char *big = (char *)usys6(NR_mmap, 0, 5L << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(32, (long)big > 0);
    big[0] = 'x';
    fd = fs_open(P "hostname", F_O_WRONLY, 0);
    CHECK(33, fd >= 0);
    CHECK(34, fs_write(fd, big, 5UL << 20) == -ENOMEM);
    fs_close(fd);
    usys2(NR_munmap, big, 5L << 20);

    /* the listing of the kernel directory */
    CHECK(40, fs_lists("/sc_proc/sys/kernel", "hostname"));
    CHECK(41, fs_lists("/sc_proc/sys/kernel", "sysctl_writes_strict"));
    CHECK(42, fs_lists("/sc_proc/sys", "vm"));
    CHECK(43, !fs_lists("/sc_proc/sys/kernel", "nosuch"));
    CHECK(44, fs_open(P "nosuch", F_O_RDONLY, 0) == -ENOENT);

    /* without privilege: opening for writing is refused, and a file opened
       for writing before the drop refuses the write */
    long wfd = fs_open(P "hostname", F_O_WRONLY, 0);
    CHECK(50, wfd >= 0);
    long pid = ufork();
    CHECK(51, pid >= 0);
    if (pid == 0) {
        if (usys3(NR_setresgid, 1000, 1000, 1000) != 0 || usys3(NR_setresuid, 1000, 1000, 1000) != 0)
            uexit(1);
        if (fs_open(P "hostname", F_O_WRONLY, 0) != -EACCES)
            uexit(2);
        if (fs_write(wfd, "nobody", 6) != -EPERM)
            uexit(3);
        if (fs_slurp(P "hostname", buf, sizeof(buf)) <= 0)
            uexit(4);
        uexit(0);
    }
    int status = -1;
    CHECK(52, uwait(pid, &status) == pid);
    CHECK(53, status == 0);
    fs_close(wfd);
    CHECK(54, fs_slurp(P "hostname", buf, sizeof(buf)) == 7 && fs_streq(buf, "polled\n"));

    CHECK(60, sc_write(P "hostname", saved) > 0);
    usys2(NR_umount2, "/sc_proc", 0);
    return 0;
}
