/* Pseudo-terminal pairs over a devpts instance of our own: the slave lock,
   numbering, canonical lines and echo both ways, packet mode, the signal
   and peer-open requests, index reuse, a full master-to-slave path, and the
   hangup the slave sees when the master goes. */
#include "uprog.h"

static long ioctl_int(long fd, unsigned long cmd, int *v) { return tt_ioctl(fd, cmd, v); }

int umain(long arg, u64 vdso)
{
    CHECK(1, fs_mkdir("/ptyt", 0755) == 0 && fs_mkdir("/ptyt/pts", 0755) == 0);
    CHECK(2, pt_mount("devpts", "/ptyt/pts", "devpts", 0, "newinstance,ptmxmode=666,mode=620") == 0);
    /* the multiplexer beside the mount, as /dev/ptmx sits beside /dev/pts */
    CHECK(3, pt_mknod("/ptyt/ptmx", PT_S_IFCHR | 0666, (5 << 8) | 2) == 0);

    long m = tt_open("/ptyt/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(4, m >= 0);
    int n = -1, v = 0;
    CHECK(5, ioctl_int(m, PT_TIOCGPTN, &n) == 0 && n == 0);
    unsigned int mode = 0;
    unsigned long rdev = 0;
    CHECK(6, pt_stat("/ptyt/pts/0", &mode, &rdev) == 0 && mode == (PT_S_IFCHR | 0620) && rdev == ((136 << 8) | 0));
    CHECK(7, pt_stat("/ptyt/pts/ptmx", &mode, &rdev) == 0 && mode == (PT_S_IFCHR | 0666) && rdev == ((5 << 8) | 2));

    /* locked until the owner unlocks it */
    CHECK(8, ioctl_int(m, PT_TIOCGPTLCK, &v) == 0 && v == 1);
    CHECK(9, tt_open("/ptyt/pts/0", PT_O_RDWR | PT_O_NOCTTY) == -5);
    v = 0;
    CHECK(10, ioctl_int(m, PT_TIOCSPTLCK, &v) == 0);
    CHECK(11, ioctl_int(m, PT_TIOCGPTLCK, &v) == 0 && v == 0);
    long s = tt_open("/ptyt/pts/0", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(12, s >= 0);

    /* a canonical line to the slave, echoed back with output processing */
    char buf[64];
    CHECK(13, fs_write(m, "hello\n", 6) == 6);
    CHECK(14, fs_read(s, buf, sizeof(buf)) == 6 && pt_memeq(buf, "hello\n", 6));
    CHECK(15, pt_read_n(m, buf, 7) == 7 && pt_memeq(buf, "hello\r\n", 7));
    CHECK(16, fs_write(s, "out\n", 4) == 4);
    CHECK(17, pt_read_n(m, buf, 5) == 5 && pt_memeq(buf, "out\r\n", 5));

    /* packet mode: status bytes for flow-control changes and flushes, data
       behind a zero byte */
    v = 1;
    CHECK(20, ioctl_int(m, PT_TIOCPKT, &v) == 0);
    CHECK(21, ioctl_int(m, PT_TIOCGPKT, &v) == 0 && v == 1);
    struct tt_termios t;
    CHECK(22, tt_ioctl(s, TT_TCGETS, &t) == 0 && (t.c_iflag & PT_IXON));
    t.c_iflag &= ~PT_IXON;
    CHECK(23, tt_ioctl(s, TT_TCSETS, &t) == 0);
    CHECK(24, fs_read(m, buf, sizeof(buf)) == 1 && buf[0] == 0x10);
    CHECK(25, fs_write(s, "x", 1) == 1);
    CHECK(26, fs_read(m, buf, sizeof(buf)) == 2 && buf[0] == 0 && buf[1] == 'x');
    CHECK(27, tt_ioctl(s, PT_TCFLSH, (void *)1 /* TCOFLUSH */) == 0);
    CHECK(28, fs_read(m, buf, sizeof(buf)) == 1 && buf[0] == 0x02);
    v = 0;
    CHECK(29, ioctl_int(m, PT_TIOCPKT, &v) == 0);

    /* only the three job-control signals may be sent */
    CHECK(30, tt_ioctl(m, PT_TIOCSIG, (void *)9) == -22);
    CHECK(31, tt_ioctl(s, PT_TIOCGPTN, &n) == -25); /* a master request on the slave */

    /* the slave opened straight from the master */
    long p = tt_ioctl(m, PT_TIOCGPTPEER, (void *)(PT_O_RDWR | PT_O_NOCTTY));
    CHECK(32, p >= 0);
    CHECK(33, fs_write(p, "peer\n", 5) == 5 && pt_read_n(m, buf, 6) == 6 && pt_memeq(buf, "peer\r\n", 6));
    CHECK(34, tt_ioctl(s, PT_TIOCGPTPEER, (void *)PT_O_RDWR) == -5);
    fs_close(p);

    /* numbering: a second pair gets 1; a freed index is handed out again */
    long m2 = tt_open("/ptyt/pts/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(40, m2 >= 0 && ioctl_int(m2, PT_TIOCGPTN, &n) == 0 && n == 1);
    long m3 = tt_open("/ptyt/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(41, m3 >= 0 && ioctl_int(m3, PT_TIOCGPTN, &n) == 0 && n == 2);
    fs_close(m2);
    CHECK(42, pt_stat("/ptyt/pts/1", &mode, &rdev) == -2);
    m2 = tt_open("/ptyt/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(43, m2 >= 0 && ioctl_int(m2, PT_TIOCGPTN, &n) == 0 && n == 1);

    /* a slave that never reads: the master's writes stop at the limit */
    v = 0;
    CHECK(44, ioctl_int(m3, PT_TIOCSPTLCK, &v) == 0);
    long s3 = tt_open("/ptyt/pts/2", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(45, s3 >= 0);
    long mn = tt_ioctl(m3, PT_TIOCGPTPEER, (void *)(PT_O_RDWR | PT_O_NOCTTY));
    CHECK(46, mn >= 0);
    fs_close(mn);
    CHECK(47, usys3(25 /* fcntl */, m3, 4 /* F_SETFL */, PT_O_NONBLOCK) == 0);
    static char big[1000];
    for (int i = 0; i < 1000; i++)
        big[i] = 'a';
    long total = 0, r = 0;
    for (int i = 0; i < 100; i++) {
        r = fs_write(m3, big, sizeof(big));
        if (r < 0)
            break;
        total += r;
    }
    CHECK(48, r == -11 && total >= 8192 && total < 40000);

    /* the master goes: the slave is hung up and its node removed */
    fs_close(m);
    CHECK(50, fs_read(s, buf, sizeof(buf)) == 0);
    CHECK(51, fs_write(s, "z", 1) == -5);
    CHECK(52, pt_stat("/ptyt/pts/0", &mode, &rdev) == -2);
    fs_close(s);
    fs_close(m2);
    fs_close(m3);
    fs_close(s3);
    return 0;
}
