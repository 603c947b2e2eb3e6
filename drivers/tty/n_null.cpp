// The null line discipline: takes input and throws it away, refuses reads
// and writes. The discipline layer falls back to it when nothing else opens.
#include <ovrel/tty_ldisc.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <uapi/ovrel/termios.h>

static int n_null_open(tty_struct *tty) { return 0; }

static void n_null_close(tty_struct *tty) {}

static ssize_t n_null_read(tty_struct *tty, file *file, u8 *buf, size_t nr, void **cookie,
                           unsigned long offset)
{
    return -EOPNOTSUPP;
}

static ssize_t n_null_write(tty_struct *tty, file *file, const u8 *buf, size_t nr)
{
    return -EOPNOTSUPP;
}

static void n_null_receivebuf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t cnt) {}

static tty_ldisc_ops null_ldisc = {
    .name = "n_null",
    .line_count = N_NULL,
    .open = n_null_open,
    .close = n_null_close,
    .read = n_null_read,
    .write = n_null_write,
    .receive_buf = n_null_receivebuf,
};

static int __init n_null_init(void)
{
    return tty_register_ldisc(&null_ldisc);
}
device_initcall(n_null_init);
