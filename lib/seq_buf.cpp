// Sequence buffers: bounded, sticky-overflow text assembly in memory the
// caller owns. A buffer of size 0 is a caller mistake that warns on every
// append (the append then goes on and overflows).
#include <ovrel/seq_buf.h>
#include <ovrel/bug.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/hexdump.h>
#include <ovrel/kernel.h>
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

// Appends formatted text, strings, single bytes, raw memory, hex and paths to a fixed buffer, then
// hands the result to a seq_file or to user space. An append that fits advances len; one that does
// not sets len to size + 1 and returns -1. That value fails both the len < size test and the fit
// test, so later appends fail too and a caller may check once at the end. Reading to user space
// moves a separate read_position and leaves len alone. No lock is taken here, so users sharing a
// buffer must serialise themselves.
static inline void seq_buf_set_overflow(seq_buf *s) { s->len = s->size + 1; }

// Filling the buffer exactly is allowed: with size 16 and len 10, 6 more bytes fit and 7 do not.
static inline bool seq_buf_can_fit(const seq_buf *s, size_t len)
{
    return s->len + len <= s->size;
}

int seq_buf_print_seq(seq_file *m, seq_buf *s)
{
    return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args)
{
    int len;

    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        // vsnprintf() returns the length the whole text needs, even when it had to cut it. With
        // size 16 and len 10, 5 characters give 15 and are kept, while 6 give 16 and overflow.
        len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // the text and its terminator must fit
        if (s->len + len < s->size) {
            s->len += len;
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
    va_list ap;
    int ret;

    va_start(ap, fmt);
    ret = seq_buf_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary)
{
    int ret;

    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
        if (s->len + ret < s->size) {
            s->len += ret;
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    // the longest line: 32 bytes as single-byte groups, the gap, the text
    char linebuf[32 * 3 + 2 + 32 + 1];
    size_t i, linelen, remaining = len;
    int ret;

    // Falling back to 16 also keeps each line within linebuf.
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (i = 0; i < len; i += rowsize) {
        // The last row may be short: 20 bytes at rowsize 16 give rows of 16 and 4.
        linelen = min(remaining, (size_t)rowsize);
        remaining -= linelen;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
            break;
        }
        if (ret)
            return ret;
    }
    return 0;
}

int seq_buf_puts(seq_buf *s, const char *str)
{
    size_t len = strlen(str);

    WARN_ON(s->size == 0);
    // room for the terminator too, which is written but not counted
    len += 1;
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, str, len);
        // The next append overwrites the terminator: "abc" at len 0 copies 4 bytes but leaves len
        // at 3.
        s->len += len - 1;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_putc(seq_buf *s, unsigned char c)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = (char)c;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

#define MAX_MEMHEX_BYTES 8U
// Two digits per byte plus a trailing space, 17 in all; no terminator is needed because
// seq_buf_putmem() takes a length.
#define HEX_CHARS (MAX_MEMHEX_BYTES * 2 + 1)

int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len)
{
    char hex[HEX_CHARS];
    const u8 *data = (const u8 *)mem;
    unsigned int group, j;

    WARN_ON(s->size == 0);
    while (len) {
        group = min(len, MAX_MEMHEX_BYTES);
        // last byte first: a group reads as a little-endian number
        j = 0;
        // The test comes before the decrement, so the unsigned index ends cleanly after 0. Bytes
        // 01 02 03 become "030201 ".
        for (unsigned int i = group; i-- > 0;) {
            hex[j++] = hex_asc_hi(data[i]);
            hex[j++] = hex_asc_lo(data[i]);
        }
        hex[j++] = ' ';

        seq_buf_putmem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        len -= group;
        data += group;
    }
    return 0;
}

// On success this returns the number of characters added, not 0 as the other appends do.
int seq_buf_path(seq_buf *s, const path *path, const char *esc)
{
    int res = -1;

    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        char *buf = s->buffer + s->len;
        size_t size = s->size - s->len;
        // d_path() builds the name at the end of the free space and returns its start, which lets
        // mangle_path() escape it towards the front of that same space.
        char *p = d_path(path, buf, (int)min(size, (size_t)INT_MAX));

        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = (int)(end - buf);
        }
    }
    if (res < 0)
        seq_buf_set_overflow(s);
    else
        s->len += res;
    return res;
}

int seq_buf_to_user(seq_buf *s, char __user *ubuf, size_t cnt)
{
    size_t len;
    unsigned long ret;

    if (!cnt)
        return 0;
    BUG_ON(cnt > INT_MAX);

    len = seq_buf_used(s);
    if (len <= s->read_position)
        return -EBUSY;
    len -= s->read_position;
    if (cnt > len)
        cnt = len;
    ret = copy_to_user(ubuf, s->buffer + s->read_position, cnt);
    // copy_to_user() returns the bytes left uncopied, and a partial copy counts as success: 100
    // requested with 30 left advances read_position by 70 and returns 70.
    if (ret == cnt)
        return -EFAULT;
    cnt -= ret;
    s->read_position += cnt;
    return (int)cnt;
}
