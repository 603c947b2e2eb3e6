// The default line discipline: its state, settings changes and the input
// side (character mapping, flow control, signal characters, canonical line
// editing, echo, error marking), fed by the flip-buffer work.
#include "n_tty_state.h"
#include <ovrel/tty_flip.h>
#include <ovrel/tty_port.h>
#include <ovrel/signal.h>
#include <ovrel/pid.h>
#include <ovrel/fasync.h>
#include <ovrel/jiffies.h>
#include <ovrel/vmalloc.h>
#include <ovrel/printk.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/poll.h>
#include <ovrel/tty_audit.h>
#include <ovrel/init.h>

// ---- small helpers ----

static void put_tty_queue(u8 c, n_tty_state *ld)
{
    *n_tty_read_buf_addr(ld, ld->input_head) = c;
    // Head and tail are running counts, reduced to a ring position on access, so head minus tail
    // is the fill level even after a wrap. Room is not checked here; n_tty_receive_buf_common
    // limits the input beforehand.
    ld->input_head++;
}

// Empties the input buffer and forgets any line in progress.
static void reset_buffer_flags(n_tty_state *ld)
{
    // These counts are compared with and subtracted from one another, so they must be reset
    // together. Both callers hold termios_rwsem for writing, which keeps out the receive path, a
    // read holder.
    ld->input_head = ld->line_head = ld->published_head = 0;
    ld->input_tail = ld->line_start = 0;
    ld->lookahead_done_count = 0;
    ld->literal_next = 0;
    ld->erasing = 0;
    ld->forced_line = 0;
    bitmap_zero(ld->line_end_flags, N_TTY_BUF_SIZE);
}

// Tells a packet-mode peer that the input was flushed.
static void n_tty_packet_mode_flush(tty_struct *tty)
{
    // The status bit is set on this tty under its job_lock, but the readers to wake are the
    // peer's. They are woken after the unlock, when the bit is already in place.
    if (tty->peer && tty->peer->packet_mode) {
        unsigned long flags;
        spin_lock_irqsave(&tty->job_lock, flags);
        tty->packet_status |= TIOCPKT_FLUSHREAD;
        spin_unlock_irqrestore(&tty->job_lock, flags);
        wake_up_interruptible(&tty->peer->read_wait);
    }
}

// Restarts the flip-buffer work when input stopped for lack of room.
void n_tty_kick_worker(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    if (!ld->input_blocked)
        return;
    // Cleared before the work is restarted. If the worker runs at once and finds no room again, it
    // sets the flag anew; clearing it afterwards would wipe that out and leave input stuck.
    ld->input_blocked = false;
    smp_mb();
    if (!tty->port->itty && printk_ratelimit())
        pr_warn("scheduling with invalid itty\n");
    if (test_bit(TTY_LDISC_STOPPED, &tty->flags) && printk_ratelimit())
        pr_warn("scheduling buffer work for halted ldisc\n");
    tty_buffer_restart_work(tty->port);
}

// Characters a reader could take now.
static size_t chars_buffered(const tty_struct *tty)
{
    const n_tty_state *ld = n_tty_data(tty);
    // Canonical readers get finished lines only: with "ab\ncd" pending, this gives 3, while the
    // other mode gives 5.
    if (ld->canonical)
        return ld->line_head - ld->input_tail;
    return ld->input_head - ld->input_tail;
}

// The free room of the input buffer, with room for three bytes per
// character under PARMRK.
static int receive_room(const tty_struct *tty)
{
    const n_tty_state *ld = n_tty_data(tty);
    // One byte is held back, so the result is 0 with one byte free and -1 with none. With 10 free
    // bytes the plain result is 9; under PARMRK it is (10 + 2) / 3 - 1 = 3, as three characters
    // may need nine bytes.
    size_t used = ld->input_head - ld->input_tail;
    if (n_i(tty, PARMRK))
        return (int)((N_TTY_BUF_SIZE - used + 2) / 3) - 1;
    return (int)(N_TTY_BUF_SIZE - used) - 1;
}

// ---- echo queue ----

static void add_echo_byte(u8 c, n_tty_state *ld)
{
    ld->echo_queue[N_TTY_MASK(ld->echo_head)] = c;
    // The byte must be visible before the head that covers it, or a consumer could pick up a stale
    // byte.
    smp_wmb();
    ld->echo_head++;
}

// An operation is queued as ECHO_OP_START followed by its code, which is why a literal byte of
// that value has to be doubled.
static void echo_move_back_col(n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

// Marks where the echoed line begins. A tab erase with no earlier tab in the line needs this
// point, as the line may start behind a prompt.
static void echo_set_canon_col(n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

// Packs the column count into one byte. Tab stops are 8 apart, so the count modulo 8 is enough,
// and the top bit says that it starts at an earlier tab. Ten columns from the line start give 2;
// three after a tab give 0x83.
static void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte((u8)num_chars, ld);
}

// A byte echoed as it is (0xff doubled so it is not taken for an operation).
static void echo_char_raw(u8 c, n_tty_state *ld)
{
    if (c == ECHO_OP_START)
        add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
}

// A byte echoed by the echo rule: control characters as ^X with ECHOCTL.
static void echo_char(u8 c, const tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        // The start byte before a control character asks for the ^X form, two columns wide, and
        // eraser counts on that width. A tab is left out because it is echoed as a real tab.
        if (n_l(tty, ECHOCTL) && n_tty_iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(c, ld);
    }
}

// Closes an open ECHOPRT erase sequence.
static void finish_erasing(n_tty_state *ld)
{
    // Erased characters are shown between '\\' and '/'. Erasing two characters of "abc" and then
    // typing x echoes \cb/x.
    if (ld->erasing) {
        echo_char_raw('/', ld);
        ld->erasing = 0;
    }
}

// ---- settings ----

static void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
    n_tty_state *ld = n_tty_data(tty);

    // A null old means the first call, from n_tty_open. Later, line bookkeeping is redone only if
    // ICANON or EXTPROC changed, so other settings leave a line being edited intact.
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
        bitmap_zero(ld->line_end_flags, N_TTY_BUF_SIZE);
        ld->line_start = ld->input_tail;
        if (!n_l(tty, ICANON) || !n_tty_read_cnt(ld)) {
            ld->line_head = ld->input_tail;
            ld->forced_line = 0;
        } else {
            // what is pending becomes one line
            set_bit(N_TTY_MASK(ld->input_head - 1), ld->line_end_flags);
            // With the tail at 10 and the head at 15, the end flag goes to position 14 and the
            // line head to 15, so the five pending bytes can be read although no newline came.
            ld->line_head = ld->input_head;
            ld->forced_line = 1;
        }
        ld->published_head = ld->input_head;
        ld->erasing = 0;
        ld->literal_next = 0;
    }

    // Cached for the input paths, which test it instead of the termios flag; it has to follow each
    // change of ICANON.
    ld->canonical = n_l(tty, ICANON);
    // Each of these settings needs characters to be looked at one by one. Without them the raw
    // paths take over and special_chars is not consulted, so it may stay stale.
    if (n_i(tty, ISTRIP) || n_i(tty, IUCLC) || n_i(tty, IGNCR) || n_i(tty, ICRNL) ||
        n_i(tty, INLCR) || n_l(tty, ICANON) || n_i(tty, IXON) || n_l(tty, ISIG) ||
        n_l(tty, ECHO) || n_i(tty, PARMRK)) {
        // Rebuilt from nothing, since a control character may have moved and its old bit would
        // linger.
        bitmap_zero(ld->special_chars, 256);
        if (n_i(tty, IGNCR) || n_i(tty, ICRNL))
            set_bit('\r', ld->special_chars);
        if (n_i(tty, INLCR))
            set_bit('\n', ld->special_chars);
        if (n_l(tty, ICANON)) {
            set_bit(n_cc(tty, VERASE), ld->special_chars);
            set_bit(n_cc(tty, VKILL), ld->special_chars);
            set_bit(n_cc(tty, VEOF), ld->special_chars);
            set_bit('\n', ld->special_chars);
            set_bit(n_cc(tty, VEOL), ld->special_chars);
            if (n_l(tty, IEXTEN)) {
                set_bit(n_cc(tty, VWERASE), ld->special_chars);
                set_bit(n_cc(tty, VLNEXT), ld->special_chars);
                set_bit(n_cc(tty, VEOL2), ld->special_chars);
                // Same conditions as the reprint test in n_tty_receive_char_special; the bits here
                // and the tests there must agree, or a character misses its special handling.
                if (n_l(tty, ECHO))
                    set_bit(n_cc(tty, VREPRINT), ld->special_chars);
            }
        }
        if (n_i(tty, IXON)) {
            set_bit(n_cc(tty, VSTART), ld->special_chars);
            set_bit(n_cc(tty, VSTOP), ld->special_chars);
        }
        if (n_l(tty, ISIG)) {
            set_bit(n_cc(tty, VINTR), ld->special_chars);
            set_bit(n_cc(tty, VQUIT), ld->special_chars);
            set_bit(n_cc(tty, VSUSP), ld->special_chars);
        }
        // a control character set to 0 is disabled
        clear_bit(0, ld->special_chars);
        ld->raw = 0;
        ld->plain_raw = 0;
    } else {
        ld->raw = 1;
        // The block copy ignores the flag bytes. It is chosen only if breaks need no signal or
        // mark, parity errors need no treatment, and the driver declares itself raw capable.
        if ((n_i(tty, IGNBRK) || (!n_i(tty, BRKINT) && !n_i(tty, PARMRK))) &&
            (n_i(tty, IGNPAR) || !n_i(tty, INPCK)) &&
            (tty->driver->flags & TTY_DRIVER_RAW_CAPABLE))
            ld->plain_raw = 1;
        else
            ld->plain_raw = 0;
    }

    // software flow control switched off: output stopped by it resumes
    if (old && (old->c_iflag & IXON) && !n_i(tty, IXON) && !tty->output_suspended) {
        // Output is restarted first so that the echoes held back by the stop can go out.
        start_tty(tty);
        n_tty_process_echoes(tty);
    }

    // Sleepers on both sides must check their conditions again, as the new settings may change
    // what counts as readable.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

// ---- open, close, flush ----

static int n_tty_open(tty_struct *tty)
{
    // Zeroed memory gives empty queues and cleared flags, so only the fields that need another
    // start value are set below.
    n_tty_state *ld = (n_tty_state *)vzalloc(sizeof(*ld));
    if (!ld)
        return -ENOMEM;
    ld->overrun_time = jiffies;
    mutex_init(&ld->atomic_read_lock);
    mutex_init(&ld->output_lock);
    // Must be in place before n_tty_set_termios, which fetches the state through the tty.
    tty->ldisc_private = ld;
    tty->port_closing = 0;
    clear_bit(TTY_LDISC_STOPPED, &tty->flags);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

static void n_tty_close(tty_struct *tty)
{
    if (tty->peer)
        n_tty_packet_mode_flush(tty);
    // Waits for the receive path, which uses the state under the read lock, and keeps it out until
    // the pointer is cleared.
    down_write(&tty->termios_rwsem);
    vfree(tty->ldisc_private);
    tty->ldisc_private = nullptr;
    up_write(&tty->termios_rwsem);
}

static void n_tty_flush_buffer(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    reset_buffer_flags(n_tty_data(tty));
    // Comes after the reset, so that work stopped for lack of room finds an empty buffer.
    n_tty_kick_worker(tty);
    if (tty->peer)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
}

// ---- signals ----

static void send_sig_to_pgrp(int sig, tty_struct *tty)
{
    // Returns a counted reference, hence the put_pid below. With no foreground group, nothing is
    // signalled.
    pid *tty_pgrp = tty_get_pgrp(tty);
    if (tty_pgrp) {
        kill_pgrp(tty_pgrp, sig, 1);
        put_pid(tty_pgrp);
    }
}

// A signal character: signal the foreground group and, unless NOFLSH,
// throw away pending input, output and echoes.
static void isig(int sig, tty_struct *tty) __no_thread_safety_analysis /* upgrades the caller's read lock */
{
    n_tty_state *ld = n_tty_data(tty);

    if (n_l(tty, NOFLSH)) {
        send_sig_to_pgrp(sig, tty);
        return;
    }
    // The lock cannot be upgraded in place, so it is free for a moment. Others may change the
    // buffers or settings in that gap, and callers must not rely on values read before isig.
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);

    send_sig_to_pgrp(sig, tty);

    // Output_lock guards the echo counters, and all four go back together so that none points past
    // another.
    mutex_lock(&ld->output_lock);
    ld->echo_head = ld->echo_tail = 0;
    ld->echo_ready = ld->echo_marked = 0;
    mutex_unlock(&ld->output_lock);

    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ld);
    if (tty->peer)
        n_tty_packet_mode_flush(tty);

    // Turns the write lock into a read lock without releasing it, so the caller gets back the lock
    // state it came with and its later up_read matches.
    downgrade_write(&tty->termios_rwsem);
}

// The settings are tried in order: IGNBRK drops the break, BRKINT turns it into SIGINT, PARMRK
// stores the bytes 0377 0 0, and otherwise a single 0 is stored. The marked form is one reason
// receive_room allows three bytes per character.
static void n_tty_receive_break(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    if (n_i(tty, IGNBRK))
        return;
    if (n_i(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    if (n_i(tty, PARMRK)) {
        put_tty_queue('\377', ld);
        put_tty_queue('\0', ld);
    }
    put_tty_queue('\0', ld);
}

static void n_tty_receive_overrun(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    ld->overrun_count++;
    // Limits the message to about one a second and reports the overruns counted since the last
    // one. The second test covers a stored time that appears to lie ahead of jiffies, which could
    // silence the message for long.
    if (time_after(jiffies, ld->overrun_time + HZ) ||
        time_after(ld->overrun_time, jiffies)) {
        pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty),
                ld->overrun_count);
        ld->overrun_time = jiffies;
        ld->overrun_count = 0;
    }
}

// Without INPCK the byte is stored as if it were good. With it, IGNPAR drops the byte, PARMRK
// stores 0377 0 and the byte, and otherwise a 0 takes its place.
static void n_tty_receive_parity_error(tty_struct *tty, u8 c)
{
    n_tty_state *ld = n_tty_data(tty);
    if (n_i(tty, INPCK)) {
        if (n_i(tty, IGNPAR))
            return;
        if (n_i(tty, PARMRK)) {
            put_tty_queue('\377', ld);
            put_tty_queue('\0', ld);
            put_tty_queue(c, ld);
        } else {
            put_tty_queue('\0', ld);
        }
    } else {
        put_tty_queue(c, ld);
    }
}

static void n_tty_receive_char_flagged(tty_struct *tty, u8 c, u8 flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
        break;
    }
}

// ---- input processing ----

// START and STOP under IXON; true when the character was consumed.
static bool n_tty_receive_char_flow_ctrl(tty_struct *tty, u8 c, bool lookahead_done)
{
    if (!n_i(tty, IXON))
        return false;
    if (c == n_cc(tty, VSTART)) {
        // If the lookahead pass has acted on this character, it is still consumed here but not
        // acted on again; repeating an old START could undo a later STOP.
        if (!lookahead_done) {
            start_tty(tty);
            n_tty_process_echoes(tty);
        }
        return true;
    }
    if (c == n_cc(tty, VSTOP)) {
        if (!lookahead_done)
            stop_tty(tty);
        return true;
    }
    return false;
}

// With IXANY any character (other than the signal ones) restarts output.
static void n_tty_restart_on_any(tty_struct *tty)
{
    // Output held by output_suspended is left alone; typing lifts only a software stop.
    if (tty->output_stopped && !tty->output_suspended && n_i(tty, IXON) && n_i(tty, IXANY)) {
        start_tty(tty);
        n_tty_process_echoes(tty);
    }
}

static void n_tty_receive_signal_char(tty_struct *tty, int signal, u8 c)
{
    // Must precede the echo: unless NOFLSH is set, isig empties the echo queue and would throw the
    // echoed ^C away.
    isig(signal, tty);
    if (n_i(tty, IXON))
        start_tty(tty);
    if (n_l(tty, ECHO)) {
        echo_char(c, tty);
        n_tty_commit_echoes(tty);
    } else {
        n_tty_process_echoes(tty);
    }
}

// ERASE, WERASE and KILL in canonical mode.
static void eraser(u8 c, tty_struct *tty)
{
    enum { ERASE, WERASE, KILL } kill_type;
    n_tty_state *ld = n_tty_data(tty);

    // Editing stops at line_head, so a finished line cannot be changed even if no one has read it
    // yet.
    if (ld->input_head == ld->line_head)
        return;
    if (c == n_cc(tty, VERASE)) {
        kill_type = ERASE;
    } else if (c == n_cc(tty, VWERASE)) {
        kill_type = WERASE;
    } else {
        // Without echo there is nothing to repair on the screen, so the whole line goes by moving
        // the head back.
        if (!n_l(tty, ECHO)) {
            ld->input_head = ld->line_head;
            return;
        }
        // The loop below wipes a killed line from the screen only when all three flags are set.
        // Otherwise the kill character is echoed, with a newline under ECHOK.
        if (!n_l(tty, ECHOK) || !n_l(tty, ECHOKE) || !n_l(tty, ECHOE)) {
            ld->input_head = ld->line_head;
            finish_erasing(ld);
            echo_char(n_cc(tty, VKILL), tty);
            if (n_l(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
        kill_type = KILL;
    }

    // A word erase first passes over separators, then takes letters, digits and '_' up to the next
    // separator. "foo bar  " becomes "foo ", because the break comes before the head is moved.
    unsigned int seen_alnums = 0;
    while (N_TTY_MASK(ld->input_head) != N_TTY_MASK(ld->line_head)) {
        size_t head = ld->input_head;
        // one character: a lead byte and its continuation bytes
        do {
            head--;
            c = n_tty_read_buf(ld, head);
        } while (n_tty_is_continuation(c, tty) && N_TTY_MASK(head) != N_TTY_MASK(ld->line_head));
        // a sequence cut at the line start is not erased in part
        if (n_tty_is_continuation(c, tty))
            break;
        if (kill_type == WERASE) {
            if (n_tty_isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        // Bytes in this character: 2 for a two-byte UTF-8 letter. The head moves back at once; the
        // rest of the loop body deals with the display alone.
        size_t cnt = ld->input_head - head;
        ld->input_head = head;
        if (n_l(tty, ECHO)) {
            if (n_l(tty, ECHOPRT)) {
                if (!ld->erasing) {
                    echo_char_raw('\\', ld);
                    ld->erasing = 1;
                }
                echo_char(c, tty);
                // Sends the continuation bytes, still present in the ring above the new head. Each
                // is followed by a step back in the column count, since the whole character takes
                // one column.
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(n_tty_read_buf(ld, head), ld);
                    echo_move_back_col(ld);
                }
            } else if (kill_type == ERASE && !n_l(tty, ECHOE)) {
                echo_char(n_cc(tty, VERASE), tty);
            } else if (c == '\t') {
                // columns used back to the previous tab or the line start
                unsigned int num_chars = 0;
                // The tab's width depends on the text before it. For "ab\t" the walk counts 2
                // columns and finds no earlier tab; in a line that starts at column 0, that tab
                // covered 6 columns.
                bool after_tab = false;
                size_t tail = ld->input_head;
                while (N_TTY_MASK(tail) != N_TTY_MASK(ld->line_head)) {
                    tail--;
                    u8 p = n_tty_read_buf(ld, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    }
                    if (n_tty_iscntrl(p)) {
                        if (n_l(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!n_tty_is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ld);
            } else {
                // A control character shown as ^X fills two columns and needs this extra wipe
                // before the common one. Without ECHOCTL it is taken to fill none, so both are
                // skipped.
                if (n_tty_iscntrl(c) && n_l(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
                if (!n_tty_iscntrl(c) || n_l(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    // Nothing is left to erase, so an open ECHOPRT sequence is closed now instead of waiting for
    // the next character.
    if (ld->input_head == ld->line_head && n_l(tty, ECHO))
        finish_erasing(ld);
}

// Ends the current canonical line with c stored at its end.
static void n_tty_end_line(tty_struct *tty, u8 c)
{
    n_tty_state *ld = n_tty_data(tty);
    set_bit(N_TTY_MASK(ld->input_head), ld->line_end_flags);
    put_tty_queue(c, ld);
    // Publishes the line last: a reader that sees the new line_head with acquire ordering also
    // sees the byte and its end flag.
    smp_store_release(&ld->line_head, ld->input_head);
    kill_fasync(&tty->async_list, SIGIO, POLL_IN);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

static void n_tty_receive_char(tty_struct *tty, u8 c)
{
    n_tty_state *ld = n_tty_data(tty);

    n_tty_restart_on_any(tty);
    if (n_l(tty, ECHO)) {
        finish_erasing(ld);
        // first character of the line: remember where the line starts
        if (ld->line_head == ld->input_head)
            echo_set_canon_col(ld);
        // A newline reaching this point, for instance after the literal-next character, is echoed
        // as a real newline and not as ^J.
        if (c == '\n')
            echo_char_raw(c, ld);
        else
            echo_char(c, tty);
        n_tty_commit_echoes(tty);
    }
    // Under PARMRK a genuine 0xff is stored twice, so that a reader can tell it from the 0377 that
    // opens an error mark.
    if (c == 0xff && n_i(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

// A character of special_chars; true when it was consumed.
static bool n_tty_receive_char_special(tty_struct *tty, u8 c, bool lookahead_done)
{
    // The order of the tests decides conflicts: flow control comes first, then signals, then the
    // mapping of line ends, then line editing. What none of them takes is stored as an ordinary
    // character.
    n_tty_state *ld = n_tty_data(tty);

    if (n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
        return true;

    if (n_l(tty, ISIG)) {
        if (c == n_cc(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return true;
        }
        if (c == n_cc(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return true;
        }
        if (c == n_cc(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return true;
        }
    }

    n_tty_restart_on_any(tty);

    // Mapping precedes the canonical tests, so a carriage return under ICRNL ends the line like a
    // newline. IGNCR wins over ICRNL, and a mapped character is not mapped back.
    if (c == '\r') {
        if (n_i(tty, IGNCR))
            return true;
        if (n_i(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && n_i(tty, INLCR)) {
        c = '\r';
    }

    if (ld->canonical) {
        if (c == n_cc(tty, VERASE) || c == n_cc(tty, VKILL) ||
            (c == n_cc(tty, VWERASE) && n_l(tty, IEXTEN))) {
            eraser(c, tty);
            n_tty_commit_echoes(tty);
            return true;
        }
        if (c == n_cc(tty, VLNEXT) && n_l(tty, IEXTEN)) {
            // Carried over to the next character, even in a later chunk;
            // n_tty_receive_buf_standard then skips the special tests for it.
            ld->literal_next = 1;
            if (n_l(tty, ECHO)) {
                finish_erasing(ld);
                if (n_l(tty, ECHOCTL)) {
                    // Shows a caret and steps back onto it, so that the next character's echo
                    // replaces it.
                    echo_char_raw('^', ld);
                    echo_char_raw('\b', ld);
                    n_tty_commit_echoes(tty);
                }
            }
            return true;
        }
        if (c == n_cc(tty, VREPRINT) && n_l(tty, ECHO) && n_l(tty, IEXTEN)) {
            finish_erasing(ld);
            echo_char(c, tty);
            echo_char_raw('\n', ld);
            // Shows the unfinished line again from its start on a fresh row; the buffer is
            // unchanged.
            for (size_t tail = ld->line_head; tail != ld->input_head; tail++)
                echo_char(n_tty_read_buf(ld, tail), tty);
            n_tty_commit_echoes(tty);
            return true;
        }
        if (c == '\n') {
            if (n_l(tty, ECHO) || n_l(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                n_tty_commit_echoes(tty);
            }
            n_tty_end_line(tty, c);
            return true;
        }
        // Nothing is echoed. On an empty line the marker is the line's sole byte, which a reader
        // gets as end of file.
        if (c == n_cc(tty, VEOF)) {
            // stored as the disabled character: a reader sees the line end
            n_tty_end_line(tty, N_TTY_DISABLED_CHAR);
            return true;
        }
        if (c == n_cc(tty, VEOL) || (c == n_cc(tty, VEOL2) && n_l(tty, IEXTEN))) {
            if (n_l(tty, ECHO)) {
                if (ld->line_head == ld->input_head)
                    echo_set_canon_col(ld);
                echo_char(c, tty);
                n_tty_commit_echoes(tty);
            }
            // The extra 0xff goes in before n_tty_end_line, so that the end flag lands on the last
            // byte of the pair.
            if (c == 0xff && n_i(tty, PARMRK))
                put_tty_queue(c, ld);
            n_tty_end_line(tty, c);
            return true;
        }
    }

    n_tty_receive_char(tty, c);
    return true;
}

static u8 n_tty_map_char(const tty_struct *tty, u8 c)
{
    // Stripping comes first so that the case mapping sees the 7-bit value: 0xc1 becomes 0x41 and
    // then 0x61.
    if (n_i(tty, ISTRIP))
        c &= 0x7f;
    if (n_i(tty, IUCLC) && n_l(tty, IEXTEN))
        c = n_tty_tolower(c);
    return c;
}

// Closing path: only flow-control characters matter; nothing is stored.
static void n_tty_receive_char_closing(tty_struct *tty, u8 c, bool lookahead_done)
{
    c = n_tty_map_char(tty, c);
    if (n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
        return;
    // A signal character does not restart output here, although its signal is not sent on this
    // path either.
    if (tty->output_stopped && !tty->output_suspended && n_i(tty, IXANY) && c != n_cc(tty, VINTR) &&
        c != n_cc(tty, VQUIT) && c != n_cc(tty, VSUSP)) {
        start_tty(tty);
        n_tty_process_echoes(tty);
    }
}

// Flag bytes are not passed in, which is why plain_raw has to be set. With 4 bytes left before the
// end of the ring and 10 to store, it copies 4 and then 6; the caller's room limit protects unread
// data.
static void n_tty_receive_buf_real_raw(tty_struct *tty, const u8 *cp, size_t count)
{
    n_tty_state *ld = n_tty_data(tty);
    // at most two copies: up to the end of the ring, then from its start
    for (int i = 0; i < 2 && count; i++) {
        size_t head = N_TTY_MASK(ld->input_head);
        size_t n = min(count, (size_t)N_TTY_BUF_SIZE - head);
        memcpy(ld->input_buf + head, cp, n);
        ld->input_head += n;
        cp += n;
        count -= n;
    }
}

static void n_tty_receive_buf_raw(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_state *ld = n_tty_data(tty);
    u8 flag = TTY_NORMAL;
    while (count--) {
        // A null fp means that the whole chunk is normal; otherwise fp and cp advance in step.
        if (fp)
            flag = *fp++;
        if (likely(flag == TTY_NORMAL))
            put_tty_queue(*cp++, ld);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

static void n_tty_receive_buf_closing(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                                      bool lookahead_done)
{
    u8 flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        // Bytes with an error flag are skipped, but cp still moves on to stay level with fp.
        if (likely(flag == TTY_NORMAL))
            n_tty_receive_char_closing(tty, *cp, lookahead_done);
        cp++;
    }
}

static void n_tty_receive_buf_standard(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                                       bool lookahead_done)
{
    n_tty_state *ld = n_tty_data(tty);
    u8 flag = TTY_NORMAL;

    while (count--) {
        u8 c = *cp++;
        if (fp)
            flag = *fp++;

        // Tested before the flag, so a damaged character also uses up the literal-next state and
        // the one after it is treated normally.
        if (ld->literal_next) {
            ld->literal_next = 0;
            if (likely(flag == TTY_NORMAL))
                n_tty_receive_char(tty, n_tty_map_char(tty, c));
            else
                n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (unlikely(flag != TTY_NORMAL)) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        c = n_tty_map_char(tty, c);
        // With EXTPROC, characters are mapped but neither edited nor echoed here.
        if (n_l(tty, EXTPROC)) {
            put_tty_queue(c, ld);
            continue;
        }
        // One bit test keeps ordinary characters away from the long chain of comparisons.
        if (!test_bit(c, ld->special_chars)) {
            n_tty_receive_char(tty, c);
            continue;
        }
        n_tty_receive_char_special(tty, c, lookahead_done);
    }
}

static void __receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                          bool lookahead_done)
{
    n_tty_state *ld = n_tty_data(tty);
    // EXTPROC input can take the raw path only if no character needs mapping, as that path does
    // none.
    bool preops = n_i(tty, ISTRIP) || (n_i(tty, IUCLC) && n_l(tty, IEXTEN));
    // The leading bytes that lookahead has already handled. With 5 noted and 8 arriving, the first
    // 5 are marked as done and the other 3 are not; with 10 noted, all 8 are marked and 2 carry
    // over.
    size_t la_count = min(ld->lookahead_done_count, count);

    if (ld->plain_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ld->raw || (n_l(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->port_closing && !n_l(tty, EXTPROC)) {
        if (la_count > 0)
            n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
        if (count > la_count)
            n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr,
                                      count - la_count, false);
    } else {
        if (la_count > 0)
            n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
        if (count > la_count)
            n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr,
                                       count - la_count, false);
        // Echoes are pushed out once per chunk; flush_chars is an optional driver operation.
        n_tty_flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }
    ld->lookahead_done_count -= la_count;

    // In canonical mode n_tty_end_line has already published each finished line and woken its
    // reader, and an unfinished one must stay hidden.
    if (ld->canonical && !n_l(tty, EXTPROC))
        return;
    // Makes the bytes stored above visible to readers in one step, after the bytes themselves.
    smp_store_release(&ld->published_head, ld->input_head);
    if (n_tty_read_cnt(ld)) {
        kill_fasync(&tty->async_list, SIGIO, POLL_IN);
        wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
    }
}

// Asks the driver to throttle while the free room is below the threshold,
// unless a canonical line is still incomplete (its reader must get the
// line end to make room).
static void n_tty_check_throttle(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    if (ld->canonical && ld->line_head == ld->input_tail)
        return;
    for (;;) {
        // The intent is noted before the room is measured, so that a change made by a reader in
        // between can be noticed. The room is measured again for as long as tty_throttle_safe
        // returns nonzero.
        n_tty_set_flow_change(tty, TTY_FLOW_CHANGE_THROTTLE);
        if (receive_room(tty) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->pending_flow_change = TTY_FLOW_CHANGE_NONE;
}

static size_t n_tty_receive_buf_common(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                                       bool flow)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t rcvd = 0;
    int room;
    bool overflow = false;

    // Keeps settings and buffers in place against close and flush, and is the read lock that isig
    // swaps for a write lock.
    down_read(&tty->termios_rwsem);
    do {
        // fewer than one free byte: stop, or overwrite the last byte of an
        // over-long canonical line so that its line end can still arrive
        room = receive_room(tty);
        if (room <= 0) {
            overflow = ld->canonical && ld->line_head == ld->input_tail;
            // With a full buffer room is -1, so the head steps back and room becomes 1: the next
            // byte overwrites the last one. With room 0 the byte held back is still free, and no
            // step is needed.
            if (overflow && room < 0)
                ld->input_head--;
            room = overflow;
            // Set only for callers that can offer the rest again; n_tty_kick_worker later restarts
            // them.
            ld->input_blocked = flow && !room;
        }
        // Room is 0 or more by now; a negative value would turn into a huge size in this cast.
        size_t n = min(count, (size_t)room);
        if (!n)
            break;
        // while overflowing, a chunk that starts with a parity error is
        // skipped rather than stored
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n, false);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    } while (!test_bit(TTY_LDISC_SWITCHING, &tty->flags) && count);

    tty->input_room = (unsigned int)room;

    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        // A pty is not throttled from here. During overflow it is unthrottled so that more input,
        // including the missing line end, can arrive.
        if (overflow) {
            n_tty_set_flow_change(tty, TTY_FLOW_CHANGE_UNTHROTTLE);
            tty_unthrottle_safe(tty);
            tty->pending_flow_change = TTY_FLOW_CHANGE_NONE;
        }
    } else {
        n_tty_check_throttle(tty);
    }

    // A reader may have emptied the buffer before input_blocked was set and so seen no reason to
    // restart the work. Without this second look, input could wait for good.
    if (unlikely(ld->input_blocked && !chars_buffered(tty)))
        n_tty_kick_worker(tty);
    up_read(&tty->termios_rwsem);
    return rcvd;
}

static void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    // The count is dropped and flow is false, so bytes that do not fit are lost to this caller.
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static size_t n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    // Returns how much was taken, so that the caller can offer the remainder later.
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

// Flow-control characters seen early by the flip-buffer layer, before the
// buffer has room for them: act on START and STOP now, remember how many
// were looked at so they are not acted on twice.
static void n_tty_lookahead_flow_ctrl(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_state *ld = n_tty_data(tty);
    u8 flag = TTY_NORMAL;

    // Counted even without IXON, because __receive_buf subtracts these same bytes when they
    // arrive; the count must stay in step with the stream.
    ld->lookahead_done_count += count;
    if (!n_i(tty, IXON))
        return;
    while (count--) {
        if (fp)
            flag = *fp++;
        if (likely(flag == TTY_NORMAL))
            n_tty_receive_char_flow_ctrl(tty, *cp, false);
        cp++;
    }
}

static tty_ldisc_ops n_tty_ops = {
    .name = "n_tty",
    .line_count = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
    .lookahead_buf = n_tty_lookahead_flow_ctrl,
};

// Lets another discipline start from N_TTY's operations and override a few.
void n_tty_inherit_ops(tty_ldisc_ops *ops)
{
    *ops = n_tty_ops;
    // The whole structure has just been overwritten, so a caller has to set its owner and its
    // overrides after this call.
    ops->owner = nullptr;
}

void n_tty_init(void)
{
    (void)tty_register_ldisc(&n_tty_ops); // number 0 is always in range
}

// Registered early: every terminal opened later starts with N_TTY.
static int __init n_tty_register(void)
{
    n_tty_init();
    return 0;
}
// Core initcalls run before device initcalls, so this discipline is registered ahead of the null
// one.
core_initcall(n_tty_register);
