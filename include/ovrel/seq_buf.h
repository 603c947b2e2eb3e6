#pragma once
// Sequence buffers: text appended piece by piece into memory the caller owns,
// without a room check at every step. An append that does not fit leaves the
// contents as they were and marks the buffer overflowed (len = size + 1);
// every later append fails too, so the caller checks once at the end.
// The appenders do not NUL-terminate. One writer at a time (the caller's lock
// or per-CPU ownership).
#include <ovrel/compiler.h>
#include <ovrel/types.h>

struct path;
struct seq_file;

struct seq_buf {
    char *buffer;         // the caller's memory
    size_t size;          // its size in bytes
    size_t len;           // bytes used; size + 1 once overflowed
    size_t read_position; // bytes already copied out to user memory
};

static inline void seq_buf_clear(seq_buf *s)
{
    s->len = 0;
    s->read_position = 0;
}

static inline void seq_buf_init(seq_buf *s, char *buf, size_t size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const seq_buf *s) { return s->len > s->size; }

// The bytes in use: min(len, size).
static inline size_t seq_buf_used(const seq_buf *s) { return s->len < s->size ? s->len : s->size; }

// Appenders: 0 on success, -1 on overflow.
__printf(2, 3) int seq_buf_printf(seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(seq_buf *s, const char *str);
int seq_buf_putc(seq_buf *s, unsigned char c);
int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii);
// Characters added, or -1 (overflow).
int seq_buf_path(seq_buf *s, const path *path, const char *esc);

// Copies the unread part to user memory: bytes copied, 0 for cnt 0, -16 when
// everything was read, -14 when nothing could be copied.
[[nodiscard]] int seq_buf_to_user(seq_buf *s, char __user *ubuf, size_t cnt);
int seq_buf_print_seq(seq_file *m, seq_buf *s);
