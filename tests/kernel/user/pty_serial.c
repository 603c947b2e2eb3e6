/* Serial port configuration on the console's PL011 line: the serial-info
   record read and written back, what an unprivileged caller may change, the
   transmitter state, and the RS-485 settings with their checks and
   corrections (left switched off again at the end). */
#include "uprog.h"

_Static_assert(sizeof(struct ps_serial) == 72, "serial record");
_Static_assert(sizeof(struct ps_rs485) == 32, "rs485 record");

static int unprivileged(long fd, struct ps_serial *cur)
{
    if (fc_setresuid(1000, 1000, 1000) != 0)
        return 1;
    struct ps_serial s = *cur;
    s.irq = cur->irq + 1;
    if (tt_ioctl(fd, PS_TIOCSSERIAL, &s) != -1)
        return 2;
    s = *cur;
    s.close_delay = (unsigned short)(cur->close_delay + 1);
    if (tt_ioctl(fd, PS_TIOCSSERIAL, &s) != -1)
        return 3;
    /* the same values with FIFO size 0 go through */
    s = *cur;
    s.xmit_fifo_size = 0;
    if (tt_ioctl(fd, PS_TIOCSSERIAL, &s) != 0)
        return 4;
    /* the speed field and the custom divisor are the caller's to change */
    s = *cur;
    s.flags |= 0x30;
    s.custom_divisor = 13;
    if (tt_ioctl(fd, PS_TIOCSSERIAL, &s) != 0)
        return 5;
    struct ps_serial g;
    if (tt_ioctl(fd, PS_TIOCGSERIAL, &g) != 0 || (g.flags & 0x30) != 0x30 || g.custom_divisor != 13)
        return 6;
    if (tt_ioctl(fd, PS_TIOCSSERIAL, cur) != 0)
        return 7;
    if (tt_ioctl(fd, PS_TIOCSERCONFIG, 0) != -1)
        return 8;
    struct ps_rs485 r = {0};
    if (tt_ioctl(fd, PS_TIOCSRS485, &r) != 0) /* not privileged: allowed */
        return 9;
    return 0;
}

int umain(long arg, u64 vdso)
{
    CHECK(1, pt_mknod("/ptys_ama0", PT_S_IFCHR | 0600, (204 << 8) | 64) == 0);
    long fd = tt_open("/ptys_ama0", PT_O_RDWR | PT_O_NOCTTY | PT_O_NONBLOCK);
    CHECK(2, fd >= 0);

    struct ps_serial cur;
    CHECK(3, tt_ioctl(fd, PS_TIOCGSERIAL, &cur) == 0);
    CHECK(4, cur.type == 32 /* AMBA */ && cur.line == 0 && cur.baud_base > 0 && cur.iomem_base != 0);
    CHECK(5, cur.xmit_fifo_size > 0 && (cur.io_type == 2 || cur.io_type == 3) && cur.port == 0);
    struct ps_serial same = cur;
    CHECK(6, tt_ioctl(fd, PS_TIOCSSERIAL, &same) == 0);
    struct ps_serial bad = cur;
    bad.baud_base = 0;
    CHECK(7, tt_ioctl(fd, PS_TIOCSSERIAL, &bad) == -22);
    bad = cur;
    bad.baud_base = 4800;
    CHECK(8, tt_ioctl(fd, PS_TIOCSSERIAL, &bad) == -22);

    unsigned int lsr = 7;
    CHECK(10, tt_ioctl(fd, PS_TIOCSERGETLSR, &lsr) == 0 && lsr <= 1);
    CHECK(11, tt_ioctl(fd, PS_TIOCGISO7816, &cur) == -25); /* no ISO 7816 on this port */

    /* RS-485: checks, then the corrections, then off again */
    struct ps_rs485 r = {0};
    CHECK(20, tt_ioctl(fd, PS_TIOCGRS485, &r) == 0 && !(r.flags & 1));
    r.flags = 1 | (1 << 7); /* a receive address without addressing mode */
    CHECK(21, tt_ioctl(fd, PS_TIOCSRS485, &r) == -22);
    r.flags = 1 | (1 << 9); /* unknown flag */
    CHECK(22, tt_ioctl(fd, PS_TIOCSRS485, &r) == -22);
    struct ps_rs485 on = {0};
    on.flags = 1; /* enabled, neither RTS polarity */
    on.delay_rts_before_send = 500;
    on.padding1[2] = 9;
    CHECK(23, tt_ioctl(fd, PS_TIOCSRS485, &on) == 0);
    CHECK(24, on.flags == (1 | 2) && on.delay_rts_before_send == 100 && on.padding1[2] == 0);
    struct ps_rs485 off = {0};
    off.delay_rts_after_send = 5; /* disabled: the whole record is cleared */
    CHECK(25, tt_ioctl(fd, PS_TIOCSRS485, &off) == 0);
    CHECK(26, off.flags == 0 && off.delay_rts_after_send == 0);
    CHECK(27, tt_ioctl(fd, PS_TIOCGRS485, &r) == 0 && r.flags == 0);

    long child = ufork();
    if (child == 0)
        uexit(unprivileged(fd, &cur));
    int status = -1;
    CHECK(30, child > 0 && uwait(child, &status) == child);
    CHECK(status ? 40 + (status >> 8) : 31, status == 0);
    struct ps_serial after;
    CHECK(32, tt_ioctl(fd, PS_TIOCGSERIAL, &after) == 0 && after.flags == cur.flags &&
                  after.custom_divisor == cur.custom_divisor);
    fs_close(fd);
    fs_unlink("/ptys_ama0", 0);
    return 0;
}
