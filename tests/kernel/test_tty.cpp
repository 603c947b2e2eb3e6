// The terminal core against a fake two-line driver: registration and names,
// open and close counting, writes reaching the driver, flip-buffer input
// reaching a test line discipline, discipline switching, hangup, settings
// with locked bits, and the terminal ioctls from a user program.
#include <ovrel/ktest.h>
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>
#include <ovrel/console.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/stat.h>
#include <ovrel/poll.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/workqueue.h>
#include <ovrel/task_work.h>
#include <uapi/ovrel/fcntl.h>
#include "ktest_user.h"
#include "../../drivers/tty/tty_internal.h"

namespace {

// Most cases follow one path: kt_setup registers the fake driver and disciplines, the case opens
// lines as files, and kt_teardown undoes it all. Output goes from kernel_write through the line's
// discipline to kt_write, which stores it in kt_log; input goes from the port's flip buffer
// through ktld_receive_buf2 into kt_ld, where ktld_read finds it. The cases compare these two logs
// with what the terminal core reports. Logs, ports and driver pointer are shared by the whole
// file, so two cases cannot overlap. Files have to be closed with kt_fclose before counts are
// checked or the driver is torn down.
constexpr int KT_LINES = 2;
// Must be a number the core accepts and must not be 28, which tty_flip_input_reaches_ldisc expects
// to find unregistered.
constexpr int KT_LDISC = 29; // the test discipline's number

// What the fake driver saw.
struct kt_driver_log {
    u8 written[8192];
    size_t written_len;
    int opens, closes, hangups, set_termios_calls;
    unsigned int tiocm_set, tiocm_clear;
};
kt_driver_log kt_log;
tty_port kt_ports[KT_LINES];
tty_driver *kt_driver;

// Counts the call before the port does its own work, so kt_log.opens includes opens that fail in
// tty_port_open, while the port's open_count is kept separately.
int kt_open(tty_struct *tty, file *filp)
{
    kt_log.opens++;
    return tty_port_open(tty->port, tty, filp);
}
void kt_close(tty_struct *tty, file *filp)
{
    kt_log.closes++;
    tty_port_close(tty->port, tty, filp);
}
// Appends to the log and takes only what still fits. With 8000 bytes logged, a write of 500 is cut
// to 192; a full log answers 0. written_len therefore never exceeds the array and the subtraction
// cannot wrap.
ssize_t kt_write(tty_struct *tty, const u8 *buf, size_t count)
{
    size_t room = sizeof(kt_log.written) - kt_log.written_len;
    if (count > room)
        count = room;
    memcpy(kt_log.written + kt_log.written_len, buf, count);
    kt_log.written_len += count;
    return (ssize_t)count;
}
// A fixed figure that does not follow the space left in the log; kt_write does the clipping
// itself.
unsigned int kt_write_room(tty_struct *tty) { return 4096; }
void kt_hangup(tty_struct *tty)
{
    kt_log.hangups++;
    tty_port_hangup(tty->port);
}
// Counts calls only. Cases should compare the count before and after a change, as opening a line
// may add calls of its own.
void kt_set_termios(tty_struct *tty, const ktermios *old) { kt_log.set_termios_calls++; }
// Each call overwrites the record, so a case sees only the last request made.
int kt_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
    kt_log.tiocm_set = set;
    kt_log.tiocm_clear = clear;
    return 0;
}

const tty_operations kt_ops = {
    .open = kt_open,
    .close = kt_close,
    .write = kt_write,
    .write_room = kt_write_room,
    .set_termios = kt_set_termios,
    .hangup = kt_hangup,
    .tiocmset = kt_tiocmset,
};

// The test discipline: records what it receives and the sizes of writes,
// and gives received bytes back to readers.
struct kt_ldisc_log {
    int opens, closes;
    u8 received[8192];
    // Unread input lies between read_pos and received_len. Neither index wraps, so the total input
    // between two clearings is limited to the 8192 bytes of the array.
    size_t received_len, read_pos;
    // Sizes of the first eight writes only; the counter below goes on counting past them.
    size_t write_sizes[8];
    int writes;
};
kt_ldisc_log kt_ld;

int ktld_open(tty_struct *tty)
{
    kt_ld.opens++;
    // Far more than received can hold; the real limit is applied in ktld_receive_buf2.
    tty->input_room = 65536;
    return 0;
}
void ktld_close(tty_struct *tty) { kt_ld.closes++; }
// Hands out the oldest unread bytes and moves read_pos on. With nothing unread it returns 0 at
// once instead of waiting, so a case must have its input delivered before it reads.
ssize_t ktld_read(tty_struct *tty, file *file, u8 *buf, size_t nr, void **cookie, unsigned long offset)
{
    size_t n = kt_ld.received_len - kt_ld.read_pos;
    if (n > nr)
        n = nr;
    memcpy(buf, kt_ld.received + kt_ld.read_pos, n);
    kt_ld.read_pos += n;
    return (ssize_t)n;
}
// Called once for each chunk the core makes of a write, so the recorded sizes show how the core
// split it. The driver's answer is passed back unchanged.
ssize_t ktld_write(tty_struct *tty, file *file, const u8 *buf, size_t nr)
{
    if (kt_ld.writes < 8)
        kt_ld.write_sizes[kt_ld.writes] = nr;
    kt_ld.writes++;
    return tty->ops->write(tty, buf, nr);
}
// The flags in fp are ignored: a character marked with a parity error is stored like any other.
// Returns the number of bytes taken, which is less than count once the array is full.
size_t ktld_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    size_t room = sizeof(kt_ld.received) - kt_ld.received_len;
    if (count > room)
        count = room;
    memcpy(kt_ld.received + kt_ld.received_len, cp, count);
    kt_ld.received_len += count;
    return count;
}
// Says writable at all times and never readable, even with unread input, and leaves wait alone.
__poll_t ktld_poll(tty_struct *tty, file *file, poll_table *wait) { return EPOLLOUT | EPOLLWRNORM; }

tty_ldisc_ops kt_ldisc_ops = {
    .name = "ktest_ld",
    .line_count = KT_LDISC,
    .open = ktld_open,
    .close = ktld_close,
    .read = ktld_read,
    .write = ktld_write,
    .ioctl = n_tty_ioctl_helper,
    .poll = ktld_poll,
    .receive_buf2 = ktld_receive_buf2,
};

// Where the default discipline is not built in, a pass-through stands in
// for it while the cases run.
tty_ldisc_ops kt_default_ops = {
    .name = "ktest_default",
    .line_count = N_TTY,
    .read = ktld_read,
    .write = ktld_write,
    .ioctl = n_tty_ioctl_helper,
    .poll = ktld_poll,
    .receive_buf2 = ktld_receive_buf2,
};
bool kt_own_default;

// The index is both the line number and the minor number that kt_setup gives the node.
const char *const kt_nodes[KT_LINES] = {"/ttyktest0", "/ttyktest1"};

// Registers the driver, its ports and nodes; false when that failed.
bool kt_setup(ktest_state *__kt)
{
    memset(&kt_log, 0, sizeof(kt_log));
    memset(&kt_ld, 0, sizeof(kt_ld));
    kt_own_default = !tty_ldisc_registered(N_TTY);
    if (kt_own_default)
        KEXPECT(tty_register_ldisc(&kt_default_ops) == 0);
    KEXPECT(tty_register_ldisc(&kt_ldisc_ops) == 0);

    kt_driver = tty_alloc_driver(KT_LINES, 0);
    if (IS_ERR(kt_driver))
        return false;
    kt_driver->driver_name = "ktest";
    kt_driver->name = "ttyktest";
    kt_driver->type = TTY_DRIVER_TYPE_SERIAL;
    kt_driver->subtype = SERIAL_TYPE_NORMAL;
    // tty_termios_locked_and_modem_bits checks a fresh line against these settings, including the
    // speed of 38400.
    kt_driver->initial_termios = tty_std_termios;
    tty_set_operations(kt_driver, &kt_ops);
    for (int i = 0; i < KT_LINES; i++) {
        tty_port_init(&kt_ports[i]);
        // kt_open, kt_close and kt_hangup use tty->port without a check, so each line needs its
        // port before registration makes it possible to open.
        tty_port_link_device(&kt_ports[i], kt_driver, i);
    }
    if (tty_register_driver(kt_driver)) {
        // Gives back the reference from tty_alloc_driver, since kt_teardown is not run after a
        // failed set-up.
        tty_driver_kref_put(kt_driver);
        return false;
    }
    for (int i = 0; i < KT_LINES; i++) {
        (void)init_unlink(kt_nodes[i]); // left over from an earlier case or not
        // The major number is not set above but read back from the registered driver, so the nodes
        // can only be made at this point.
        KEXPECT(init_mknod(kt_nodes[i], S_IFCHR | 0666,
                           new_encode_dev(MKDEV((dev_t)kt_driver->major, (dev_t)i))) == 0);
    }
    return true;
}

// The order matters: the driver goes first so that no new open can reach a port, then the ports,
// then the disciplines that ttys on those ports used.
void kt_teardown(void)
{
    for (int i = 0; i < KT_LINES; i++)
        (void)init_unlink(kt_nodes[i]); // the node goes with the driver
    tty_unregister_driver(kt_driver);
    tty_driver_kref_put(kt_driver);
    for (int i = 0; i < KT_LINES; i++)
        tty_port_destroy(&kt_ports[i]);
    tty_unregister_ldisc(&kt_ldisc_ops);
    if (kt_own_default)
        tty_unregister_ldisc(&kt_default_ops);
    // The final free of ttys runs from the system workqueue.
    flush_scheduled_work();
}

// O_NOCTTY keeps the line from becoming the controlling terminal of the task running the tests.
// Failure comes back as an error pointer, not as null.
file *kt_open_line(int line, int flags = O_RDWR | O_NOCTTY)
{
    return filp_open(kt_nodes[line], flags, 0);
}

// The last fput is deferred (task work, or a kernel thread's delayed
// list): run the release now.
int kt_fclose(file *f)
{
    int ret = filp_close(f, nullptr);
    // Both places are drained because the release may wait in either, depending on the kind of
    // task that runs the case. Without this, checks of close counts and tty_table straight after a
    // close could see the old state.
    task_work_run();
    flush_delayed_fput();
    return ret;
}

} // namespace

KTEST(tty_driver_alloc_and_names)
{
    // A driver without lines is refused.
    tty_driver *d = tty_alloc_driver(0, 0);
    KEXPECT(PTR_ERR(d) == -EINVAL);
    // A bare name carries no line number, so it cannot serve two lines.
    d = tty_alloc_driver(2, TTY_DRIVER_BARE_NAME);
    KEXPECT(PTR_ERR(d) == -EINVAL);

    KASSERT(kt_setup(__kt));
    dev_t dev = 0;
    // The digits at the end are split off as the line: "ttyktest1" is name "ttyktest" and index 1.
    KEXPECT(tty_dev_name_to_number("ttyktest1", &dev) == 0);
    KEXPECT(dev == MKDEV((dev_t)kt_driver->major, 1));
    KEXPECT(tty_dev_name_to_number("ttyktest", &dev) == -EINVAL); // no index
    KEXPECT(tty_dev_name_to_number("ttyktes1", &dev) == -ENODEV); // a prefix of the name
    KEXPECT(tty_dev_name_to_number("ttyktest2", &dev) == -ENODEV); // past the lines
    // one past the last line
    KEXPECT(PTR_ERR(tty_register_device(kt_driver, KT_LINES, nullptr)) == -EINVAL);
    kt_teardown();
}

KTEST(tty_open_close_counts)
{
    KASSERT(kt_setup(__kt));
    file *a = kt_open_line(0);
    KASSERT(!IS_ERR(a));
    file *b = kt_open_line(0);
    KASSERT(!IS_ERR(b));
    tty_struct *tty = file_tty(a);
    // Two files on one line share a single tty, yet the driver's open is called for each of them.
    KEXPECT(tty == file_tty(b));
    KEXPECT(tty->count == 2);
    KEXPECT(kt_log.opens == 2);
    KEXPECT(kt_ports[0].open_count == 2);
    KEXPECT(kt_driver->tty_table[0] == tty);
    KEXPECT(strcmp(tty_name(tty), "ttyktest0") == 0);

    // Settings survive between opens of the line.
    ktermios t = tty->termios;
    // ECHO is on in the initial settings, so finding it off after the reopen shows that the saved
    // settings were used and not the initial ones.
    t.c_lflag &= ~ECHO;
    KEXPECT(tty_set_termios(tty, &t) == 0);

    KEXPECT(kt_fclose(a) == 0);
    KEXPECT(tty->count == 1);
    // The slot stays filled until the last file is closed; only then is the tty dropped.
    KEXPECT(kt_driver->tty_table[0] == tty);
    KEXPECT(kt_fclose(b) == 0);
    KEXPECT(kt_log.closes == 2);
    KEXPECT(kt_driver->tty_table[0] == nullptr);
    KEXPECT(kt_ports[0].open_count == 0);

    a = kt_open_line(0);
    KASSERT(!IS_ERR(a));
    KEXPECT(!(file_tty(a)->termios.c_lflag & ECHO));
    KEXPECT(kt_fclose(a) == 0);
    kt_teardown();
}

KTEST(tty_write_reaches_driver)
{
    KASSERT(kt_setup(__kt));
    file *f = kt_open_line(1);
    KASSERT(!IS_ERR(f));
    loff_t pos = 0;
    KEXPECT(kernel_write(f, "hello", 5, &pos) == 5);
    // Still through the default discipline, as the switch comes next.
    KEXPECT(kt_log.written_len == 5 && memcmp(kt_log.written, "hello", 5) == 0);

    // Through the test discipline: 5000 bytes go in chunks of 2048.
    KEXPECT(tty_set_ldisc(file_tty(f), KT_LDISC) == 0);
    static u8 big[5000];
    memset(big, 'x', sizeof(big));
    kt_log.written_len = 0;
    kt_ld.writes = 0;
    KEXPECT(kernel_write(f, big, sizeof(big), &pos) == 5000);
    KEXPECT(kt_ld.writes == 3);
    // 2048 + 2048 + 904 = 5000.
    KEXPECT(kt_ld.write_sizes[0] == 2048 && kt_ld.write_sizes[1] == 2048 && kt_ld.write_sizes[2] == 904);
    KEXPECT(kt_log.written_len == 5000);
    KEXPECT(kt_fclose(f) == 0);
    kt_teardown();
}

KTEST(tty_flip_input_reaches_ldisc)
{
    KASSERT(kt_setup(__kt));
    file *f = kt_open_line(0);
    KASSERT(!IS_ERR(f));
    tty_struct *tty = file_tty(f);

    KEXPECT(tty_set_ldisc(tty, KT_LDISC) == 0);
    KEXPECT(kt_ld.opens == 1);
    KEXPECT(tty->termios.c_line == KT_LDISC);
    // the same discipline again: nothing reopens
    KEXPECT(tty_set_ldisc(tty, KT_LDISC) == 0);
    KEXPECT(kt_ld.opens == 1 && kt_ld.closes == 0);
    KEXPECT(tty_set_ldisc(tty, 31) == -EINVAL);
    KEXPECT(tty_set_ldisc(tty, 28) < 0); // not registered
    // The two refused switches left the current discipline in place.
    KEXPECT(tty->ldisc->ops == &kt_ldisc_ops);

    // 5000 characters take requests of 1792, 1792 and 1416.
    static u8 in[5000];
    // The alphabet repeats every 26 bytes and 1792 leaves a remainder of 24, so buffers delivered
    // in the wrong order would show in the comparison.
    for (size_t i = 0; i < sizeof(in); i++)
        in[i] = (u8)('a' + i % 26);
    KEXPECT(tty_insert_flip_string(&kt_ports[0], in, sizeof(in)) == sizeof(in));
    KEXPECT(tty_insert_flip_char(&kt_ports[0], '!', TTY_PARITY) == 1);
    tty_flip_buffer_push(&kt_ports[0]);
    // The push only queues the delivery; waiting for the work here keeps the checks below from
    // running ahead of it.
    tty_buffer_flush_work(&kt_ports[0]);
    KEXPECT(kt_ld.received_len == 5001);
    // The character with the parity flag comes last, at index 5000, as the discipline does not
    // look at flags.
    KEXPECT(memcmp(kt_ld.received, in, sizeof(in)) == 0 && kt_ld.received[5000] == '!');

    // ... and a reader gets them back
    u8 back[10];
    loff_t pos = 0;
    KEXPECT(kernel_read(f, back, sizeof(back), &pos) == 10);
    KEXPECT(memcmp(back, in, 10) == 0);

    // 255 and 256 sit on either side of the smallest limit allowed.
    KEXPECT(tty_buffer_set_limit(&kt_ports[0], 255) == -EINVAL);
    KEXPECT(tty_buffer_set_limit(&kt_ports[0], 256) == 0);
    KEXPECT(tty_buffer_set_limit(&kt_ports[0], FLIP_BUFFER_DEFAULT_LIMIT) == 0);

    // back to the default discipline
    KEXPECT(tty_set_ldisc(tty, N_TTY) == 0);
    KEXPECT(kt_ld.closes == 1);
    KEXPECT(kt_fclose(f) == 0);
    kt_teardown();
}

KTEST(tty_hangup_and_reopen)
{
    KASSERT(kt_setup(__kt));
    file *f = kt_open_line(0);
    KASSERT(!IS_ERR(f));
    tty_struct *tty = file_tty(f);
    tty_vhangup(tty);
    KEXPECT(kt_log.hangups == 1);
    KEXPECT(tty_hung_up_p(f));
    u8 c;
    loff_t pos = 0;
    // The hung-up file stays open but no longer reaches the line: reads give end of file and
    // writes an I/O error.
    KEXPECT(kernel_read(f, &c, 1, &pos) == 0);
    KEXPECT(kernel_write(f, "x", 1, &pos) == -EIO);
    KEXPECT(vfs_poll(f, nullptr) & EPOLLHUP);
    // This request has its own answer on a hung-up file; others, like the flush below, get -EIO.
    KEXPECT(f->f_op->ioctl(f, TIOCSPGRP, 0) == -ENOTTY);
    KEXPECT(f->f_op->ioctl(f, TCFLSH, 0) == -EIO);

    // the line opens again, with a discipline
    file *g = kt_open_line(0);
    KASSERT(!IS_ERR(g));
    // The hangup mark belongs to the old open and must not carry over to the new one.
    KEXPECT(!test_bit(TTY_HUNG_UP, &file_tty(g)->flags));
    KEXPECT(file_tty(g)->ldisc != nullptr);
    KEXPECT(kernel_write(g, "ok", 2, &pos) == 2);
    KEXPECT(kt_fclose(g) == 0);
    KEXPECT(kt_fclose(f) == 0);
    kt_teardown();
}

KTEST(tty_termios_locked_and_modem_bits)
{
    KASSERT(kt_setup(__kt));
    file *f = kt_open_line(0);
    KASSERT(!IS_ERR(f));
    tty_struct *tty = file_tty(f);
    KEXPECT(tty->termios.c_cflag == tty_std_termios.c_cflag);
    KEXPECT(tty->termios.c_ospeed == 38400);

    // A bit set here freezes the same bit of the live settings at its present value.
    tty->locked_termios.c_lflag = ECHO;
    // For control characters any nonzero value is a lock; the 1 is not itself a character.
    tty->locked_termios.c_cc[VINTR] = 1;
    ktermios t = tty->termios;
    t.c_lflag &= ~(ECHO | ICANON);
    t.c_cc[VINTR] = 7;
    t.c_cc[VQUIT] = 9;
    int calls = kt_log.set_termios_calls;
    KEXPECT(tty_set_termios(tty, &t) == 0);
    KEXPECT(kt_log.set_termios_calls == calls + 1);
    KEXPECT(tty->termios.c_lflag & ECHO);     // locked
    KEXPECT(!(tty->termios.c_lflag & ICANON)); // free
    // Still 3, the value from before the call, and neither the 7 asked for nor the 1 of the lock.
    KEXPECT(tty->termios.c_cc[VINTR] == 3);
    KEXPECT(tty->termios.c_cc[VQUIT] == 9);
    memset(&tty->locked_termios, 0, sizeof(tty->locked_termios));

    // An unknown request is declined with the kernel's internal "not mine" code, which leaves the
    // final answer to the caller.
    KEXPECT(tty_mode_ioctl(tty, 0x54FF, 0) == -ENOIOCTLCMD);
    KEXPECT(kt_fclose(f) == 0);
    kt_teardown();
}

KTEST(tty_console_node)
{
    (void)init_unlink("/ttyktest_console");
    KASSERT(init_mknod("/ttyktest_console", S_IFCHR | 0600, new_encode_dev(MKDEV(TTYAUX_MAJOR, 1))) == 0);
    int index;
    // The expected result depends on the running system: the node opens only if some registered
    // console has a terminal behind it.
    tty_driver *drv = console_device(&index);
    file *f = filp_open("/ttyktest_console", O_RDWR | O_NOCTTY, 0);
    if (!drv) {
        // no console has a terminal yet
        KEXPECT(PTR_ERR(f) == -ENODEV);
    } else {
        KASSERT(!IS_ERR(f));
        KEXPECT(kt_fclose(f) == 0);
    }
    (void)init_unlink("/ttyktest_console");
}

KTEST(tty_user_ioctls)
{
    KASSERT(kt_setup(__kt));
    (void)init_unlink("/ttyktest_tty");
    // Minor 0 is the node that stands for the caller's own controlling terminal.
    KEXPECT(init_mknod("/ttyktest_tty", S_IFCHR | 0666, new_encode_dev(MKDEV(TTYAUX_MAJOR, 0))) == 0);
    // Starts as a failure, so a program that never ran cannot pass for one that exited with 0.
    int status = -1;
    KEXPECT(ktest_user_run_named("tty_ioctls", &status) == 0);
    if (status != 0)
        pr_err("ktest: tty_ioctls: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
    // TIOCMSET with every bit set reaches the driver as the five lines.
    KEXPECT(kt_log.tiocm_set == (TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP));
    (void)init_unlink("/ttyktest_tty");
    kt_teardown();
}

KTEST(tty_session_leader_exit_hangs_up)
{
    KASSERT(kt_setup(__kt));
    int status = -1;
    KEXPECT(ktest_user_run_named("tty_leader_exit", &status) == 0);
    KEXPECT(status == 0);
    KEXPECT(kt_log.hangups == 1);
    // Files closed by the exiting program may still await their release; the table slot is empty
    // only after that.
    flush_delayed_fput();
    KEXPECT(kt_driver->tty_table[0] == nullptr);
    kt_teardown();
}

// An in-kernel exclusive open keeps files out; a shared one finds the tty.
KTEST(tty_kopen_exclusive_and_shared)
{
    KASSERT(kt_setup(__kt));
    dev_t dev = MKDEV((dev_t)kt_driver->major, 1);
    // The shared form only looks up an existing tty and never creates one.
    KEXPECT(tty_kopen_shared(dev) == nullptr); // nothing open yet
    tty_struct *tty = tty_kopen_exclusive(dev);
    KASSERT(!IS_ERR(tty));
    // The exclusive open returns with the tty locked, so it is unlocked before the opens below try
    // the same line.
    tty_unlock(tty);
    KEXPECT(tty_port_kopened(&kt_ports[1]));
    KEXPECT(PTR_ERR(kt_open_line(1)) == -EBUSY);
    KEXPECT(PTR_ERR(tty_kopen_exclusive(dev)) == -EBUSY);
    tty_struct *shared = tty_kopen_shared(dev);
    KEXPECT(shared == tty);
    // The shared lookup took a reference only and is ended by dropping it; the exclusive open is
    // ended by tty_kclose.
    tty_kref_put(shared);
    tty_kclose(tty);
    KEXPECT(!tty_port_kopened(&kt_ports[1]));
    KEXPECT(kt_driver->tty_table[1] == nullptr);

    // with the exclusive flag the administrator may still open
    file *f = kt_open_line(1);
    KASSERT(!IS_ERR(f));
    KEXPECT(f->f_op->ioctl(f, TIOCEXCL, 0) == 0);
    file *g = kt_open_line(1);
    KEXPECT(!IS_ERR(g));
    if (!IS_ERR(g))
        KEXPECT(kt_fclose(g) == 0);
    KEXPECT(kt_fclose(f) == 0);
    kt_teardown();
}

// Console redirection: one terminal file at a time holds it, and a hangup
// of its terminal takes it away.
KTEST(tty_console_redirect_bookkeeping)
{
    KASSERT(kt_setup(__kt));
    file *a = kt_open_line(0);
    KASSERT(!IS_ERR(a));
    file *b = kt_open_line(1);
    KASSERT(!IS_ERR(b));
    KEXPECT(a->f_op->ioctl(a, TIOCCONS, 0) == 0);
    KEXPECT(b->f_op->ioctl(b, TIOCCONS, 0) == -EBUSY);
    tty_vhangup(file_tty(a)); // drops the redirect
    KEXPECT(b->f_op->ioctl(b, TIOCCONS, 0) == 0);
    // Gives up the redirect again, so that it does not outlive the line.
    tty_vhangup(file_tty(b));
    KEXPECT(kt_fclose(a) == 0);
    KEXPECT(kt_fclose(b) == 0);
    kt_teardown();
}

// devtmpfs, mounted by the test, shows the driver's lines and /dev/tty
// (which, like /dev/ptmx, opens to everybody); a line's node goes with it.
KTEST(tty_devtmpfs_nodes)
{
    int err = init_mkdir("/ttydev", 0755);
    // The directory may remain from an earlier run, since the case never removes it.
    KASSERT(err == 0 || err == -EEXIST);
    err = init_mount("devtmpfs", "/ttydev", "devtmpfs", 0, nullptr);
    // Skipping here leaves nothing to undo, because the driver is not set up yet.
    if (err == -ENODEV)
        KSKIP("devtmpfs is not running");
    KASSERT(err == 0);
    kstat st;
    KEXPECT(init_stat("/ttydev/tty", &st, 0) == 0);
    KEXPECT(S_ISCHR(st.mode) && (st.mode & 0777) == 0666 && st.rdev == MKDEV(TTYAUX_MAJOR, 0));
    KEXPECT(init_stat("/ttydev/console", &st, 0) == 0 && st.rdev == MKDEV(TTYAUX_MAJOR, 1));

    KASSERT(kt_setup(__kt));
    // This node comes from registering the driver; the ones kt_setup makes by hand are in the root
    // directory.
    KEXPECT(init_stat("/ttydev/ttyktest1", &st, 0) == 0);
    KEXPECT(st.rdev == MKDEV((dev_t)kt_driver->major, 1));
    file *f = filp_open("/ttydev/ttyktest1", O_RDWR | O_NOCTTY, 0);
    KEXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        // Opening through the other node leads to the same line, found by device number.
        KEXPECT(file_tty(f) == kt_driver->tty_table[1]);
        KEXPECT(kt_fclose(f) == 0);
    }
    kt_teardown();
    // Looked up after the teardown but before the unmount, since without the mount the name would
    // be missing anyway.
    KEXPECT(init_stat("/ttydev/ttyktest1", &st, 0) == -ENOENT);
    KEXPECT(init_umount("/ttydev", 0) == 0);
}
