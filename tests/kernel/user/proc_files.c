/* What a program sees of proc: it mounts it on /proc, reads the system
   files, follows "self", lists the root, and checks the mount options
   "hidepid" and "subset". */
#include "uprog.h"

/* Runs as one straight sequence over a single proc mount at /proc, then remounts it to try the
   options. Each read fills the same buffer, so a content check refers to the latest read and must
   come before the next one. Small text helpers do the matching: one looks for a line by its
   beginning, the other compares a fixed number of bytes. The caller's pid, turned into text once
   at the start, is the reference for the link, listing and stat checks. */
#define PF_EINVAL 22
#define PF_ENOENT 2

/* A null opts mounts with no options; the result is 0 or a negative error number. */
static long pf_mount(const char *opts)
{
    return usys5(NR_mount, "proc", "/proc", "proc", 0, opts);
}

/* Whether some line of text starts with prefix. */
static int has_prefix_line(const char *text, const char *prefix)
{
    /* Only line starts are tried, so "Pid:" does not match inside "PPid:". The text must end in a
       zero byte, which also stops a comparison that reaches its end early. */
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

int umain(long arg, u64 vdso)
{
    static char buf[4096];
    char pid[24];
    u_utoa((unsigned long)usys0(NR_getpid), pid);

    CHECK(1, pf_mount(0) == 0);
    CHECK(2, fs_slurp("/proc/version", buf, sizeof(buf)) > 10);
    CHECK(3, fs_slurp("/proc/meminfo", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "MemTotal: "));
    /* Still looks at the meminfo text read for check 3. */
    CHECK(4, has_prefix_line(buf, "NFS_Unstable:          0 kB") &&
                 has_prefix_line(buf, "VmallocTotal:   133143592960 kB"));
    CHECK(5, fs_slurp("/proc/filesystems", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "nodev\tproc"));
    CHECK(6, fs_slurp("/proc/stat", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "cpu  ") &&
                 has_prefix_line(buf, "cpu0 ") && has_prefix_line(buf, "ctxt "));
    /* The dot at index 1 means a one-digit load, as in "0.00"; a load of 10 or more would fail
       here. */
    CHECK(7, fs_slurp("/proc/loadavg", buf, sizeof(buf)) > 0 && buf[1] == '.');
    CHECK(8, fs_slurp("/proc/uptime", buf, sizeof(buf)) > 0);
    CHECK(9, fs_slurp("/proc/cmdline", buf, sizeof(buf)) > 0);
    CHECK(10, fs_slurp("/proc/interrupts", buf, sizeof(buf)) > 0);
    CHECK(34, fs_slurp("/proc/vmstat", buf, sizeof(buf)) > 0 && fs_slurp("/proc/zoneinfo", buf, sizeof(buf)) > 0 &&
                  fs_slurp("/proc/buddyinfo", buf, sizeof(buf)) > 0);
    CHECK(33, fs_slurp("/proc/cpuinfo", buf, sizeof(buf)) > 0 && has_prefix_line(buf, "processor\t: 0") &&
                  has_prefix_line(buf, "Features\t:"));
    long n = u_readlink("/proc/self", buf, sizeof(buf) - 1);
    CHECK(11, n > 0);
    /* readlink adds no terminating zero, and the size passed above leaves room for one. A failed
       call gives a negative n, which must not become an index. */
    buf[n > 0 ? n : 0] = 0;
    CHECK(12, fs_streq(buf, pid));
    CHECK(13, fs_lists("/proc", "self") && fs_lists("/proc", "thread-self") && fs_lists("/proc", "meminfo"));
    CHECK(14, fs_lists("/proc", pid) && fs_lists("/proc", "1"));
    CHECK(15, fs_slurp("/proc/nothere", buf, sizeof(buf)) == -PF_ENOENT);
    /* the process directory of the caller */
    CHECK(23, fs_slurp("/proc/self/stat", buf, sizeof(buf)) > 0);
    {
        /* For pid 42 the loop stops at k = 2, and " (" must follow there, so a line starting with
           421 is not accepted. */
        int k = 0;
        while (pid[k] && buf[k] == pid[k])
            k++;
        CHECK(24, !pid[k] && fs_streq_n(buf + k, " (", 2) && u_has_substr(buf, ") R "));
    }
    CHECK(25, fs_lists("/proc/self", "stat") && fs_lists("/proc/self", "mounts"));
    CHECK(26, fs_slurp("/proc/self/mounts", buf, sizeof(buf)) > 0 && u_has_substr(buf, " /proc proc rw"));
    CHECK(27, fs_slurp("/proc/mounts", buf, sizeof(buf)) > 0 && u_has_substr(buf, " /proc proc rw"));
    CHECK(28, fs_slurp("/proc/1/mountinfo", buf, sizeof(buf)) > 0);
    CHECK(29, fs_slurp("/proc/self/cmdline", buf, sizeof(buf)) >= 0);
    CHECK(30, fs_slurp("/proc/self/nothere", buf, sizeof(buf)) == -PF_ENOENT);
    CHECK(31, fs_slurp("/proc/self/status", buf, sizeof(buf)) > 0 && fs_streq_n(buf, "Name:\t", 6) &&
                  has_prefix_line(buf, "State:\tR (running)") && has_prefix_line(buf, "Threads:\t1"));
    {
        char line[40] = "Pid:\t";
        /* "Pid:\t" is five characters long, so the digits start on its terminating zero. */
        u_utoa((unsigned long)usys0(NR_getpid), line + 5);
        CHECK(32, has_prefix_line(buf, line) && has_prefix_line(buf, "voluntary_ctxt_switches:\t"));
    }
    {
        /* a 20-character name keeps its first 15 characters */
        long fd = fs_open("/proc/self/comm", 1 /* write only */, 0);
        CHECK(35, fd >= 0 && fs_write(fd, "abcdefghijklmnopqrst", 20) == 20);
        fs_close(fd);
        CHECK(36, fs_slurp("/proc/self/comm", buf, sizeof(buf)) == 16 && fs_streq(buf, "abcdefghijklmno\n"));
    }
    /* The plain mount goes first, so the listings below show only the mount made with options. */
    CHECK(16, usys2(NR_umount2, "/proc", 0) == 0);

    /* options: bad values refused, subset=pid hides the registered files */
    CHECK(17, pf_mount("hidepid=3") == -PF_EINVAL);
    CHECK(18, pf_mount("subset=pid,sys") == -PF_EINVAL);
    CHECK(19, pf_mount("hidepid=invisible,subset=pid") == 0);
    CHECK(20, !fs_lists("/proc", "meminfo") && fs_lists("/proc", "self"));
    CHECK(21, fs_slurp("/proc/meminfo", buf, sizeof(buf)) == -PF_ENOENT);
    CHECK(22, usys2(NR_umount2, "/proc", 0) == 0);
    return 0;
}
