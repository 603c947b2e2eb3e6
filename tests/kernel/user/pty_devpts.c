/* devpts instances: option errors, the per-instance limit, a remount that
   resets the options (the "ptmx" node loses its permissions), and the
   system-wide limits of kernel.pty with the part reserved for instances of
   the initial mount namespace. */
#include "uprog.h"

static long put_str(const char *path, const char *text)
{
    long fd = fs_open(path, F_O_WRONLY, 0);
    if (fd < 0)
        return fd;
    unsigned long n = 0;
    while (text[n])
        n++;
    long r = fs_write(fd, text, n);
    fs_close(fd);
    return r;
}

static long get_int(const char *path)
{
    char buf[32];
    long n = fs_slurp(path, buf, sizeof(buf) - 1);
    if (n <= 0)
        return -1;
    long v = 0;
    for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    return v;
}

int umain(long arg, u64 vdso)
{
    CHECK(1, fs_mkdir("/ptyd", 0755) == 0);
    CHECK(2, pt_mount("devpts", "/ptyd", "devpts", 0, "foo") == -22);
    CHECK(3, pt_mount("devpts", "/ptyd", "devpts", 0, "max=1048577") == -22);
    CHECK(4, pt_mount("devpts", "/ptyd", "devpts", 0, "mode=9") == -22);
    CHECK(5, pt_mount("devpts", "/ptyd", "devpts", 0, "max=1,ptmxmode=0666,,gid=5") == 0);

    unsigned int mode = 0;
    unsigned long rdev = 0;
    CHECK(6, pt_stat("/ptyd/ptmx", &mode, &rdev) == 0 && mode == (PT_S_IFCHR | 0666));
    long a = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(7, a >= 0);
    CHECK(8, tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY) == -28);
    fs_close(a);
    /* the index came back with the close */
    a = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(9, a >= 0);
    fs_close(a);

    /* a remount without options: defaults again */
    CHECK(10, pt_mount("devpts", "/ptyd", "devpts", MS_REMOUNT, "") == 0);
    CHECK(11, pt_stat("/ptyd/ptmx", &mode, &rdev) == 0 && mode == PT_S_IFCHR);
    CHECK(12, usys2(NR_umount2, "/ptyd", 0) == 0);

    /* max=0 allows no terminal at all */
    CHECK(13, pt_mount("devpts", "/ptyd", "devpts", 0, "max=0,ptmxmode=666") == 0);
    CHECK(14, tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY) == -28);
    CHECK(15, usys2(NR_umount2, "/ptyd", 0) == 0);

    /* kernel.pty: max 3 with 1 reserved; the count must stay below the
       limit, which is one lower for an instance outside the initial mount
       namespace */
    CHECK(20, fs_mkdir("/ptyd_proc", 0555) == 0 && pt_mount("proc", "/ptyd_proc", "proc", 0, "") == 0);
    CHECK(21, get_int("/ptyd_proc/sys/kernel/pty/max") == 4096 && get_int("/ptyd_proc/sys/kernel/pty/reserve") == 1024);
    CHECK(22, put_str("/ptyd_proc/sys/kernel/pty/max", "3") == 1 && put_str("/ptyd_proc/sys/kernel/pty/reserve", "1") == 1);
    CHECK(23, pt_mount("devpts", "/ptyd", "devpts", 0, "ptmxmode=666") == 0);
    long p1 = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    long p2 = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(24, p1 >= 0 && p2 >= 0 && get_int("/ptyd_proc/sys/kernel/pty/nr") == 2);
    CHECK(25, tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY) == -28);
    fs_close(p2);
    /* a child in a mount namespace of its own */
    long child = usys6(NR_clone, SIGCHLD | 0x20000, 0, 0, 0, 0, 0);
    if (child == 0) {
        if (fs_mkdir("/ptyd2", 0755) != 0 || pt_mount("devpts", "/ptyd2", "devpts", 0, "ptmxmode=666") != 0)
            uexit(2);
        /* one in use already: the next would reach max - reserve */
        if (tt_open("/ptyd2/ptmx", PT_O_RDWR | PT_O_NOCTTY) != -28)
            uexit(3);
        uexit(0);
    }
    int status = -1;
    CHECK(26, child > 0 && uwait(child, &status) == child);
    CHECK(status ? (status >> 8) + 40 : 27, status == 0);
    fs_close(p1);
    CHECK(31, get_int("/ptyd_proc/sys/kernel/pty/nr") == 0);
    CHECK(28, put_str("/ptyd_proc/sys/kernel/pty/max", "-1") == -22);
    CHECK(29, put_str("/ptyd_proc/sys/kernel/pty/max", "4096") == 4 && put_str("/ptyd_proc/sys/kernel/pty/reserve", "1024") == 4);
    CHECK(30, usys2(NR_umount2, "/ptyd", 0) == 0 && usys2(NR_umount2, "/ptyd_proc", 0) == 0);
    return 0;
}
