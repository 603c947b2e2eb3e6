/* prctl from a user program: the thread name (also in /proc/self/comm), the
   parent-death signal delivered when the parent dies (the caller being the
   sub-reaper that then collects the orphan), no-new-privileges staying
   set, the keep-capabilities flag, dumpable, timer slack, the
   address-space record size, and the argument checks. */
#include "uprog.h"

static long prctl5(long opt, long a2, long a3, long a4, long a5)
{
    return usys6(PC_NR_prctl, opt, a2, a3, a4, a5, 0);
}
#define prctl2(opt, a2) prctl5(opt, a2, 0, 0, 0)

int umain(long arg, u64 vdso)
{
    char name[16];
    /* a 20-byte name keeps its first 15 bytes */
    CHECK(1, prctl2(15, (long)"pcalls-namelong-xyz") == 0);
    CHECK(2, prctl2(16, (long)name) == 0 && pc_streq(name, "pcalls-namelong"));
    static char buf[256];
    usys3(NR_mkdirat, AT_FDCWD, "/proc", 0555);
    CHECK(36, usys5(NR_mount, "proc", "/proc", "proc", 0, 0) == 0);
    CHECK(3, fs_slurp("/proc/self/comm", buf, sizeof(buf)) == 16 && buf[15] == '\n');
    buf[15] = 0;
    CHECK(4, pc_streq(buf, "pcalls-namelong"));
    CHECK(5, prctl2(15, 8) == -PC_EFAULT && prctl2(16, 8) == -PC_EFAULT);

    /* parent-death signal: number range and read-back */
    CHECK(6, prctl2(1, 65) == -EINVAL);
    int sig = -1;
    CHECK(7, prctl2(1, PC_SIGUSR1) == 0 && prctl2(2, (long)&sig) == 0 && sig == PC_SIGUSR1);
    CHECK(8, prctl2(1, 0) == 0 && prctl2(2, (long)&sig) == 0 && sig == 0);

    /* no-new-privileges: only 1 sets it, it cannot be cleared, and it is
       inherited */
    CHECK(9, prctl5(39, 0, 0, 0, 0) == 0);
    CHECK(10, prctl5(38, 0, 0, 0, 0) == -EINVAL && prctl5(38, 1, 1, 0, 0) == -EINVAL);
    CHECK(11, prctl5(38, 1, 0, 0, 0) == 0 && prctl5(39, 0, 0, 0, 0) == 1);
    CHECK(12, prctl5(39, 1, 0, 0, 0) == -EINVAL);
    long c = ufork();
    if (c == 0)
        uexit(prctl5(39, 0, 0, 0, 0) == 1 ? 0 : 1);
    int st = -1;
    CHECK(13, c > 0 && uwait(c, &st) == c && st == 0);

    /* keep-capabilities flag: 0 or 1 */
    CHECK(14, prctl2(8, 2) == -EINVAL);
    CHECK(15, prctl2(8, 1) == 0 && prctl2(7, 0) == 1 && prctl2(8, 0) == 0 && prctl2(7, 0) == 0);
    /* the bounding set: a capability up to 40 */
    CHECK(16, prctl2(23, 41) == -EINVAL && prctl2(23, 0) >= 0);

    /* dumpable: 0 or 1 only */
    CHECK(17, prctl2(3, 0) >= 0);
    CHECK(18, prctl2(4, 2) == -EINVAL);
    CHECK(19, prctl2(4, 0) == 0 && prctl2(3, 0) == 0 && prctl2(4, 1) == 0);

    /* timer slack: set, read, 0 restores the default */
    long def = prctl2(30, 0);
    CHECK(20, def > 0);
    CHECK(21, prctl2(29, 12345) == 0 && prctl2(30, 0) == 12345 && prctl2(29, 0) == 0 && prctl2(30, 0) == def);

    /* memory-failure policy: a bad mode leaves the own-policy mark set */
    CHECK(22, prctl5(34, 0, 0, 0, 0) == 2);
    CHECK(23, prctl5(33, 1, 7, 0, 0) == -EINVAL && prctl5(34, 0, 0, 0, 0) == 0);
    CHECK(24, prctl5(33, 1, 2, 0, 0) == 0 && prctl5(34, 0, 0, 0, 0) == 2);

    /* the address-space record: size 104; a wrong size is refused */
    unsigned int sz = 0;
    CHECK(25, prctl5(35, 15, (long)&sz, 0, 0) == 0 && sz == 104);
    static char rec[104];
    CHECK(26, prctl5(35, 14, (long)rec, 100, 0) == -EINVAL);
    CHECK(27, prctl5(35, 1, 0x400000, 0, 1) == -EINVAL);

    /* unknown options and the timing mode */
    CHECK(28, prctl2(5, 0) == -EINVAL && prctl2(9999, 0) == -EINVAL);
    CHECK(29, prctl2(13, 0) == 0 && prctl2(14, 1) == -EINVAL);
    /* the clear-child-tid address of a program that set none */
    u64 tid_addr = 1;
    CHECK(30, prctl2(40, (long)&tid_addr) == 0 && tid_addr == 0);

    /* sub-reaper and the parent-death signal: a grandchild asks for SIGTERM
       when its parent dies, is orphaned, and comes to this process */
    int flag = -1;
    CHECK(31, prctl2(36, 1) == 0 && prctl2(37, (long)&flag) == 0 && flag == 1);
    int pfd[2];
    CHECK(32, usys2(PC_NR_pipe2, pfd, 0) == 0);
    long a = ufork();
    if (a == 0) {
        long b = ufork();
        if (b == 0) {
            prctl2(1, PC_SIGTERM);
            char x = 'r';
            usys3(PC_NR_write, pfd[1], &x, 1);
            for (;;)
                pc_pause();
        }
        char x;
        usys3(PC_NR_read, pfd[0], &x, 1); /* the grandchild is ready */
        uexit(b > 0 ? 0 : 1);
    }
    CHECK(33, a > 0 && uwait(a, &st) == a && st == 0);
    /* the orphan is ours now: its end is the parent-death signal */
    long got = uwait(-1, &st);
    CHECK(34, got > 0 && (st & 0x7f) == PC_SIGTERM);
    usys1(PC_NR_close, pfd[0]);
    usys1(PC_NR_close, pfd[1]);
    CHECK(35, prctl2(36, 0) == 0);
    usys2(NR_umount2, "/proc", 0);
    return 0;
}
