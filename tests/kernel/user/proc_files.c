/* What a program sees of proc: it mounts it on /proc, reads the system
   files, follows "self", lists the root, and checks the mount options
   "hidepid" and "subset". */
#include "uprog.h"

#define PF_EINVAL 22
#define PF_ENOENT 2

static long pf_mount(const char *opts)
{
    return usys5(NR_mount, "proc", "/proc", "proc", 0, opts);
}

/* Whether the directory lists an entry called name. */
static int lists(const char *dir, const char *name)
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

static long slurp(const char *name, char *buf, long size)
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

/* Whether some line of text starts with prefix. */
static int has_prefix_line(const char *text, const char *prefix)
{
    for (const char *p = text; *p;) {
        const char *a = p, *b = prefix;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return 1;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return 0;
}

static int fs_streq_n(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static int has_substr(const char *text, const char *sub)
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

static int utoa(unsigned long v, char *out)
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

int umain(long arg, u64 vdso)
{
    static char buf[4096];
    char pid[24];
    utoa((unsigned long)usys0(NR_getpid), pid);

    CHECK(1, pf_mount(0) == 0);
    CHECK(2, slurp("/proc/version", buf, sizeof(buf)) > 10);
    CHECK(3, slurp("/proc/meminfo", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "MemTotal: "));
    CHECK(4, has_prefix_line(buf, "NFS_Unstable:          0 kB") &&
                 has_prefix_line(buf, "VmallocTotal:   133143592960 kB"));
    CHECK(5, slurp("/proc/filesystems", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "nodev\tproc"));
    CHECK(6, slurp("/proc/stat", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "cpu  ") &&
                 has_prefix_line(buf, "cpu0 ") && has_prefix_line(buf, "ctxt "));
    CHECK(7, slurp("/proc/loadavg", buf, sizeof(buf)) > 0 && buf[1] == '.');
    CHECK(8, slurp("/proc/uptime", buf, sizeof(buf)) > 0);
    CHECK(9, slurp("/proc/cmdline", buf, sizeof(buf)) > 0);
    CHECK(10, slurp("/proc/interrupts", buf, sizeof(buf)) > 0);
    CHECK(34, slurp("/proc/vmstat", buf, sizeof(buf)) > 0 && slurp("/proc/zoneinfo", buf, sizeof(buf)) > 0 &&
                  slurp("/proc/buddyinfo", buf, sizeof(buf)) > 0);
    CHECK(33, slurp("/proc/cpuinfo", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "processor\t: 0") &&
                  has_prefix_line(buf, "Features\t:"));
    long n = u_readlink("/proc/self", buf, sizeof(buf) - 1);
    CHECK(11, n > 0);
    buf[n > 0 ? n : 0] = 0;
    CHECK(12, fs_streq(buf, pid));
    CHECK(13, lists("/proc", "self") && lists("/proc", "thread-self") && lists("/proc", "meminfo"));
    CHECK(14, lists("/proc", pid) && lists("/proc", "1"));
    CHECK(15, slurp("/proc/nothere", buf, sizeof(buf)) == -PF_ENOENT);
    /* the process directory of the caller */
    CHECK(23, slurp("/proc/self/stat", buf, sizeof(buf)) > 0);
    {
        int k = 0;
        while (pid[k] && buf[k] == pid[k])
            k++;
        CHECK(24, !pid[k] && fs_streq_n(buf + k, " (", 2) && has_substr(buf, ") R "));
    }
    CHECK(25, lists("/proc/self", "stat") && lists("/proc/self", "mounts"));
    CHECK(26, slurp("/proc/self/mounts", buf, sizeof(buf)) > 0 && has_substr(buf, " /proc proc rw"));
    CHECK(27, slurp("/proc/mounts", buf, sizeof(buf)) > 0 && has_substr(buf, " /proc proc rw"));
    CHECK(28, slurp("/proc/1/mountinfo", buf, sizeof(buf)) > 0);
    CHECK(29, slurp("/proc/self/cmdline", buf, sizeof(buf)) >= 0);
    CHECK(30, slurp("/proc/self/nothere", buf, sizeof(buf)) == -PF_ENOENT);
    CHECK(31, slurp("/proc/self/status", buf, sizeof(buf)) > 0 && fs_streq_n(buf, "Name:\t", 6) &&
                  has_prefix_line(buf, "State:\tR (running)") && has_prefix_line(buf, "Threads:\t1"));
    {
        char line[40] = "Pid:\t";
        utoa((unsigned long)usys0(NR_getpid), line + 5);
        CHECK(32, has_prefix_line(buf, line) && has_prefix_line(buf, "voluntary_ctxt_switches:\t"));
    }
    {
        /* a 20-character name keeps its first 15 characters */
        long fd = fs_open("/proc/self/comm", 1 /* write only */, 0);
        CHECK(35, fd >= 0 && fs_write(fd, "abcdefghijklmnopqrst", 20) == 20);
        fs_close(fd);
        CHECK(36, slurp("/proc/self/comm", buf, sizeof(buf)) == 16 && fs_streq(buf, "abcdefghijklmno\n"));
    }
    CHECK(16, usys2(NR_umount2, "/proc", 0) == 0);

    /* options: bad values refused, subset=pid hides the registered files */
    CHECK(17, pf_mount("hidepid=3") == -PF_EINVAL);
    CHECK(18, pf_mount("subset=pid,sys") == -PF_EINVAL);
    CHECK(19, pf_mount("hidepid=invisible,subset=pid") == 0);
    CHECK(20, !lists("/proc", "meminfo") && lists("/proc", "self"));
    CHECK(21, slurp("/proc/meminfo", buf, sizeof(buf)) == -PF_ENOENT);
    CHECK(22, usys2(NR_umount2, "/proc", 0) == 0);
    return 0;
}
