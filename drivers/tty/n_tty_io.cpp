// The default line discipline's read side (canonical lines and the
// VMIN/VTIME rules), write side with output post-processing, echo output,
// poll and its ioctls.
#include "n_tty_state.h"
#include <ovrel/tty_flip.h>
#include <ovrel/tty_port.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/kernel.h>
#include <ovrel/signal.h>
#include <ovrel/fasync.h>
#include <ovrel/jiffies.h>
#include <ovrel/poll.h>
#include <ovrel/fs.h>
#include <ovrel/fcntl.h>
#include <ovrel/uaccess.h>
#include <ovrel/string.h>
#include <ovrel/tty_audit.h>

// ---- output processing ----

int n_tty_do_output_char(u8 c, tty_struct *tty, int space)
{
    // The result is the driver room used, 0 for a character that is dropped, or -1 when the output
    // does not fit and the same character must be offered again. Both callers hold output_lock,
    // because the column and the room figure are shared by program output and echoes.
    n_tty_state *ld = n_tty_data(tty);

    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (n_o(tty, ONLRET))
            ld->column = 0;
        // The pair goes out whole or not at all. With one byte of room the result is -1, so a lone
        // carriage return is never left behind.
        if (n_o(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ld->line_start_column = ld->column = 0;
            (void)tty->ops->write(tty, (const u8 *)"\r\n", 2); // room was checked
            return 2;
        }
        ld->line_start_column = ld->column;
        break;
    case '\r':
        // Zero means handled without output. n_tty_process_output treats only negative results as
        // failure, so its caller moves past the character.
        if (n_o(tty, ONOCR) && ld->column == 0)
            return 0;
        // The replaced character goes straight to the driver at the end of the function. It does
        // not pass through the ONLCR case above, so it stays a single newline.
        if (n_o(tty, OCRNL)) {
            c = '\n';
            if (n_o(tty, ONLRET))
                ld->line_start_column = ld->column = 0;
            break;
        }
        ld->line_start_column = ld->column = 0;
        break;
    case '\t': {
        // Distance to the next multiple of 8: column 10 gives 8 - 2 = 6 and ends at 16, while
        // column 8 gives a full 8.
        unsigned int spaces = 8 - (ld->column & 7);
        // With XTABS the tab is expanded here and uses as many bytes of room as spaces. Otherwise
        // one tab byte is sent and only the column moves by that distance.
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if ((unsigned int)space < spaces)
                return -1;
            ld->column += spaces;
            (void)tty->ops->write(tty, (const u8 *)"        ", spaces); // room was checked
            return (int)spaces;
        }
        ld->column += spaces;
        break;
    }
    case '\b':
        if (ld->column > 0)
            ld->column--;
        break;
    default:
        if (!n_tty_iscntrl(c)) {
            if (n_o(tty, OLCUC))
                c = n_tty_toupper(c);
            // Continuation bytes leave the column alone, so a character of several bytes counts as
            // one position. Tab expansion and tab erasing depend on that.
            if (!n_tty_is_continuation(c, tty))
                ld->column++;
        }
        break;
    }
    (void)tty_put_char(tty, c); // room was checked
    return 1;
}

// Sends one character that process_output_block stopped at. The room is read and used under one
// hold of output_lock, so echoes cannot take it in between. On -1 the caller keeps the character
// and retries it after waiting.
int n_tty_process_output(u8 c, tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    mutex_lock(&ld->output_lock);
    int space = (int)tty_write_room(tty);
    int ret = n_tty_do_output_char(c, tty, space);
    mutex_unlock(&ld->output_lock);
    return ret < 0 ? -1 : 0;
}

// Writes the longest run that needs no translation in one driver call,
// tracking the column; the caller handles the character that stopped it.
static ssize_t process_output_block(tty_struct *tty, const u8 *buf, size_t nr)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t i;

    mutex_lock(&ld->output_lock);
    unsigned int space = tty_write_room(tty);
    if (!space) {
        mutex_unlock(&ld->output_lock);
        return 0;
    }
    // Only as much as fits is scanned, so the column is not advanced for bytes there is no room
    // for. When the run ends here, the caller offers the next byte to n_tty_process_output, which
    // reports a full driver.
    if (nr > space)
        nr = space;
    for (i = 0; i < nr; i++) {
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (n_o(tty, ONLRET))
                ld->column = 0;
            // Stops with i at the newline. For "ab\ncd" the block writes "ab" and returns 2,
            // n_tty_process_output sends the newline as two bytes, and the next block starts at
            // "cd".
            if (n_o(tty, ONLCR))
                goto out;
            ld->line_start_column = ld->column;
            break;
        case '\r':
            if (n_o(tty, ONOCR) && ld->column == 0)
                goto out;
            if (n_o(tty, OCRNL))
                goto out;
            ld->line_start_column = ld->column = 0;
            break;
        // A tab always ends the run, because its width depends on the column and it may have to
        // become spaces.
        case '\t':
            goto out;
        case '\b':
            if (ld->column > 0)
                ld->column--;
            break;
        default:
            if (!n_tty_iscntrl(c)) {
                if (n_o(tty, OLCUC))
                    goto out;
                if (!n_tty_is_continuation(c, tty))
                    ld->column++;
            }
            break;
        }
    }
out:
    // When the first byte already needs translation the driver is not called, and the 0 returned
    // sends the caller directly to the single-character path.
    ssize_t n = i ? tty->ops->write(tty, buf, i) : 0;
    mutex_unlock(&ld->output_lock);
    return n;
}

// ---- echo output ----

// Outputs committed echo bytes (output_lock held) until the driver's room
// runs out; returns the room used.
static size_t __process_echoes(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    unsigned int space = tty_write_room(tty), old_space = space;
    // Progress is kept in a local copy and stored once at the end. An entry that does not fit
    // leaves it unchanged, so the next call starts again at that entry.
    size_t tail = ld->echo_tail;

    while (N_TTY_MASK(ld->echo_ready) != N_TTY_MASK(tail)) {
        u8 c = n_tty_echo_buf(ld, tail);
        if (c != ECHO_OP_START) {
            if (n_o(tty, OPOST)) {
                // Ordinary echo bytes share the post-processing and the column with program
                // output, so an echoed newline may use two bytes of room.
                int n = n_tty_do_output_char(c, tty, (int)space);
                if (n < 0)
                    break;
                space -= (unsigned int)n;
            } else {
                if (!space)
                    break;
                (void)tty_put_char(tty, c); // room was checked
                space--;
            }
            tail++;
            continue;
        }
        // an operation whose bytes are not all stored yet waits
        if (N_TTY_MASK(ld->echo_ready) == N_TTY_MASK(tail + 1))
            goto not_yet_stored;
        // The byte after ECHO_OP_START selects the operation. ERASE_TAB is three bytes long with
        // its operand, and all other operations are two.
        u8 op = n_tty_echo_buf(ld, tail + 1);
        bool no_room = false;
        switch (op) {
        case ECHO_OP_ERASE_TAB: {
            if (N_TTY_MASK(ld->echo_ready) == N_TTY_MASK(tail + 2))
                goto not_yet_stored;
            unsigned int num_chars = n_tty_echo_buf(ld, tail + 2);
            // counted from the line start: add where the line started
            if (!(num_chars & 0x80))
                num_chars += ld->line_start_column;
            // Backspaces needed to undo a tab. With 3 characters before it and a line start at
            // column 10, 13 & 7 is 5, so 3 are sent. With bit 0x80 set the line start is not
            // added: 0x85 also gives 5, and so 3.
            unsigned int num_bs = 8 - (num_chars & 7);
            // The backspaces are sent together or not at all. Erasing part of a tab and then
            // repeating the entry would move the cursor back too far.
            if (num_bs > space) {
                no_room = true;
                break;
            }
            space -= num_bs;
            while (num_bs--) {
                (void)tty_put_char(tty, '\b');
                if (ld->column > 0)
                    ld->column--;
            }
            tail += 3;
            break;
        }
        case ECHO_OP_SET_CANON_COL:
            // Later ERASE_TAB counts are relative to this column. The operation produces no output
            // and so needs no room.
            ld->line_start_column = ld->column;
            tail += 2;
            break;
        case ECHO_OP_MOVE_BACK_COL:
            if (ld->column > 0)
                ld->column--;
            tail += 2;
            break;
        case ECHO_OP_START:
            // A doubled start byte stands for the literal byte. It is the one case here that sends
            // ECHO_OP_START itself to the driver.
            if (!space) {
                no_room = true;
                break;
            }
            (void)tty_put_char(tty, ECHO_OP_START);
            ld->column++;
            space--;
            tail += 2;
            break;
        default:
            // a control character as ^X
            if (space < 2) {
                no_room = true;
                break;
            }
            (void)tty_put_char(tty, '^');
            (void)tty_put_char(tty, op ^ 0x40);
            ld->column += 2;
            space -= 2;
            tail += 2;
            break;
        }
        if (no_room)
            break;
    }

    // close to overrunning the queue before the next commit: drop whole
    // entries at the tail
    while (ld->echo_ready > tail && ld->echo_ready - tail >= ECHO_DISCARD_WATERMARK) {
        // Steps by the full length of each entry: 3, 2 or 1 bytes. Stopping inside an operation
        // would make its operand be taken for an ordinary character later.
        if (n_tty_echo_buf(ld, tail) == ECHO_OP_START) {
            if (n_tty_echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }
not_yet_stored:
    // Incomplete operations jump here past the discard loop, so the tail still points at their
    // start byte.
    ld->echo_tail = tail;
    return old_space - space;
}

void n_tty_commit_echoes(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t head = ld->echo_head;
    // The mark is set even when the function returns early below. n_tty_process_echoes can then
    // output amounts too small for a block.
    ld->echo_marked = head;
    // The backlog left from the last attempt, compared with the new one to detect a crossed
    // boundary. With a block of 256, going from 250 to 260 gives 4 against 250 and output goes
    // ahead, while 260 to 270 gives 14 against 4 and returns.
    size_t old = ld->echo_ready - ld->echo_tail;
    size_t nr = head - ld->echo_tail;
    // output in blocks: only when a new block boundary was crossed
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
        return;
    mutex_lock(&ld->output_lock);
    ld->echo_ready = head;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ld->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Outputs everything up to the last mark, whatever its size. n_tty_write calls this first, so
// pending echoes appear before the new output.
void n_tty_process_echoes(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    if (ld->echo_marked == ld->echo_tail)
        return;
    mutex_lock(&ld->output_lock);
    ld->echo_ready = ld->echo_marked;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ld->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void n_tty_flush_echoes(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    // Unlike n_tty_process_echoes this goes up to echo_head, including bytes not yet marked. It
    // has nothing to do when both echo flags are off or all bytes are already released for output.
    if ((!n_l(tty, ECHO) && !n_l(tty, ECHONL)) || ld->echo_ready == ld->echo_head)
        return;
    mutex_lock(&ld->output_lock);
    ld->echo_ready = ld->echo_head;
    (void)__process_echoes(tty); // the receive path flushes the driver itself
    mutex_unlock(&ld->output_lock);
}

// ---- reading ----

static size_t chars_buffered(const n_tty_state *ld) { return ld->input_head - ld->input_tail; }

void n_tty_check_unthrottle(tty_struct *tty)
{
    n_tty_state *ld = n_tty_data(tty);
    // A pty has no line to unthrottle. Its peer is woken instead, so that a writer there can
    // continue.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (chars_buffered(ld) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        n_tty_kick_worker(tty);
        tty_wakeup(tty->peer);
        return;
    }
    for (;;) {
        // The intended change is announced before the buffer level is checked, and again on each
        // round. The loop repeats for as long as tty_unthrottle_safe returns nonzero.
        n_tty_set_flow_change(tty, TTY_FLOW_CHANGE_UNTHROTTLE);
        if (chars_buffered(ld) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->pending_flow_change = TTY_FLOW_CHANGE_NONE;
}

// Whether a reader (or, with poll, a poller) has something to take.
static bool input_available_p(const tty_struct *tty, bool poll)
{
    const n_tty_state *ld = n_tty_data(tty);
    // With VMIN 5 and VTIME 0, poll reports input only from 5 characters on. A reader passes false
    // and gets 1, since n_tty_read collects up to the minimum itself.
    size_t amt = poll && !n_cc(tty, VTIME) && n_cc(tty, VMIN) ? n_cc(tty, VMIN) : 1;
    if (ld->canonical && !n_l(tty, EXTPROC))
        return ld->line_head != ld->input_tail;
    // The acquire load makes the bytes below published_head visible before they are copied.
    return smp_load_acquire(&ld->published_head) - ld->input_tail >= amt;
}

// In canonical mode without ECHO what was read is wiped: no password stays
// in the buffer.
static void zero_buffer(const tty_struct *tty, u8 *buffer, size_t size)
{
    if (n_l(tty, ICANON) && !n_l(tty, ECHO))
        memset(buffer, 0, size);
}

static void tty_copy(tty_struct *tty, u8 *to, size_t tail, size_t n)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t size = N_TTY_BUF_SIZE - tail;
    u8 *from = n_tty_read_buf_addr(ld, tail);
    // The piece wraps: the part up to the end of the ring is copied first, then the rest from its
    // start. Each part is audited and copied before it is wiped.
    if (n > size) {
        tty_audit_add_data(tty, from, size);
        memcpy(to, from, size);
        zero_buffer(tty, from, size);
        to += size;
        n -= size;
        from = ld->input_buf;
    }
    tty_audit_add_data(tty, from, n);
    memcpy(to, from, n);
    zero_buffer(tty, from, n);
}

// Non-canonical copy of one contiguous piece; true when more remains.
static bool copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t head = smp_load_acquire(&ld->published_head);
    size_t tail = N_TTY_MASK(ld->input_tail);
    // Limited to the end of the ring, so data that wraps takes two calls. The true result tells
    // n_tty_read to ask for the second piece.
    size_t n = min(head - ld->input_tail, (size_t)N_TTY_BUF_SIZE - tail);
    n = min(*nr, n);
    if (!n)
        return false;
    u8 *from = n_tty_read_buf_addr(ld, tail);
    memcpy(*kbp, from, n);
    // Must be worked out before zero_buffer, which may clear the byte being compared.
    bool is_eof = n == 1 && *from == n_cc(tty, VEOF);
    tty_audit_add_data(tty, from, n);
    zero_buffer(tty, from, n);
    // The release store comes after the copy and the wipe. Once the tail has moved, the receive
    // side may refill these slots.
    smp_store_release(&ld->input_tail, ld->input_tail + n);
    // canonical with EXTPROC: a lone end-of-file character reads as nothing
    if (n_l(tty, EXTPROC) && ld->canonical && is_eof && head == ld->input_tail)
        return false;
    *kbp += n;
    *nr -= n;
    return head != ld->input_tail;
}

// Canonical copy up to the end of the current line, found through the
// line-end bitmap; true when the line continues past the caller's buffer.
static bool canon_copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_state *ld = n_tty_data(tty);
    size_t n = min(*nr, smp_load_acquire(&ld->line_head) - ld->input_tail);
    size_t tail = N_TTY_MASK(ld->input_tail);
    size_t size = min(tail + n, (size_t)N_TTY_BUF_SIZE);
    size_t eol = find_next_bit(ld->line_end_flags, size, tail);
    size_t more = n - (size - tail);
    bool found;
    if (eol == N_TTY_BUF_SIZE && more) {
        // the line wraps: look on from the start of the ring
        eol = find_first_bit(ld->line_end_flags, more);
        found = eol != more;
    } else {
        found = eol != size;
    }
    n = eol - tail;
    // A line that wraps makes the subtraction underflow. In a ring of 4096 with the tail at 4090
    // and the line end at slot 3, adding the ring size turns it into 9, the characters before the
    // line end.
    if (n > N_TTY_BUF_SIZE)
        n += N_TTY_BUF_SIZE;
    // c is what leaves the ring and n is what the caller gets. For "ab" ended by an end-of-file
    // mark they are 3 and 2. A mark alone gives 1 and 0, which the reader sees as end of file.
    size_t c = n + found;
    // the line end is copied unless it is an end-of-file mark
    if (!found || n_tty_read_buf(ld, eol) != N_TTY_DISABLED_CHAR)
        n = c;

    tty_copy(tty, *kbp, tail, n);
    *kbp += n;
    *nr -= n;
    // Cleared before the tail is released. Afterwards the slot may be reused, and the old bit
    // would end a later line in the wrong place.
    if (found)
        clear_bit(eol, ld->line_end_flags);
    smp_store_release(&ld->input_tail, ld->input_tail + c);

    if (found) {
        // When forced_line is set, line_start keeps its value and the flag is used up by this one
        // line.
        if (!ld->forced_line)
            ld->line_start = ld->input_tail;
        else
            ld->forced_line = 0;
        (void)tty_audit_push(); // -1 only says auditing is off
        return false;
    }
    return ld->input_tail != ld->line_head;
}

// A continuation call with no room: step over an end-of-file mark that
// ends the line being read.
static void canon_skip_eof(n_tty_state *ld)
{
    // Needed when the text exactly fills the caller's buffer. With "ab", a mark and a 2-byte
    // buffer, the mark is still in the ring. Left there, it would make the next read return 0 as a
    // false end of file.
    size_t tail = ld->input_tail;
    if (tail == ld->line_head)
        return;
    if (!test_bit(N_TTY_MASK(tail), ld->line_end_flags) ||
        n_tty_read_buf(ld, tail) != N_TTY_DISABLED_CHAR)
        return;
    clear_bit(N_TTY_MASK(tail), ld->line_end_flags);
    smp_store_release(&ld->input_tail, tail + 1);
}

// A background reader of its controlling terminal gets SIGTTIN; the console
// node is exempt.
static int job_control(tty_struct *tty, file *file)
{
    if (file->f_op->write_iter == redirected_tty_write)
        return 0;
    return __tty_check_change(tty, SIGTTIN);
}

// A read may take several calls. The first takes atomic_read_lock and then termios_rwsem, and if
// more remains it sets the cookie and returns with both held. The caller must keep calling until
// the cookie is null again, passing nr 0 if its buffer is full, or the locks are never released.
ssize_t n_tty_read(tty_struct *tty, file *file, u8 *kbuf, size_t nr, void **cookie,
                   unsigned long offset) __no_thread_safety_analysis /* locks stay held across continuation calls */
{
    n_tty_state *ld = n_tty_data(tty);
    u8 *kb = kbuf;

    if (*cookie) {
        if (ld->canonical && !n_l(tty, EXTPROC)) {
            if (!nr)
                canon_skip_eof(ld);
            else if (canon_copy_from_read_buf(tty, &kb, &nr))
                return kb - kbuf;
        } else {
            if (copy_from_read_buf(tty, &kb, &nr))
                return kb - kbuf;
        }
        // the sequence ends: release what its first call took
        n_tty_kick_worker(tty);
        n_tty_check_unthrottle(tty);
        up_read(&tty->termios_rwsem);
        mutex_unlock(&ld->atomic_read_lock);
        *cookie = nullptr;
        return kb - kbuf;
    }

    ssize_t retval = job_control(tty, file);
    if (retval < 0)
        return retval;

    // A non-blocking reader does not wait for another reader either: a busy lock gives -EAGAIN at
    // once.
    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&tty->termios_rwsem);

    // canonical: no limit, one line; VMIN > 0: VMIN characters, VTIME an
    // inter-character timer; VMIN = 0: VTIME the total time (0: poll once)
    size_t minimum = 0;
    long time = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ld->canonical) {
        // In canonical mode the minimum stays 0, so the loop ends after one line even if that line
        // copied no bytes.
        minimum = n_cc(tty, VMIN);
        if (minimum) {
            time = (HZ / 10) * n_cc(tty, VTIME);
        } else {
            // VTIME counts tenths of a second, so 5 allows half a second in all. With 0 the
            // timeout is 0, and the first pass that finds no input ends the read.
            timeout = (HZ / 10) * n_cc(tty, VTIME);
            minimum = 1;
        }
    }
    bool packet = tty->packet_mode;
    size_t old_tail = ld->input_tail;

    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        if (packet && tty->peer->packet_status) {
            // A status byte is returned alone. Data already copied goes out first, and the status
            // waits for the next read.
            if (kb != kbuf)
                break;
            // Reading and clearing under the peer's lock is one step, so a status bit set in
            // between is not lost.
            spin_lock_irq(&tty->peer->job_lock);
            u8 cs = tty->peer->packet_status;
            tty->peer->packet_status = 0;
            spin_unlock_irq(&tty->peer->job_lock);
            *kb++ = cs;
            nr--;
            break;
        }

        if (!input_available_p(tty, false)) {
            // The semaphore is dropped while pending input is pushed through, so a termios change
            // is not held up. The mode may differ afterwards, so availability is tested again.
            up_read(&tty->termios_rwsem);
            tty_buffer_flush_work(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available_p(tty, false)) {
                // Tested only after the flush found nothing, so data sent before the peer closed
                // is delivered before -EIO.
                if (test_bit(TTY_PEER_CLOSED, &tty->flags)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(file))
                    break;
                if (test_bit(TTY_HANGING_UP, &tty->flags))
                    break;
                if (!timeout)
                    break;
                if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_SWITCHING, &tty->flags)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&tty->termios_rwsem);
                // Returns the time left, so in the VMIN 0 case repeated wakeups share one total
                // limit. At 0, the next pass without input leaves the loop with what was
                // collected.
                timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }

        if (ld->canonical && !n_l(tty, EXTPROC)) {
            if (canon_copy_from_read_buf(tty, &kb, &nr))
                goto more_to_be_read;
        } else {
            if (packet && kb == kbuf) {
                *kb++ = TIOCPKT_DATA;
                nr--;
            }
            // More data alone does not end the call. Below the minimum the loop goes on, for
            // example to fetch the second piece of wrapped input.
            if (copy_from_read_buf(tty, &kb, &nr) && (size_t)(kb - kbuf) >= minimum)
                goto more_to_be_read;
        }

        n_tty_check_unthrottle(tty);
        if ((size_t)(kb - kbuf) >= minimum)
            break;
        // Restarts the timer after each copy. The wait for the first character has no limit when
        // VMIN is set, because timeout only becomes finite here.
        if (time)
            timeout = time;
    }
    if (old_tail != ld->input_tail) {
        // Orders the new input_tail before the reads in n_tty_kick_worker, so that it does not
        // decide on old values.
        smp_mb();
        n_tty_kick_worker(tty);
    }
    up_read(&tty->termios_rwsem);
    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ld->atomic_read_lock);
    // Bytes already copied take precedence over an error such as -EAGAIN or -ERESTARTSYS.
    if (kb - kbuf)
        retval = kb - kbuf;
    return retval;

more_to_be_read:
    // the locks stay held until the call that clears the cookie
    remove_wait_queue(&tty->read_wait, &wait);
    *cookie = cookie;
    return kb - kbuf;
}

// ---- writing ----

ssize_t n_tty_write(tty_struct *tty, file *file, const u8 *buf, size_t nr)
{
    const u8 *b = buf;
    ssize_t retval = 0;
    n_tty_state *ld = n_tty_data(tty);

    // a background writer with TOSTOP gets SIGTTOU; the console node is exempt
    if (n_l(tty, TOSTOP) && file->f_op->write_iter != redirected_tty_write) {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }

    down_read(&tty->termios_rwsem);
    n_tty_process_echoes(tty);

    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        // Checked on every pass, including after each wakeup. The error only reaches the caller
        // when nothing was written, since the final return prefers the byte count.
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(file) || (tty->peer && !tty->peer->count)) {
            retval = -EIO;
            break;
        }
        if (n_o(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    // A full driver is no failure here: the loop is left and the code below
                    // flushes, then waits or returns -EAGAIN.
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= (size_t)num;
                if (nr == 0)
                    break;
                // The character did not fit, so b still points at it and it is tried again after
                // the wait.
                if (n_tty_process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            while (nr > 0) {
                // The lock is held for one driver call at a time, so echoes can be output between
                // the pieces of a long raw write.
                mutex_lock(&ld->output_lock);
                ssize_t num = tty->ops->write(tty, b, nr);
                mutex_unlock(&ld->output_lock);
                if (num < 0) {
                    retval = num;
                    goto break_out;
                }
                if (!num)
                    break;
                b += num;
                nr -= (size_t)num;
            }
        }
        if (!nr)
            break;
        if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_SWITCHING, &tty->flags)) {
            retval = -EAGAIN;
            break;
        }
        // Dropped for the sleep so that termios can change meanwhile. OPOST is read again on the
        // next pass.
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    // Only a write that ended short, with someone registered for SIGIO, asks for a wakeup.
    // n_tty_write_wakeup clears the bit and sends the signal, so each short write arms it anew.
    if (nr && tty->async_list)
        set_bit(TTY_WANT_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    return (b - buf) ? b - buf : retval;
}

void n_tty_write_wakeup(tty_struct *tty)
{
    clear_bit(TTY_WANT_WRITE_WAKEUP, &tty->flags);
    kill_fasync(&tty->async_list, SIGIO, POLL_OUT);
}

// ---- poll and ioctls ----

__poll_t n_tty_poll(tty_struct *tty, file *file, poll_table *wait)
{
    __poll_t mask = 0;

    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    if (input_available_p(tty, true)) {
        mask |= EPOLLIN | EPOLLRDNORM;
    } else {
        // Input may still be waiting in the port's buffer, so it is pushed through before the
        // terminal is reported as not readable.
        tty_buffer_flush_work(tty->port);
        if (input_available_p(tty, true))
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    if (tty->packet_mode && tty->peer->packet_status)
        mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
    if (test_bit(TTY_PEER_CLOSED, &tty->flags))
        mask |= EPOLLHUP;
    if (tty_hung_up_p(file))
        mask |= EPOLLHUP;
    // Writable needs more than room: no writer may hold atomic_write_lock, and the driver's
    // backlog must be below WAKEUP_CHARS.
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty) > 0)
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

// Characters of complete lines waiting, without the end-of-file marks.
static unsigned int inq_canon(const n_tty_state *ld)
{
    if (ld->line_head == ld->input_tail)
        return 0;
    size_t head = ld->line_head, tail = ld->input_tail;
    size_t nr = head - tail;
    // Both conditions are needed: the same byte value without its line-end bit is data and still
    // counts. For "ab", a mark and "c\n" the result is 5 - 1 = 4.
    for (; N_TTY_MASK(head) != N_TTY_MASK(tail); tail++) {
        if (test_bit(N_TTY_MASK(tail), ld->line_end_flags) &&
            n_tty_read_buf(ld, tail) == N_TTY_DISABLED_CHAR)
            nr--;
    }
    return (unsigned int)nr;
}

int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    n_tty_state *ld = n_tty_data(tty);
    unsigned int num;

    switch (cmd) {
    case TIOCOUTQ:
        return put_user((int)tty_chars_in_buffer(tty), (int __user *)arg);
    case TIOCINQ:
        // Readers hold this semaphore shared, so taking it exclusively keeps them from moving the
        // tail or clearing line-end bits during the count.
        down_write(&tty->termios_rwsem);
        if (n_l(tty, ICANON) && !n_l(tty, EXTPROC))
            num = inq_canon(ld);
        else
            num = (unsigned int)(ld->published_head - ld->input_tail);
        up_write(&tty->termios_rwsem);
        return put_user((int)num, (int __user *)arg);
    default:
        return n_tty_ioctl_helper(tty, cmd, arg);
    }
}
