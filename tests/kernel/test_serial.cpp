// The PL011 of the machine as a terminal: its line is registered with the
// console, text written through the terminal reaches the UART, and a line
// typed on the serial input is read through N_TTY in canonical mode.
#include <ovrel/ktest.h>
#include <ovrel/tty.h>
#include <ovrel/console.h>
#include <ovrel/file.h>
#include <ovrel/fcntl.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/stat.h>
#include <ovrel/delay.h>
#include <ovrel/string.h>
#include <ovrel/err.h>

#define SERIAL_KTEST_NODE "/ktest-ttyAMA0"

// The first PL011 line, through /dev when the device file system made its
// node, else through a node of our own.
static file *serial_open_line(int flags)
{
    file *f = filp_open("/dev/ttyAMA0", flags | O_NOCTTY, 0);
    if (!IS_ERR(f))
        return f;
    (void)init_mknod(SERIAL_KTEST_NODE, S_IFCHR | 0600, new_encode_dev(MKDEV(204, 64))); // may exist
    return filp_open(SERIAL_KTEST_NODE, flags | O_NOCTTY, 0);
}

KTEST(serial_pl011_line_and_console)
{
    dev_t devt;
    KASSERT(tty_dev_name_to_number("ttyAMA0", &devt) == 0);
    KEXPECT(MAJOR(devt) == 204 && MINOR(devt) == 64);

    bool enabled = false;
    console *con;
    console_lock();
    for_each_console(con) {
        if (!strcmp(con->name, "ttyAMA") && con->index == 0 && (con->flags & CON_ENABLED))
            enabled = true;
    }
    console_unlock();
    KEXPECT(enabled);

    // the console's terminal is the PL011 line
    int index = -1;
    tty_driver *drv = console_device(&index);
    KEXPECT(drv && !strcmp(drv->name, "ttyAMA") && index == 0);
}

KTEST(serial_write_reaches_the_uart)
{
    file *f = serial_open_line(O_RDWR);
    KASSERT(!IS_ERR(f));
    // the boot scenario looks for this line in QEMU's serial output; ONLCR
    // turns the line end into CR LF
    static const char text[] = "serial: written through the terminal\n";
    loff_t pos = 0;
    KEXPECT(kernel_write(f, text, sizeof(text) - 1, &pos) == (ssize_t)(sizeof(text) - 1));
    filp_close(f, nullptr);
}

KTEST(serial_input_canonical_line)
{
    // the line comes from outside: only the scenario that types it runs this
    if (strncmp(ktest_filter(), "serial_input", 12) != 0)
        KSKIP("needs a line typed on the serial input");
    file *f = serial_open_line(O_RDWR | O_NONBLOCK);
    KASSERT(!IS_ERR(f));
    pr_info("serial: type a line\n");

    char buf[64] = {};
    ssize_t n = -EAGAIN;
    for (int tries = 0; tries < 1000 && n == -EAGAIN; tries++) {
        loff_t pos = 0;
        n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
        if (n == -EAGAIN)
            msleep(20);
    }
    // typed as "hello serial" and a carriage return: ICRNL makes it a newline,
    // and canonical mode hands over exactly that one line
    KEXPECT(n == 13);
    KEXPECT(n > 0 && !memcmp(buf, "hello serial\n", 13));
    if (n > 0)
        pr_info("serial: read %zd bytes: %.*s\n", n, (int)(n - 1), buf);
    filp_close(f, nullptr);
}
