#pragma once
// Line disciplines: the registered operation tables, the instance a tty
// carries, and the calls that take, switch and release it.
#include <ovrel/types.h>
#include <ovrel/ldsem.h>
#include <ovrel/poll.h>
#include <uapi/ovrel/termios.h>

struct tty_struct;
struct file;
struct module;
struct ktermios;

// Flag byte values that accompany received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// A registered discipline.
struct tty_ldisc_ops {
    const char *name;
    int line_count; // the discipline number
    int (*open)(tty_struct *tty);
    void (*close)(tty_struct *tty);
    void (*flush_buffer)(tty_struct *tty);
    // Reads at most `nr` bytes into the kernel buffer `buf`. A discipline
    // that must keep its locks between calls leaves a value in *cookie; the
    // caller calls again (at `offset`) until it is cleared.
    ssize_t (*read)(tty_struct *tty, file *file, u8 *buf, size_t nr, void **cookie,
                    unsigned long offset);
    ssize_t (*write)(tty_struct *tty, file *file, const u8 *buf, size_t nr);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    __poll_t (*poll)(tty_struct *tty, file *file, poll_table *wait);
    void (*hangup)(tty_struct *tty);
    void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_struct *tty);
    void (*carrier_change)(tty_struct *tty, bool carrier);
    // Takes what fits and answers how much that was.
    size_t (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    // Sees input the discipline could not yet take (flow-control characters).
    void (*lookahead_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    module *owner;
};

// The discipline instance attached to one tty.
struct tty_ldisc {
    tty_ldisc_ops *ops;
    tty_struct *tty;
};
static_assert(sizeof(tty_ldisc) == 16);

// Registry (numbers 0 to NR_LDISCS - 1).
[[nodiscard]] int tty_register_ldisc(tty_ldisc_ops *new_ldisc);
void tty_unregister_ldisc(tty_ldisc_ops *ldisc);

// References to a tty's discipline: the read side of its ldisc semaphore is
// held until tty_ldisc_deref. ref_wait waits for a change to finish; ref
// gives up at once. Both answer null without a discipline.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
// Flushes the flip buffers through the discipline.
void tty_ldisc_flush(tty_struct *tty);

// Switches the discipline (the set-discipline command).
[[nodiscard]] int tty_set_ldisc(tty_struct *tty, int disc);
// Locking for changes: sets ldisc_switching, takes the semaphore for writing
// within `timeout` jiffies (-EBUSY) and sets ldisc_stopped.
[[nodiscard]] int tty_ldisc_lock(tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct *tty);
// Replaces the discipline by `disc` (semaphore held for writing).
[[nodiscard]] int tty_ldisc_reinit(tty_struct *tty, int disc);
// Hangup: reinstates the discipline (`reinit`: a console file is open) or
// kills it.
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
// Opens the discipline of a new tty (and of its peer).
[[nodiscard]] int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
// Final release: kills the disciplines of the tty and its peer.
void tty_ldisc_release(tty_struct *tty);
// Attaches an N_TTY instance to a new tty; deinit drops it unlocked.
[[nodiscard]] int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);

// Hands input to the discipline: receive_buf2's answer, or the count limited
// by the tty's input_room passed to receive_buf.
size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

// Whether any user may cause a missing discipline to be loaded
// (/proc/sys/dev/tty/ldisc_autoload).
extern int tty_ldisc_autoload;

// N_TTY (the default discipline) and the null discipline; their state
// lives with the line-discipline code.
void n_tty_init(void);
void n_tty_inherit_ops(tty_ldisc_ops *ops);
// The N_TTY ioctl helper other disciplines use: flow control, flush, and
// the mode commands.
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg);
