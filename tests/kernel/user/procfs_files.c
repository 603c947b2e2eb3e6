/* What a process sees of its own per-process directory and of another
   user's: maps and smaps lines, statm, the descriptor links and their
   modes, fdinfo, the thread directory, pagemap and clear_refs rules, the
   memory file, and the read-access refusals for an unprivileged reader. */
#include "uprog.h"

#define NR_fchmodat 53
#define NR_setresgid 149
#define PF_EPERM 1
#define PF_ENOENT 2
#define PF_ESRCH 3
#define PF_EACCES 13
#define PF_EINVAL 22
#define PF_AT_SYMLINK_NOFOLLOW 0x100
#define PF_PROT_RW 3
#define PF_MAP_PRIVATE_ANON 0x22

static long pf_mmap_anon(unsigned long len)
{
    return usys6(NR_mmap, 0, (long)len, PF_PROT_RW, PF_MAP_PRIVATE_ANON, -1, 0);
}

static long pf_pread(long fd, void *buf, unsigned long n, long off)
{
    return usys4(NR_pread64, fd, buf, n, off);
}

static long pf_pwrite(long fd, const void *buf, unsigned long n, long off)
{
    return usys4(NR_pwrite64, fd, buf, n, off);
}

/* The file-type and permission bits of a name, not following a link. */
static long pf_lmode(const char *name)
{
    static unsigned char st[128] __attribute__((aligned(8)));
    long r = usys4(NR_newfstatat, U_AT_FDCWD, name, st, PF_AT_SYMLINK_NOFOLLOW);
    return r < 0 ? r : (long)*(unsigned int *)(st + 16);
}

/* The owner of a name, following a final link. */
static long pf_luid(const char *name)
{
    static unsigned char st[128] __attribute__((aligned(8)));
    long r = usys4(NR_newfstatat, U_AT_FDCWD, name, st, 0);
    return r < 0 ? r : (long)*(unsigned int *)(st + 24);
}

static int pf_hex(unsigned long v, char *out)
{
    char tmp[24];
    int n = 0, len = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v);
    while (n < 8)
        tmp[n++] = '0';
    while (n)
        out[len++] = tmp[--n];
    out[len] = 0;
    return len;
}

/* "/proc/<pid>/<rest>" into out. */
static void pf_path(char *out, unsigned long pid, const char *rest)
{
    const char *pre = "/proc/";
    int len = 0;
    while (*pre)
        out[len++] = *pre++;
    len += u_utoa(pid, out + len);
    out[len++] = '/';
    while (*rest)
        out[len++] = *rest++;
    out[len] = 0;
}

static char buf[16384];
static volatile unsigned long target_word = 0x1122334455667788UL;

/* A child that gives up root and then tries the parent's files. */
static int unprivileged_reader(unsigned long parent)
{
    char path[64];
    /* the group too: the mount's allowed group (0 by default) sees everything */
    CHECK(40, usys3(NR_setresgid, 1000, 1000, 1000) == 0 && usys3(NR_setresuid, 1000, 1000, 1000) == 0);
    /* the new identity may not read what the old one left: the files of
       its own directory now belong to root, the directory stays its own */
    CHECK(64, pf_luid("/proc/self/environ") == 0 && pf_luid("/proc/self/") == 1000);
    pf_path(path, parent, "environ");
    CHECK(41, fs_open(path, F_O_RDONLY, 0) == -PF_EACCES);
    pf_path(path, parent, "maps");
    CHECK(42, fs_open(path, F_O_RDONLY, 0) == -PF_EACCES);
    pf_path(path, parent, "mem");
    CHECK(43, fs_open(path, F_O_RDONLY, 0) == -PF_EACCES);
    /* the links need read access to the process, whatever their mode says */
    pf_path(path, parent, "cwd");
    CHECK(44, u_readlink(path, buf, sizeof(buf)) == -PF_EACCES);
    pf_path(path, parent, "fd/0");
    CHECK(45, u_readlink(path, buf, sizeof(buf)) == -PF_EACCES);
    /* another user's timer slack is a scheduling decision */
    pf_path(path, parent, "timerslack_ns");
    long slack = fs_open(path, F_O_RDONLY, 0);
    CHECK(48, slack >= 0 && fs_read(slack, buf, sizeof(buf)) == -PF_EPERM);
    fs_close(slack);
    /* with hidepid=2 other users' processes are neither listed nor found,
       while the reader's own are */
    {
        char hidden[64], own[64], mine[24];
        const char *pre = "/procfs_hidden/";
        int k = 0;
        while (pre[k])
            hidden[k] = pre[k], k++;
        u_utoa(parent, hidden + k);
        int j = 0;
        while (pre[j])
            own[j] = pre[j], j++;
        u_utoa((unsigned long)usys0(NR_getpid), mine);
        for (int i = 0; mine[i]; i++)
            own[j++] = mine[i];
        own[j] = 0;
        char parent_name[24];
        u_utoa(parent, parent_name);
        CHECK(60, !fs_lists("/procfs_hidden", parent_name) && fs_lists("/procfs_hidden", mine));
        /* the name resolves, but opening or looking at it finds nothing */
        CHECK(61, fs_open(hidden, F_O_RDONLY | F_O_DIRECTORY, 0) == -PF_ENOENT && pf_lmode(hidden) == -PF_ENOENT);
        const char *tail = "/status";
        k = 0;
        while (hidden[k])
            k++;
        for (int i = 0; tail[i]; i++)
            hidden[k++] = tail[i];
        hidden[k] = 0;
        CHECK(62, fs_open(hidden, F_O_RDONLY, 0) == -PF_ENOENT);
        for (int i = 0; tail[i]; i++)
            own[j++] = tail[i];
        own[j] = 0;
        CHECK(63, fs_slurp(own, buf, sizeof(buf)) > 0);
    }
    /* the status files stay readable by everyone */
    pf_path(path, parent, "status");
    CHECK(46, fs_slurp(path, buf, sizeof(buf)) > 0 && u_has_substr(buf, "\nUid:\t0\t0\t0\t0\n"));
    /* the stat line hides addresses from a reader who may not trace */
    pf_path(path, parent, "stat");
    CHECK(47, fs_slurp(path, buf, sizeof(buf)) > 0 && u_has_substr(buf, " 0 0 0 0 0 0 0 0\n"));
    return 0;
}

int umain(long arg, u64 vdso)
{
    char path[96], want[96];
    unsigned long self = (unsigned long)usys0(NR_getpid);
    long r = usys5(NR_mount, "proc", "/proc", "proc", 0, 0);
    CHECK(1, r == 0 || r == -16 /* already there */);

    /* an unnamed anonymous area: no padding, the line ends after the inode */
    long area = pf_mmap_anon(8192);
    CHECK(2, area > 0);
    *(volatile char *)area = 1;
    CHECK(3, fs_slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
    int len = pf_hex((unsigned long)area, want);
    want[len++] = '-';
    len += pf_hex((unsigned long)area + 8192, want + len);
    const char *tail = " rw-p 00000000 00:00 0 \n";
    while (*tail)
        want[len++] = *tail++;
    want[len] = 0;
    CHECK(4, u_has_substr(buf, want));

    /* smaps: the same line, then the counters of the touched page */
    CHECK(6, fs_slurp("/proc/self/smaps", buf, sizeof(buf)) > 0 && u_has_substr(buf, want));
    CHECK(7, u_has_substr(buf, "Size:                  8 kB\n") && u_has_substr(buf, "Rss:                   4 kB\n") &&
                 u_has_substr(buf, "Private_Hugetlb:       0 kB\n") && u_has_substr(buf, "VmFlags: rd wr mr mw me ac \n"));
    CHECK(8, fs_slurp("/proc/self/smaps_rollup", buf, sizeof(buf)) > 0 && u_has_substr(buf, " [rollup]\n") &&
                 u_has_substr(buf, "\nPss_Anon:"));

    /* statm: seven numbers, the fifth and seventh always 0 */
    CHECK(9, fs_slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
    {
        int fields = 0;
        const char *p = buf;
        while (*p && *p != '\n') {
            while (*p >= '0' && *p <= '9')
                p++;
            fields++;
            if (*p == ' ')
                p++;
        }
        CHECK(10, fields == 7 && u_has_substr(buf, " 0 ") && p[-1] == '0');
    }

    /* descriptors: a pipe's link text, modes by open mode, fdinfo flags */
    int pfd[2];
    CHECK(11, usys2(NR_pipe2, pfd, 0) == 0);
    pf_path(path, self, "fd/");
    len = 0;
    while (path[len])
        len++;
    u_utoa((unsigned long)pfd[0], path + len);
    long n = u_readlink(path, buf, sizeof(buf) - 1);
    CHECK(12, n > 6);
    buf[n] = 0;
    CHECK(13, u_has_substr(buf, "pipe:["));
    CHECK(14, pf_lmode(path) == (0120000 | 0500));
    u_utoa((unsigned long)pfd[1], path + len);
    CHECK(15, pf_lmode(path) == (0120000 | 0300));
    /* read-write and close-on-exec, with the large-file flag every 64-bit open gets */
    long rw = fs_open("/proc/self/mem", F_O_RDWR | F_O_CLOEXEC, 0);
    CHECK(16, rw >= 0);
    pf_path(path, self, "fdinfo/");
    len = 0;
    while (path[len])
        len++;
    u_utoa((unsigned long)rw, path + len);
    CHECK(17, fs_slurp(path, buf, sizeof(buf)) > 0 && u_has_substr(buf, "pos:\t0\nflags:\t02400002\nmnt_id:\t") &&
                  u_has_substr(buf, "\nino:\t"));
    CHECK(18, fs_lists("/proc/self/fd", "0") || fs_lists("/proc/self/fd", "3"));
    CHECK(19, fs_slurp("/proc/self/fd/05", buf, sizeof(buf)) == -PF_ENOENT);

    /* the thread directory of the caller, with its children (none) */
    char tid[24];
    u_utoa((unsigned long)usys0(NR_gettid), tid);
    CHECK(20, fs_lists("/proc/self/task", tid));
    pf_path(path, self, "task/");
    len = 0;
    while (path[len])
        len++;
    for (int i = 0; tid[i]; i++)
        path[len++] = tid[i];
    const char *rest = "/children";
    while (*rest)
        path[len++] = *rest++;
    path[len] = 0;
    CHECK(21, fs_slurp(path, buf, sizeof(buf)) == 0);
    CHECK(22, fs_slurp("/proc/self/limits", buf, sizeof(buf)) > 0 &&
                  u_has_substr(buf, "Limit                     Soft Limit           Hard Limit           Units     \n"));

    /* pagemap: whole entries only; a touched page is present */
    long pm = fs_open("/proc/self/pagemap", F_O_RDONLY, 0);
    CHECK(23, pm >= 0);
    unsigned long entry = 0;
    CHECK(24, pf_pread(pm, &entry, 8, 4) == -PF_EINVAL && pf_pread(pm, &entry, 12, 0) == -PF_EINVAL);
    CHECK(25, pf_pread(pm, &entry, 8, (long)((unsigned long)area / 4096 * 8)) == 8 && (entry >> 63) == 1 &&
                  (entry & (1UL << 61)) == 0);
    CHECK(26, pf_pread(pm, &entry, 8, 0) == 8 && entry == 0);
    fs_close(pm);

    /* clear_refs: only 1 to 5 */
    long cr = fs_open("/proc/self/clear_refs", F_O_WRONLY, 0);
    CHECK(27, cr >= 0);
    CHECK(28, fs_write(cr, "6", 1) == -PF_EINVAL && fs_write(cr, "0", 1) == -PF_EINVAL);
    CHECK(29, fs_write(cr, "5\n", 2) == 2 && fs_write(cr, "1", 1) == 1);
    fs_close(cr);

    /* the memory file reads and writes the process's own memory */
    long mem = fs_open("/proc/self/mem", F_O_RDWR, 0);
    CHECK(30, mem >= 0);
    unsigned long word = 0;
    CHECK(31, pf_pread(mem, &word, 8, (long)&target_word) == 8 && word == 0x1122334455667788UL);
    word = 0x0102030405060708UL;
    CHECK(32, pf_pwrite(mem, &word, 8, (long)&target_word) == 8 && target_word == 0x0102030405060708UL);
    fs_close(mem);

    /* timer slack: set, then 0 brings the default back */
    char slack0[32];
    CHECK(50, fs_slurp("/proc/self/timerslack_ns", slack0, sizeof(slack0)) > 1);
    long ts = fs_open("/proc/self/timerslack_ns", F_O_WRONLY, 0);
    CHECK(51, ts >= 0 && fs_write(ts, "1000", 4) == 4);
    CHECK(52, fs_slurp("/proc/self/timerslack_ns", buf, sizeof(buf)) == 5 && fs_streq(buf, "1000\n"));
    CHECK(53, fs_write(ts, "0", 1) == 1 && fs_slurp("/proc/self/timerslack_ns", buf, sizeof(buf)) > 1 &&
                  fs_streq(buf, slack0));
    fs_close(ts);

    /* security attributes: no module keeps any, so reads and writes get its refusal */
    CHECK(54, fs_lists("/proc/self/attr", "sockcreate") && fs_lists("/proc/self/attr/apparmor", "exec"));
    long at = fs_open("/proc/self/attr/current", F_O_RDWR, 0);
    CHECK(55, at >= 0 && fs_read(at, buf, sizeof(buf)) == -PF_EINVAL && fs_write(at, "x", 1) == -PF_EINVAL);
    fs_close(at);

    /* no chmod below a process directory */
    CHECK(33, usys4(NR_fchmodat, U_AT_FDCWD, "/proc/self/status", 0600, 0) == -PF_EPERM);

    /* a reader without the caller's ids is refused */
    r = fs_mkdir("/procfs_hidden", 0755);
    CHECK(56, r == 0 || r == -17 /* EEXIST */);
    r = usys5(NR_mount, "proc", "/procfs_hidden", "proc", 0, "hidepid=2");
    CHECK(57, r == 0);
    long child = ufork();
    if (child == 0)
        uexit(unprivileged_reader(self));
    int status = -1;
    CHECK(34, uwait(child, &status) == child);
    usys2(NR_umount2, "/procfs_hidden", 0);
    if ((status >> 8) & 0xff)
        return (status >> 8) & 0xff;

    /* an open process directory outlives its process, empty */
    long child2 = ufork();
    if (child2 == 0)
        uexit(0);
    pf_path(path, (unsigned long)child2, "");
    long dirfd = fs_open(path, F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(35, dirfd >= 0);
    CHECK(36, uwait(child2, &status) == child2);
    /* the directory's own permission check finds no task (ESRCH) before
       any lookup could answer ENOENT */
    r = usys4(NR_openat, dirfd, "status", F_O_RDONLY, 0);
    CHECK(37, r == -PF_ENOENT || r == -PF_ESRCH);
    CHECK(38, usys3(NR_getdents64, dirfd, buf, sizeof(buf)) == -PF_ENOENT);
    fs_close(dirfd);
    return 0;
}
