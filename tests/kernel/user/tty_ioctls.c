/* The terminal ioctls on a line of the test driver: becoming the
   controlling terminal at open, the foreground group and session, the
   settings records, the window size with SIGWINCH, modem lines, /dev/tty,
   and giving the terminal up. */
#include "uprog.h"

#define SA_RESTORER 0x04000000UL
#define SIGHUP 1
#define SIGWINCH 28
#define SIGTTOU 22
#define SIGTTIN 21
#define O_RDWR 2

struct ksigaction {
    u64 handler, flags, restorer, mask;
};

static volatile long winch;

__attribute__((naked)) static void restorer(void)
{
    __asm__ __volatile__("mov x8, #139\n"
                         "svc #0\n");
}

static void on_winch(int sig) { winch++; }

int umain(long arg, u64 vdso)
{
    /* a session of its own, so that the line becomes its terminal */
    CHECK(1, tt_setsid() > 0);
    long fd = tt_open("/ttyktest1", O_RDWR);
    CHECK(2, fd >= 0);
    long me = tt_getpid();

    int pg = 0, sid = 0;
    CHECK(3, tt_ioctl(fd, TT_TIOCGPGRP, &pg) == 0 && pg == me);
    CHECK(4, tt_ioctl(fd, TT_TIOCGSID, &sid) == 0 && sid == me);
    CHECK(5, tt_ioctl(fd, TT_TIOCSCTTY, 0) == 0); /* already ours */

    struct tt_termios t;
    CHECK(6, tt_ioctl(fd, TT_TCGETS, &t) == 0);
    CHECK(7, (t.c_cflag & TT_CSIZE) == TT_CS8 && (t.c_lflag & TT_ICANON) && (t.c_lflag & TT_ECHO));
    t.c_lflag &= ~TT_ECHO;
    CHECK(8, tt_ioctl(fd, TT_TCSETS, &t) == 0);
    struct tt_termios u;
    CHECK(9, tt_ioctl(fd, TT_TCGETS, &u) == 0 && !(u.c_lflag & TT_ECHO));
    u.c_lflag |= TT_ECHO;
    CHECK(10, tt_ioctl(fd, TT_TCSETSW, &u) == 0);
    CHECK(11, tt_ioctl(fd, TT_TCGETS, &t) == 0 && (t.c_lflag & TT_ECHO));
    CHECK(12, tt_ioctl(fd, TT_TCSETS, (void *)8) == -14);

    struct ksigaction act = {(u64)on_winch, SA_RESTORER, (u64)restorer, 0};
    CHECK(13, usys4(NR_rt_sigaction, SIGWINCH, &act, 0, 8) == 0);
    struct tt_winsize ws = {24, 80, 0, 0};
    CHECK(14, tt_ioctl(fd, TT_TIOCSWINSZ, &ws) == 0 && winch == 1);
    CHECK(15, tt_ioctl(fd, TT_TIOCSWINSZ, &ws) == 0 && winch == 1); /* unchanged: no signal */
    struct tt_winsize got = {0, 0, 0, 0};
    CHECK(16, tt_ioctl(fd, TT_TIOCGWINSZ, &got) == 0 && got.ws_row == 24 && got.ws_col == 80);

    int bad = 0x3fffff00;
    CHECK(17, tt_ioctl(fd, TT_TIOCSPGRP, &bad) == -3);
    bad = -1;
    CHECK(18, tt_ioctl(fd, TT_TIOCSPGRP, &bad) == -22);
    CHECK(19, tt_ioctl(fd, TT_TIOCSPGRP, &pg) == 0);

    unsigned int all = 0xffffffffU;
    CHECK(20, tt_ioctl(fd, TT_TIOCMSET, &all) == 0);
    CHECK(21, tt_ioctl(fd, 0x54FF, 0) == -25);

    /* from a background group with SIGTTOU ignored, settings changes and
       taking the foreground go ahead */
    struct ksigaction ign = {1 /* SIG_IGN */, 0, 0, 0};
    CHECK(30, usys4(NR_rt_sigaction, SIGTTOU, &ign, 0, 8) == 0);
    CHECK(34, usys4(NR_rt_sigaction, SIGTTIN, &ign, 0, 8) == 0);
    t.c_lflag |= TT_TOSTOP;
    CHECK(35, tt_ioctl(fd, TT_TCSETS, &t) == 0);
    long child = ufork();
    if (child == 0) {
        if (usys2(154 /* setpgid */, 0, 0) != 0)
            uexit(1);
        if (tt_ioctl(fd, TT_TCSETS, &t) != 0)
            uexit(2);
        /* a background write with TOSTOP and SIGTTOU ignored goes ahead;
           a background read with SIGTTIN ignored fails */
        if (fs_write(fd, "w", 1) != 1)
            uexit(4);
        char c;
        if (fs_read(fd, &c, 1) != -5)
            uexit(5);
        int mine = (int)tt_getpid();
        if (tt_ioctl(fd, TT_TIOCSPGRP, &mine) != 0)
            uexit(3);
        uexit(0);
    }
    int status = -1;
    CHECK(31, child > 0 && uwait(child, &status) == child && status == 0);
    CHECK(32, tt_ioctl(fd, TT_TIOCGPGRP, &pg) == 0 && pg == child);
    int self = (int)me;
    CHECK(33, tt_ioctl(fd, TT_TIOCSPGRP, &self) == 0);

    /* /dev/tty is this terminal */
    long cur = tt_open("/ttyktest_tty", O_RDWR);
    CHECK(22, cur >= 0);
    CHECK(23, fs_write(cur, "z", 1) == 1);
    CHECK(24, fs_close(cur) == 0);

    /* giving it up signals the foreground group with SIGHUP */
    CHECK(25, usys4(NR_rt_sigaction, SIGHUP, &ign, 0, 8) == 0);
    CHECK(26, tt_ioctl(fd, TT_TIOCNOTTY, 0) == 0);
    CHECK(27, tt_ioctl(fd, TT_TIOCGPGRP, &pg) == -25);
    CHECK(28, tt_open("/ttyktest_tty", O_RDWR) == -6);
    CHECK(29, fs_close(fd) == 0);
    return 0;
}
