/* A root process drops its privilege with setresuid(1000, 1000, 1000) and
   then finds the privileged calls refused: setuid(0), setgroups, raising a
   hard limit; capget shows empty sets. Also the identity readers, the
   capability version probe, groups and limits on the way. */
#include "uprog.h"

#define NR_capget 90
#define NR_capset 91
#define NR_setuid 146
#define NR_setreuid 145
#define NR_setresuid 147
#define NR_getresuid 148
#define NR_setfsuid 151
#define NR_times 153
#define NR_getgroups 158
#define NR_setgroups 159
#define NR_getrlimit 163
#define NR_setrlimit 164
#define NR_getrusage 165
#define NR_geteuid 175
#define NR_getgid 176
#define NR_prlimit64 261

#define EPERM 1
#define CAP_V3 0x20080522
#define RLIMIT_CORE 4

struct cap_header {
    unsigned int version;
    int pid;
};
struct cap_data {
    unsigned int effective, permitted, inheritable;
};
struct limit {
    unsigned long cur, max;
};

int umain(long arg, u64 vdso)
{
    /* the first process's identity */
    CHECK(1, usys0(NR_getuid) == 0 && usys0(NR_geteuid) == 0 && usys0(NR_getgid) == 0);

    /* an unknown version without data probes the preferred one */
    struct cap_header h = {0, 0};
    CHECK(2, usys2(NR_capget, &h, 0) == 0);
    CHECK(3, h.version == CAP_V3);
    struct cap_data d[2];
    h.version = 0;
    CHECK(4, usys2(NR_capget, &h, d) == -EINVAL && h.version == CAP_V3);
    CHECK(5, usys2(NR_capget, &h, d) == 0);
    CHECK(6, d[0].effective == 0xffffffffU && d[1].effective == 0x1ff && d[1].permitted == 0x1ff);
    CHECK(7, d[0].inheritable == 0 && d[1].inheritable == 0);

    /* groups: sorted, counted, too small a buffer refused */
    unsigned int groups[3] = {7, 5, 7};
    CHECK(10, usys2(NR_setgroups, 3, groups) == 0);
    CHECK(11, usys2(NR_getgroups, 0, 0) == 3);
    CHECK(12, usys2(NR_getgroups, 2, groups) == -EINVAL);
    CHECK(13, usys2(NR_getgroups, 3, groups) == 3 && groups[0] == 5 && groups[1] == 7 && groups[2] == 7);
    CHECK(14, usys2(NR_getgroups, -1, groups) == -EINVAL);

    /* limits: soft above hard, an unknown resource, bad usage selector */
    struct limit l = {10, 5};
    CHECK(20, usys2(NR_setrlimit, RLIMIT_CORE, &l) == -EINVAL);
    CHECK(21, usys2(NR_getrlimit, 16, &l) == -EINVAL);
    l.cur = 0;
    l.max = 1 << 20;
    CHECK(22, usys2(NR_setrlimit, RLIMIT_CORE, &l) == 0);
    CHECK(23, usys2(NR_getrusage, 2, d) == -EINVAL);
    CHECK(24, usys1(NR_times, 0) > 0);

    /* drop privilege for good */
    CHECK(30, usys3(NR_setresuid, 1000, 1000, 1000) == 0);
    unsigned int r = 1, e = 1, s = 1;
    CHECK(31, usys3(NR_getresuid, &r, &e, &s) == 0 && r == 1000 && e == 1000 && s == 1000);
    CHECK(32, usys0(NR_getuid) == 1000 && usys0(NR_geteuid) == 1000);
    CHECK(33, usys1(NR_setfsuid, -1) == 1000);
    CHECK(34, usys2(NR_setreuid, -1, -1) == 0);

    /* what an unprivileged process is refused */
    CHECK(40, usys1(NR_setuid, 0) == -EPERM);
    CHECK(41, usys3(NR_setresuid, -1, 0, -1) == -EPERM);
    CHECK(42, usys2(NR_setgroups, 1, groups) == -EPERM);
    h.version = CAP_V3;
    h.pid = 0;
    CHECK(43, usys2(NR_capget, &h, d) == 0);
    CHECK(44, d[0].effective == 0 && d[0].permitted == 0 && d[0].inheritable == 0);
    CHECK(45, d[1].effective == 0 && d[1].permitted == 0 && d[1].inheritable == 0);
    /* capset cannot bring them back */
    d[0].permitted = d[0].effective = 1;
    CHECK(46, usys2(NR_capset, &h, d) == -EPERM);
    /* the hard limit only goes down now */
    l.max = 2 << 20;
    CHECK(47, usys2(NR_setrlimit, RLIMIT_CORE, &l) == -EPERM);
    l.max = 1 << 19;
    CHECK(48, usys2(NR_setrlimit, RLIMIT_CORE, &l) == 0);
    struct limit old;
    CHECK(49, usys4(NR_prlimit64, 0, RLIMIT_CORE, 0, &old) == 0 && old.max == 1 << 19);
    /* the id is still ours to switch between */
    CHECK(50, usys1(NR_setuid, 1000) == 0);
    return 0;
}
