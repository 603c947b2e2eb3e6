#pragma once
// The default line discipline's per-terminal state and the helpers its input
// side (n_tty.cpp) and its read, write and echo side (n_tty_io.cpp) share.
#include <ovrel/tty.h>
#include <ovrel/tty_ldisc.h>
#include <ovrel/mutex.h>
#include <ovrel/bitmap.h>

#define N_TTY_BUF_SIZE 4096
#define N_TTY_MASK(x) ((x) & (N_TTY_BUF_SIZE - 1))

// Throttle when the free room falls below this; unthrottle when at most this
// much is buffered.
#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128
// Writers are woken, and poll reports writable, below this many characters
// held by the driver.
#ifndef WAKEUP_CHARS
#define WAKEUP_CHARS 256
#endif

// Echo queue operations: 0xff then one of these (any other byte: echo that
// control character as a caret and the character XOR 0x40).
#define ECHO_OP_START 0xff
#define ECHO_OP_MOVE_BACK_COL 0x80
#define ECHO_OP_SET_CANON_COL 0x81
#define ECHO_OP_ERASE_TAB 0x82

// A control character set to this is disabled; an end-of-file mark is stored
// as it.
#define N_TTY_DISABLED_CHAR 0

#define ECHO_COMMIT_WATERMARK 256
#define ECHO_BLOCK 256
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))

// Per-terminal state, attached to the tty's `ldisc_private` from open to
// close. One zeroed allocation of about 9 KB.
struct n_tty_state {
    // producer side (the flip-buffer work)
    size_t input_head;     // free-running; position = index mod 4096
    size_t published_head; // last index published to non-canonical readers
    size_t line_head;      // end of the last complete canonical line
    size_t echo_head;      // producer index into echo_queue
    size_t echo_ready;     // end of echo data handed to output
    size_t echo_marked;    // end of echo data committed by the receive side
    DECLARE_BITMAP(special_chars, 256);
    unsigned long overrun_time;
    int overrun_count;
    // input stopped because the buffer was full under flow control: the
    // flip-buffer work is restarted when room appears
    bool input_blocked;
    unsigned char literal_next : 1, erasing : 1, raw : 1, plain_raw : 1, canonical : 1,
        forced_line : 1;
    u8 input_buf[N_TTY_BUF_SIZE];
    DECLARE_BITMAP(line_end_flags, N_TTY_BUF_SIZE);
    u8 echo_queue[N_TTY_BUF_SIZE];

    // consumer side (readers)
    size_t input_tail;
    size_t line_start;
    size_t lookahead_done_count;

    // output side
    unsigned int column;
    unsigned int line_start_column;
    size_t echo_tail;

    mutex atomic_read_lock; // one reader at a time
    mutex output_lock;      // output processing and echo output to the driver
};

static inline n_tty_state *n_tty_data(const tty_struct *tty)
{
    return (n_tty_state *)tty->ldisc_private;
}

static inline bool n_i(const tty_struct *tty, u32 f) { return tty->termios.c_iflag & f; }
static inline bool n_o(const tty_struct *tty, u32 f) { return tty->termios.c_oflag & f; }
static inline bool n_c(const tty_struct *tty, u32 f) { return tty->termios.c_cflag & f; }
static inline bool n_l(const tty_struct *tty, u32 f) { return tty->termios.c_lflag & f; }
static inline u8 n_cc(const tty_struct *tty, unsigned int i) { return tty->termios.c_cc[i]; }

static inline size_t n_tty_read_cnt(const n_tty_state *ld) { return ld->input_head - ld->input_tail; }
static inline u8 n_tty_read_buf(const n_tty_state *ld, size_t i)
{
    return ld->input_buf[N_TTY_MASK(i)];
}
static inline u8 *n_tty_read_buf_addr(n_tty_state *ld, size_t i)
{
    return &ld->input_buf[N_TTY_MASK(i)];
}
static inline u8 n_tty_echo_buf(const n_tty_state *ld, size_t i)
{
    return ld->echo_queue[N_TTY_MASK(i)];
}

// A control character in the echo sense: 0-31 and DEL.
static inline bool n_tty_iscntrl(u8 c) { return c < 0x20 || c == 0x7f; }
static inline bool n_tty_isalnum(u8 c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static inline u8 n_tty_tolower(u8 c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }
static inline u8 n_tty_toupper(u8 c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }
// A UTF-8 continuation byte, when the terminal is in UTF-8 mode.
static inline bool n_tty_is_continuation(u8 c, const tty_struct *tty)
{
    return n_i(tty, IUTF8) && (c & 0xc0) == 0x80;
}

// Marks the flow-control decision about to be taken (safe throttling: a
// racing caller sees that its decision is stale).
static inline void n_tty_set_flow_change(tty_struct *tty, int val)
{
    tty->pending_flow_change = val;
    smp_mb();
}

// Shared between the two halves.
void n_tty_kick_worker(tty_struct *tty);
void n_tty_check_unthrottle(tty_struct *tty);
void n_tty_commit_echoes(tty_struct *tty);
void n_tty_process_echoes(tty_struct *tty);
void n_tty_flush_echoes(tty_struct *tty);
// Output processing of one character (output_lock held); the bytes written
// or -1 without room.
int n_tty_do_output_char(u8 c, tty_struct *tty, int space);
int n_tty_process_output(u8 c, tty_struct *tty);

ssize_t n_tty_read(tty_struct *tty, file *file, u8 *kbuf, size_t nr, void **cookie,
                   unsigned long offset);
ssize_t n_tty_write(tty_struct *tty, file *file, const u8 *buf, size_t nr);
__poll_t n_tty_poll(tty_struct *tty, file *file, poll_table *wait);
int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
void n_tty_write_wakeup(tty_struct *tty);
