/* The small process calls: ids, process groups and sessions, nice values,
   uname and host names, sysinfo and getcpu. Runs as root; the checks that
   need an unprivileged caller run in a child that drops its ids. */
#include "uprog.h"

#define NR_setpriority 140
#define NR_getpriority 141
#define NR_setresuid 147
#define NR_setpgid 154
#define NR_getpgid 155
#define NR_getsid 156
#define NR_setsid 157
#define NR_uname 160
#define NR_sethostname 161
#define NR_setdomainname 162
#define NR_getcpu 168
#define NR_sysinfo 179
#define NR_personality 92

#define EPERM 1
#define ESRCH 3
#define EACCES 13
#define EFAULT 14

struct utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char _f[4];
};

static int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

/* In a child: drop to uid 1000, then lowering the nice value is refused
   and raising it works. Exit code = failing check. */
static int unprivileged_nice(void)
{
    if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    if (usys3(NR_setpriority, 0, 0, 5) != 0)
        return 2;
    if (usys3(NR_setpriority, 0, 0, 0) != -EACCES)
        return 3;
    if (usys2(NR_sethostname, "x", 1) != -EPERM)
        return 4;
    return 0;
}

int umain(long arg, u64 vdso)
{
    long pid = usys0(NR_getpid), ppid = usys0(NR_getppid);
    CHECK(1, pid > 1 && usys0(NR_gettid) == pid && ppid >= 1 && ppid != pid);

    /* sessions: a new process is not a session leader; setsid makes it one */
    CHECK(2, usys1(NR_getsid, 0) != pid);
    CHECK(3, usys0(NR_setsid) == pid);
    CHECK(4, usys1(NR_getsid, 0) == pid && usys1(NR_getpgid, 0) == pid);
    CHECK(5, usys0(NR_setsid) == -EPERM);            /* already leads one */
    CHECK(6, usys2(NR_setpgid, 0, 0) == -EPERM);     /* a session leader keeps its group */
    CHECK(7, usys1(NR_getpgid, 0x7ffffff0) == -ESRCH);
    CHECK(8, usys2(NR_setpgid, 0, -1) == -EINVAL);

    /* a child moves into its own group, and back into ours */
    long child = ufork();
    if (child == 0) {
        for (volatile long i = 0; i < 20000000; i++)
            ;
        uexit(0);
    }
    CHECK(9, child > 0);
    CHECK(10, usys2(NR_setpgid, child, child) == 0);
    CHECK(11, usys1(NR_getpgid, child) == child);
    CHECK(12, usys2(NR_setpgid, child, pid) == 0 && usys1(NR_getpgid, child) == pid);
    CHECK(13, usys2(NR_setpgid, child, 0x7ffffff0) == -EPERM); /* no such group */
    CHECK(14, usys1(NR_getsid, child) == pid);
    int status = -1;
    CHECK(15, uwait(child, &status) == child && status == 0);

    /* nice values: clamped to 19, reported as 20 - nice */
    CHECK(20, usys3(NR_setpriority, 0, 0, 100) == 0);
    CHECK(21, usys2(NR_getpriority, 0, 0) == 1);
    CHECK(22, usys3(NR_setpriority, 0, 0, -100) == 0); /* root may lower it */
    CHECK(23, usys2(NR_getpriority, 0, 0) == 40);
    CHECK(24, usys3(NR_setpriority, 0, 0, 0) == 0);
    CHECK(25, usys2(NR_getpriority, 3, 0) == -EINVAL);
    CHECK(26, usys2(NR_getpriority, 0, 0x7ffffff0) == -ESRCH);
    CHECK(27, usys2(NR_getpriority, 1, 0) == 20); /* our process group */

    /* identification */
    struct utsname u;
    CHECK(30, usys1(NR_uname, &u) == 0);
    CHECK(31, streq(u.sysname, "Ovrel") && streq(u.machine, "aarch64"));
    CHECK(32, usys1(NR_uname, 16) == -EFAULT);
    static const char name64[] = "0123456789012345678901234567890123456789012345678901234567890123";
    CHECK(33, usys2(NR_sethostname, name64, 65) == -EINVAL);
    CHECK(34, usys2(NR_sethostname, name64, 64) == 0);
    CHECK(35, usys1(NR_uname, &u) == 0 && streq(u.nodename, name64));
    CHECK(36, usys2(NR_setdomainname, "example", 7) == 0);
    CHECK(37, usys1(NR_uname, &u) == 0 && streq(u.domainname, "example"));
    /* a 2.6-style release for programs that ask for it */
    long old = usys1(NR_personality, 0xffffffff);
    CHECK(38, usys1(NR_personality, old | 0x20000) == old);
    CHECK(39, usys1(NR_uname, &u) == 0 && u.release[0] == '2' && u.release[1] == '.' &&
                  u.release[2] == '6' && u.release[3] == '.');
    usys1(NR_personality, old);

    /* statistics and the current CPU */
    struct sysinfo si;
    CHECK(40, usys1(NR_sysinfo, &si) == 0);
    CHECK(41, si.uptime >= 0 && si.totalram > si.freeram && si.freeram > 0 && si.procs >= 2 &&
                  si.mem_unit == 1);
    CHECK(42, usys1(NR_sysinfo, 8) == -EFAULT);
    unsigned int cpu = ~0U, node = ~0U;
    CHECK(43, usys3(NR_getcpu, &cpu, &node, 0) == 0 && cpu < 64 && node == 0);
    CHECK(44, usys3(NR_getcpu, 0, 0, 0) == 0);
    CHECK(45, usys3(NR_getcpu, 8, 0, 0) == -EFAULT);

    child = ufork();
    if (child == 0)
        uexit(unprivileged_nice());
    CHECK(50, child > 0 && uwait(child, &status) == child);
    /* the child's failing check as 51.. */
    if (status != 0)
        return 50 + ((status >> 8) & 0xff);
    return 0;
}
