// The fake terminal core and driver under the N_TTY tests.
#include "n_tty_fixture.h"
#include <ovrel/pid.h>
#include <ovrel/fasync.h>
#include <ovrel/tty_flip.h>
#include <ovrel/rwsem.h>
#include <ovrel/signal.h>

// Plays the terminal core and the driver around the line discipline, so that it can run in a
// single host thread. Tests call in through the fixture's helpers, which go through ldops; what
// the discipline calls in turn lands in the functions here. Output collects in fake_out, while
// signals, waits, throttling and flushes go to fake_log. These globals are shared by all tests, so
// SetUp() resets them before it opens the discipline, and TearDown() closes it again.
fake_tty_log fake_log;
std::string fake_out;
unsigned int fake_room = FAKE_ROOM_PLENTY;

// Accepts no more than fake_room bytes and returns how many it took, so a test can force short
// writes. With room for 3, a write of 5 stores 3, returns 3 and leaves no room. FAKE_ROOM_PLENTY
// is never used up.
static ssize_t fake_write(tty_struct *, const u8 *buf, size_t n)
{
    size_t take = std::min<size_t>(n, fake_room);
    fake_out.append((const char *)buf, take);
    if (fake_room != FAKE_ROOM_PLENTY)
        fake_room -= (unsigned int)take;
    return (ssize_t)take;
}
// Goes through fake_write(), so single characters use up the same room, and 0 comes back when none
// is left.
static int fake_put_char(tty_struct *tty, u8 c) { return (int)fake_write(tty, &c, 1); }
static unsigned int fake_write_room(tty_struct *) { return fake_room; }
static unsigned int fake_chars_in_buffer(tty_struct *) { return 0; }

// ---- the terminal core, as far as the discipline calls it ----
unsigned int tty_write_room(tty_struct *tty) { return tty->ops->write_room(tty); }
int tty_put_char(tty_struct *tty, u8 c) { return tty->ops->put_char(tty, c); }
unsigned int tty_chars_in_buffer(tty_struct *tty) { return tty->ops->chars_in_buffer(tty); }
void tty_driver_flush_buffer(tty_struct *) { fake_log.driver_flushes++; }
void stop_tty(tty_struct *tty) { tty->output_stopped = true; }
// While output_suspended is set this does nothing, so output_stopped keeps its value.
void start_tty(tty_struct *tty)
{
    if (tty->output_suspended)
        return;
    tty->output_stopped = false;
}
// Counts changes of state, not calls: a second call while the bit is set leaves the counter alone.
bool tty_throttle_safe(tty_struct *tty)
{
    if (!test_bit(TTY_INPUT_THROTTLED, &tty->flags)) {
        set_bit(TTY_INPUT_THROTTLED, &tty->flags);
        fake_log.throttles++;
    }
    return false;
}
bool tty_unthrottle_safe(tty_struct *tty)
{
    if (test_bit(TTY_INPUT_THROTTLED, &tty->flags)) {
        clear_bit(TTY_INPUT_THROTTLED, &tty->flags);
        fake_log.unthrottles++;
    }
    return false;
}
// Clears the bit without counting, so fake_log.unthrottles shows only what went through
// tty_unthrottle_safe().
void tty_unthrottle(tty_struct *tty) { clear_bit(TTY_INPUT_THROTTLED, &tty->flags); }
bool tty_buffer_restart_work(tty_port *)
{
    fake_log.restarts++;
    return true;
}
void tty_buffer_flush_work(tty_port *) {}
void tty_wakeup(tty_struct *) {}
const char *tty_name(const tty_struct *tty) { return tty->name; }
const char *tty_driver_name(const tty_struct *) { return "fake"; }
bool tty_hung_up_p(file *) { return false; }
int tty_check_change(tty_struct *) { return 0; }
int __tty_check_change(tty_struct *, int) { return 0; }
ssize_t redirected_tty_write(kiocb *, iov_iter *) { return 0; }
int n_tty_ioctl_helper(tty_struct *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
int tty_register_ldisc(tty_ldisc_ops *) { return 0; }

static pid fake_pgrp;
// The group is one static object that nobody has to release, which is why put_pid() can be empty.
pid *tty_get_pgrp(tty_struct *) { return &fake_pgrp; }
void put_pid(pid *) {}
// Keeps the signal numbers in the order they were sent; the group is not recorded.
int kill_pgrp(pid *, int sig, int)
{
    fake_log.signals.push_back(sig);
    return 0;
}
void kill_fasync(fasync_struct **, int, int) {}

// One host thread at a time: the termios lock only has to be balanced.
void down_read(rw_semaphore *) {}
void up_read(rw_semaphore *) {}
void down_write(rw_semaphore *) {}
void up_write(rw_semaphore *) {}
void downgrade_write(rw_semaphore *) {}
void __init_rwsem(rw_semaphore *, const char *, void *) {}

// A reader never really sleeps: the timeout it would sleep with is logged
// and the wait reports it as used up.
int woken_wake_function(wait_queue_entry *, unsigned, int, void *) { return 0; }
long wait_woken(wait_queue_entry *, unsigned, long timeout)
{
    fake_log.waits.push_back(timeout);
    return 0;
}

// ---- the test terminal ----
static const ktermios default_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0},
};

// Connects the terminal, driver and port before the discipline sees them. n_tty_inherit_ops() must
// run before the open, because it fills the ldops table the open is called through, and the
// termios, wait queues and mutex must be ready by then too.
void NttyTest::SetUp()
{
    fake_log = {};
    fake_out.clear();
    fake_room = FAKE_ROOM_PLENTY;
    ops.write = fake_write;
    ops.put_char = fake_put_char;
    ops.write_room = fake_write_room;
    ops.chars_in_buffer = fake_chars_in_buffer;
    driver.type = TTY_DRIVER_TYPE_SERIAL;
    driver.flags = TTY_DRIVER_RAW_CAPABLE;
    tty.driver = &driver;
    tty.ops = &ops;
    tty.port = &port;
    port.itty = &tty;
    strcpy(tty.name, "ttyFAKE0");
    tty.termios = default_termios;
    init_waitqueue_head(&tty.read_wait);
    init_waitqueue_head(&tty.write_wait);
    mutex_init(&tty.atomic_write_lock);
    filp.f_op = &fops;
    n_tty_inherit_ops(&ldops);
    ASSERT_EQ(ldops.open(&tty), 0);
}

void NttyTest::TearDown() { ldops.close(&tty); }

void NttyTest::set_termios(u32 iflag, u32 oflag, u32 lflag)
{
    // The discipline finds the new settings in tty and gets the old ones as an argument, so the
    // copy has to be taken before the change.
    ktermios old = tty.termios;
    tty.termios.c_iflag = iflag;
    tty.termios.c_oflag = oflag;
    tty.termios.c_lflag = lflag;
    ldops.set_termios(&tty, &old);
}

// Zero flags switch off line editing, echo, signals and output processing together. VMIN and VTIME
// are written first because set_termios() ends by telling the discipline, which must find them in
// place.
void NttyTest::set_raw(u8 vmin, u8 vtime)
{
    tty.termios.c_cc[VMIN] = vmin;
    tty.termios.c_cc[VTIME] = vtime;
    set_termios(0, 0, 0);
}

// Returns the full length whatever the discipline kept; use feed2() to learn how much was
// accepted. Null flags mean that no character carries an error or break.
size_t NttyTest::feed(const std::string &s, const u8 *flags)
{
    ldops.receive_buf(&tty, (const u8 *)s.data(), flags, s.size());
    return s.size();
}

size_t NttyTest::feed2(const std::string &s)
{
    return ldops.receive_buf2(&tty, (const u8 *)s.data(), nullptr, s.size());
}

ssize_t NttyTest::read(std::string &into, size_t n)
{
    // as the terminal core does: 64-byte pieces until the cookie clears
    void *cookie = nullptr;
    ssize_t total = 0;
    u8 kbuf[64];
    do {
        // For n = 100 the pieces are 64 and 36 bytes. If n is used up while the cookie is still
        // set, the piece is 0 bytes and the call is made all the same, so the discipline can
        // finish.
        size_t piece = std::min<size_t>(sizeof(kbuf), n - (size_t)total);
        ssize_t r = ldops.read(&tty, &filp, kbuf, piece, &cookie, 0);
        // Once some bytes have been read, their count is returned in place of the error; only a
        // failing first piece shows its code.
        if (r < 0)
            return total ? total : r;
        into.append((const char *)kbuf, (size_t)r);
        total += r;
    } while (cookie);
    return total;
}

// Makes one call without a loop, so a test sees a short count just as the discipline returned it.
ssize_t NttyTest::write(const std::string &s)
{
    return ldops.write(&tty, &filp, (const u8 *)s.data(), s.size());
}

// The discipline's state comes from plain host memory.
void *vzalloc(unsigned long size) { return calloc(1, size); }
// Pairs with the calloc() above; the cast is needed because free() takes no const pointer.
void vfree(const void *addr) { free((void *)addr); }
