// Sequential files: buffer the text an iterator's show prints, hand it out
// in pieces of any size, grow the buffer when a record does not fit, and
// replay the iterator to a position after a seek.
#include <ovrel/seq_file.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/slab.h>
#include <ovrel/uio.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>
#include <ovrel/hexdump.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <ovrel/rculist.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// A seq_file hangs off file->private_data from seq_open to seq_release and carries an iterator's
// state between reads. Reads and seeks take m->lock, run start, show, next and stop, and let show
// append text at m->buf + m->count through the output helpers. A helper that runs out of room sets
// count to size instead of failing, and the read or replay then doubles the buffer and shows the
// record again. The unread text is the count bytes beginning at from, while index names the record
// to start with next. The rest supplies ready-made iterators for one-record files, per-open
// private data and walks over lists and hash chains.
static kmem_cache *seq_file_cache;

// Must run before the first seq_open, which allocates from this cache.
void __init seq_file_init(void)
{
    seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 0, SLAB_PANIC_ON_FAILURE, nullptr);
}

// A full buffer doubles as the overflow mark, so text that fills the buffer exactly also counts as
// not fitting.
static void seq_set_overflow(seq_file *m) { m->count = m->size; }

// The size limit is what ends the doubling in traverse and seq_read_iter: a record that never fits
// finally gives -ENOMEM instead of looping.
static void *seq_buf_alloc(size_t size)
{
    if (unlikely(size > SEQ_BUF_MAX))
        return nullptr;
    return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

// The op table is kept by pointer, so it must outlive the open file. No text buffer is allocated
// here; the zeroed object has a null buf and the first read or replay creates it.
int seq_open(struct file *file, const seq_operations *op)
{
    WARN_ON_ONCE(file->private_data);
    seq_file *p = (seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    file->private_data = p;
    mutex_init(&p->lock);
    p->op = op;
    p->file = file;
    // a position-less write makes no sense on generated text
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}

// Replays the iterator up to offset: 0, -EAGAIN (buffer grown, retry) or
// an error.
static int traverse(seq_file *m, loff_t offset)
{
    // Offset in the generated text at which the record now in the buffer begins.
    loff_t pos = 0;
    int error = 0;
    void *p;

    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        // The argument also sets m->size, which must match the allocation because the output
        // helpers rely on it for their bounds.
        m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &m->index);
    while (p) {
        error = (int)PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show means skip: its text is dropped and adds nothing to the
        // position.
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m))
            goto eoverflow;
        // The iterator moves on before the offset is tested, so index already names the record
        // after the buffered one. The next read hands out the buffered rest and then starts there
        // without repeating a record.
        p = m->op->next(m, p, &m->index);
        // The target lies inside this record. With records of 10 bytes and offset 25, the third
        // has pos 20 and count 10, so from becomes 5 and the last 5 bytes stay for the reader.
        if (pos + (loff_t)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += (loff_t)m->count;
        m->count = 0;
        if (pos == offset)
            break;
    }
    // stop also runs when p is null or an error pointer. A sequence that ends before offset still
    // returns 0, with an empty buffer.
    m->op->stop(m, p);
    return error;

eoverflow:
    m->op->stop(m, p);
    kvfree(m->buf);
    m->count = 0;
    // The old text is not carried over, since the retry resets index and count and replays from
    // the first record.
    m->buf = (char *)seq_buf_alloc(m->size <<= 1);
    return !m->buf ? -ENOMEM : -EAGAIN;
}

// Wraps the single user buffer for seq_read_iter and carries the position in and out through the
// kiocb.
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
    iovec iov = {.iov_base = buf, .iov_len = size};
    kiocb kiocb;
    iov_iter iter;
    init_sync_kiocb(&kiocb, file);
    iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
    kiocb.ki_pos = *ppos;
    ssize_t ret = seq_read_iter(&kiocb, &iter);
    *ppos = kiocb.ki_pos;
    return ret;
}

// Serves leftover text first, then finds one non-empty record that fits, then packs in further
// records while the reader has room. Returns the bytes copied, 0 at the end of the sequence, or an
// error only when nothing was copied.
ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter)
{
    seq_file *m = (seq_file *)iocb->ki_filp->private_data;
    size_t copied = 0;
    size_t n;
    void *p;
    int err = 0;

    if (!iov_iter_count(iter))
        return 0;
    mutex_lock(&m->lock);

    // a read from the start always restarts the iterator
    if (iocb->ki_pos == 0) {
        // When read_pos is 0 as well, the replay below does not run, so index and leftover text
        // have to be reset here.
        m->index = 0;
        m->count = 0;
    }
    // a read at another position than last time: replay to it
    if (unlikely(iocb->ki_pos != m->read_pos)) {
        while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
            ;
        // The state goes back to the start, so a later read at a non-zero position replays again
        // instead of trusting a half-moved iterator.
        if (err) {
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }
    if (!m->buf) {
        m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            goto enomem;
    }
    // text left over from the last read goes first
    if (m->count) {
        n = copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= n;
        m->from += n;
        copied += n;
        // If the leftover was taken whole, the read goes on even when the reader is now full; the
        // next record is then built and kept for the following read.
        if (m->count) // the reader took less than was there
            goto done;
    }
    // get a non-empty record, growing the buffer until it fits
    m->from = 0;
    // Each read ended with stop, so the iterator must be able to resume from index alone.
    p = m->op->start(m, &m->index);
    while (1) {
        // A null p gives err 0, which becomes the end-of-file result; an error pointer gives its
        // code.
        err = (int)PTR_ERR(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        // Skipped and empty records must not end the search, because returning 0 bytes would look
        // like the end of the file.
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &m->index);
            continue;
        }
        if (!seq_has_overflowed(m))
            goto fill;
        // stop comes before the reallocation and start follows it with the same index, so show
        // runs again for the same record and must tolerate that.
        m->op->stop(m, p);
        kvfree(m->buf);
        m->count = 0;
        m->buf = (char *)seq_buf_alloc(m->size <<= 1);
        if (!m->buf)
            goto enomem;
        p = m->op->start(m, &m->index);
    }
    // Reached at the end of the sequence or on an error; partial text is discarded and err decides
    // the result.
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // pack more records while the reader wants more
    while (1) {
        // offs marks the end of the last complete record, so a record that fails or does not fit
        // can be cut off again.
        size_t offs = m->count;
        loff_t pos = m->index;
        p = m->op->next(m, p, &m->index);
        // An index that stands still would make the next read start at a record already handed
        // out, so it is advanced here after the rate-limited message.
        if (pos == m->index) {
            static DEFINE_RATELIMIT_STATE(next_rs, 5 * HZ, 10);
            if (__ratelimit(&next_rs))
                pr_info("seq_file: buggy .next function %ps did not update position index\n",
                        (void *)m->op->next);
            m->index++;
        }
        if (!p || IS_ERR(p))
            break;
        // Record p has not been shown yet and index names it, so the next read starts with it.
        // With 60-byte records and a reader wanting 100, two are packed, 100 bytes are copied and
        // 20 stay with from at 100.
        if (m->count >= iov_iter_count(iter))
            break;
        err = m->op->show(m, p);
        if (err > 0) {
            m->count = offs; // skip this record
        } else if (err || seq_has_overflowed(m)) {
            // index still names the dropped record, so the next read meets it as its first record,
            // where the buffer can grow or the error can be returned.
            m->count = offs;
            break;
        }
    }
    m->op->stop(m, p);
    n = copy_to_iter(m->buf, m->count, iter);
    copied += n;
    m->count -= n;
    m->from = n;
done:
    // Text still waiting although nothing was copied means the copy to the reader faulted;
    // otherwise err holds 0 or the error code.
    if (unlikely(!copied)) {
        copied = m->count ? (size_t)-EFAULT : (size_t)(ssize_t)err;
    } else {
        // Both positions advance together, so a sequential reader never triggers a replay.
        iocb->ki_pos += (loff_t)copied;
        m->read_pos += (loff_t)copied;
    }
    mutex_unlock(&m->lock);
    return (ssize_t)copied;
enomem:
    err = -ENOMEM;
    goto done;
}

// Accepts only SEEK_SET and SEEK_CUR; other values of whence and negative targets give -EINVAL and
// leave the position alone. The replay happens here, so its errors come back from the seek.
loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    seq_file *m = (seq_file *)file->private_data;
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        fallthrough;
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        // When the target equals read_pos, the leftover text and the index are already right and
        // are kept.
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                // a failed replay leaves us at the start
                file->f_pos = 0;
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    mutex_unlock(&m->lock);
    return retval;
}

// Frees the buffer and the seq_file but neither op nor private_data; files opened with single_open
// or seq_open_private need their own release functions for those.
int seq_release(struct inode *inode, struct file *file)
{
    seq_file *m = (seq_file *)file->private_data;
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

// ---- output ----

void seq_vprintf(seq_file *m, const char *f, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        // vsnprintf returns the length the full text needs, without the terminator. With 10 bytes
        // of room, 9 characters fit, while 10 would lose the last one and count as overflow.
        if ((size_t)len < m->size - m->count) {
            m->count += (size_t)len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    seq_vprintf(m, f, args);
    va_end(args);
}

// Works like seq_vprintf, but the arguments come from a packed binary buffer instead of a va_list.
void seq_bprintf(seq_file *m, const char *f, const u32 *binary)
{
    if (m->count < m->size) {
        int len = bstr_printf(m->buf + m->count, m->size - m->count, f, binary);
        if ((size_t)len < m->size - m->count) {
            m->count += (size_t)len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_putc(seq_file *m, char c)
{
    // A full buffer already reads as overflowed, so the character can be dropped without a further
    // mark. Storing into the last free byte sets that mark by itself.
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

void seq_puts(seq_file *m, const char *s)
{
    size_t len = strlen(s);
    // One byte has to stay free: with size 4096 and count 4090, 5 characters fit and 6 overflow.
    if (m->count + len >= m->size) {
        seq_set_overflow(m);
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}

// Copies raw bytes, zero bytes included, and stores either the whole block or nothing. Returns -1
// on overflow.
int seq_write(seq_file *seq, const void *data, size_t len)
{
    if (seq->count + len < seq->size) {
        memcpy(seq->buf + seq->count, data, len);
        seq->count += len;
        return 0;
    }
    seq_set_overflow(seq);
    return -1;
}

void seq_pad(seq_file *m, char c)
{
    // pad_until is an offset in the buffer, not a width, so text that already reaches past it gets
    // no padding.
    size_t size = m->pad_until > m->count ? m->pad_until - m->count : 0;
    if (size) {
        if (size + m->count > m->size) {
            seq_set_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', size);
        m->count += size;
    }
    // A zero c means that only the padding is wanted.
    if (c)
        seq_putc(m, c);
}

// Writes the delimiter: false (and overflow) when it does not fit.
static bool seq_put_delimiter(seq_file *m, const char *delimiter)
{
    if (!delimiter || !delimiter[0])
        return true;
    // Both callers have checked for room beforehand, so a single character cannot fill the buffer
    // here.
    if (delimiter[1] == 0) {
        seq_putc(m, delimiter[0]);
        return true;
    }
    seq_puts(m, delimiter);
    return !seq_has_overflowed(m);
}

// Unsigned decimal right-aligned in width; the number of characters, or 0
// when they do not fit in size.
static int num_to_str_width(char *buf, size_t size, unsigned long long num, unsigned int width)
{
    // The largest 64-bit value has 20 digits, so 24 bytes are enough.
    char tmp[24];
    int idx = 0;
    // The loop body runs at least once so that 0 prints as "0". Digits come out lowest first and
    // are reversed when copied to buf.
    do {
        tmp[idx++] = (char)('0' + num % 10);
        num /= 10;
    } while (num);
    // width is a minimum, not a limit: 42 with width 5 gives len 5 and three leading spaces, while
    // 12345 with width 2 still prints five digits.
    int len = max((int)width, idx);
    if ((size_t)len > size)
        return 0;
    int pad = len - idx;
    memset(buf, ' ', (size_t)pad);
    for (int i = 0; i < idx; i++)
        buf[pad + i] = tmp[idx - 1 - i];
    return len;
}

void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width)
{
    if (m->count + 2 >= m->size) // we'll write 2 bytes at least
        goto overflow;
    if (!seq_put_delimiter(m, delimiter))
        return;
    if (!width)
        width = 1;
    // This covers only the requested width; a number with more digits than fit is caught by the 0
    // from num_to_str_width.
    if (m->count + width >= m->size)
        goto overflow;
    {
        int len = num_to_str_width(m->buf + m->count, m->size - m->count, num, width);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
    seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
    if (m->count + 3 >= m->size) // we'll write 2 bytes at least
        goto overflow;
    if (!seq_put_delimiter(m, delimiter))
        return;
    // Checked again because a longer delimiter may have used up the room needed for a sign and one
    // digit.
    if (m->count + 2 >= m->size)
        goto overflow;
    {
        unsigned long long u = (unsigned long long)num;
        if (num < 0) {
            m->buf[m->count++] = '-';
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // magnitude does not fit the signed type.
            u = 0ULL - u;
        }
        int len = num_to_str_width(m->buf + m->count, m->size - m->count, u, 1);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
    static const char hex[] = "0123456789abcdef";
    if (delimiter && delimiter[0]) {
        if (delimiter[1] == 0)
            seq_putc(m, delimiter[0]);
        else
            seq_puts(m, delimiter);
    }
    // digits needed, at least one
    unsigned int len = 1;
    // Counts the hex digits after the first: 0x1a3 shifts to 0x1a, then 0x1, then 0, so len is 3.
    for (unsigned long long t = v >> 4; t; t >>= 4)
        len++;
    if (len < width)
        len = width;
    if (m->count + len > m->size) {
        seq_set_overflow(m);
        return;
    }
    // Filling from the right leaves zeros in front when width exceeds the digits, so 0x1a3 with
    // width 8 gives 000001a3.
    for (int i = (int)len - 1; i >= 0; i--) {
        m->buf[m->count + (size_t)i] = hex[v & 0xf];
        v >>= 4;
    }
    m->count += len;
}

void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int ret = string_escape_mem(src, len, buf, size, flags, esc);
    // The escape function returns the length the full output needs, so a result of size or more
    // means it was cut short and is committed as -1.
    seq_commit(m, (size_t)ret < size ? ret : -1);
}

// Escapes in place: p is read from further along the same buffer while s writes from its front. A
// character found in esc grows from one byte to four, a space becoming \040, and uses up the gap
// between them. Returns the end of the written text without a terminator, or null when the gap
// runs out.
char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        // p has already moved past c, so the four bytes may reach up to p but must not overwrite
        // text still to be read.
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + ((c & 0300) >> 6));
            *s++ = (char)('0' + ((c & 070) >> 3));
            *s++ = (char)('0' + (c & 07));
        }
    }
    return nullptr;
}

// Escapes the text rendered at p inside buf (size bytes) and commits it.
static int seq_commit_mangled(seq_file *m, char *buf, size_t size, char *p, const char *esc)
{
    // An error pointer and a lack of room for escapes both end as -1, so callers do not learn
    // which one happened.
    int res = -1;
    if (!IS_ERR(p)) {
        char *end = mangle_path(buf, p, esc);
        if (end)
            res = (int)(end - buf);
    }
    seq_commit(m, res);
    return res;
}

int seq_path(seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    if (!size) {
        seq_commit(m, -1);
        return -1;
    }
    // The path function takes an int length, so a larger buffer is capped before the cast.
    char *p = d_path(path, buf, (int)min(size, (size_t)0x7fffffff));
    return seq_commit_mangled(m, buf, size, p, esc);
}

int seq_file_path(seq_file *m, struct file *file, const char *esc) { return seq_path(m, &file->f_path, esc); }

int seq_path_root(seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, (int)min(size, (size_t)0x7fffffff));
        // Null means the path cannot be reached from root. Nothing is committed, and the positive
        // SEQ_SKIP lets a show function pass on the request to drop the record.
        if (!p)
            return SEQ_SKIP;
        res = (int)PTR_ERR(p);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            res = end ? (int)(end - buf) : -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    // -ENAMETOOLONG is reported as 0 because the failed commit is what makes the reader retry with
    // a larger buffer; returning it would end the read instead.
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(seq_file *m, struct dentry *dentry, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    if (!size) {
        seq_commit(m, -1);
        return -1;
    }
    char *p = dentry_path(dentry, buf, (int)min(size, (size_t)0x7fffffff));
    return seq_commit_mangled(m, buf, size, p, esc);
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    // Row sizes other than 16 and 32 fall back to 16. A 40-byte buffer then gives rows of 16, 16
    // and 8 bytes.
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
        size_t linelen = min(len - i, (size_t)rowsize);
        size_t remaining = len - i;
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            seq_printf(m, "%s%p: ", prefix_str, ptr + i);
            break;
        case DUMP_PREFIX_OFFSET:
            seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
            break;
        default:
            seq_printf(m, "%s", prefix_str);
            break;
        }
        char *out;
        size_t size = seq_get_buf(m, &out);
        int ret = hex_dump_to_buffer(ptr + i, min(linelen, remaining), rowsize, groupsize, out, size,
                                     ascii);
        // The helper returns the length the whole row needs, so a result that reaches size means a
        // truncated row.
        seq_commit(m, ret < (int)size ? ret : -1);
        seq_putc(m, '\n');
    }
}

// ---- single-record files ----

static void *single_start(seq_file *p, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

// Moving the position to 1 makes single_start return null on the next read, which ends the file
// after its one record.
static void *single_next(seq_file *p, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

static void single_stop(seq_file *p, void *v) {}

// Allocates an operations table for each open because show differs between callers. The file must
// be closed with single_release, which frees that table; data stays the caller's.
int single_open(struct file *file, int (*show)(seq_file *, void *), void *data)
{
    seq_operations *op = (seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
    int res = -ENOMEM;
    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(file, op);
        if (!res)
            ((seq_file *)file->private_data)->private_data = data;
        else
            kfree(op);
    }
    return res;
}

int single_open_size(struct file *file, int (*show)(seq_file *, void *), void *data, size_t size)
{
    // Allocated before the open, so a failure leaves no half-open file to undo. Text larger than
    // size still makes the buffer double as usual.
    char *buf = (char *)seq_buf_alloc(size);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    seq_file *m = (seq_file *)file->private_data;
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    // op has to be fetched first, because seq_release frees the seq_file that holds it.
    const seq_operations *op = ((seq_file *)file->private_data)->op;
    int res = seq_release(inode, file);
    kfree(op);
    return res;
}

// Returns the zeroed private block so that the caller can fill it in. The open file owns it from
// then on, and seq_release_private frees it.
void *__seq_open_private(struct file *f, const seq_operations *ops, int psize)
{
    void *priv = kzalloc((size_t)psize, GFP_KERNEL_ACCOUNT);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    ((seq_file *)f->private_data)->private_data = priv;
    return priv;
}

int seq_open_private(struct file *filp, const seq_operations *ops, int psize)
{
    // The cause of a failure is lost in the null pointer, so -ENOMEM is returned for each.
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
    seq_file *seq = (seq_file *)file->private_data;
    // Freed before seq_release, since the pointer lives in the object released there.
    kfree(seq->private_data);
    seq->private_data = nullptr;
    return seq_release(inode, file);
}

// ---- list iterators ----

list_head *seq_list_start(list_head *head, loff_t pos)
{
    list_head *lh;
    // Counts from the head on each call, so resuming costs time in proportion to pos, and entries
    // added or removed between reads shift what a position means.
    for (lh = head->next; lh != head; lh = lh->next)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

// Position 0 is the list head itself, which show can recognise to print a header line; position 1
// is then the first entry.
list_head *seq_list_start_head(list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *ppos)
{
    // Also works when v is the head returned by seq_list_start_head, because its next is the first
    // entry.
    list_head *lh = ((list_head *)v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

// The caller must hold the RCU read lock from start until stop, or the returned entry could be
// freed while in use.
list_head *seq_list_start_rcu(list_head *head, loff_t pos)
{
    for (list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next))
        if (pos-- == 0)
            return lh;
    return nullptr;
}

list_head *seq_list_start_head_rcu(list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start_rcu(head, pos - 1);
}

list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos)
{
    list_head *lh = rcu_dereference(((list_head *)v)->next);
    ++*ppos;
    return lh == head ? nullptr : lh;
}

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos)
{
    for (hlist_node *node = head->first; node; node = node->next)
        if (pos-- == 0)
            return node;
    return nullptr;
}

// An hlist head is not a node, so the start token stands for the header position. show must test
// for it before using the pointer as a node.
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos)
{
    if (!pos)
        return (hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos)
{
    hlist_node *node = (hlist_node *)v;
    ++*ppos;
    // Tested before node->next because the token is a marker and not a real node.
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos)
{
    for (hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos)
{
    if (!pos)
        return (hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}

hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos)
{
    hlist_node *node = (hlist_node *)v;
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(node->next);
}

// Treats the chains of the possible CPUs as one sequence and leaves in *cpu the CPU that owns the
// result. With two nodes on each of the first two CPUs, pos 3 gives the second node of the second
// CPU.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos)
{
    for (*cpu = (int)cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
        for (hlist_node *node = per_cpu_ptr(head, *cpu)->first; node; node = node->next)
            if (pos-- == 0)
                return node;
    }
    return nullptr;
}

// *cpu must still hold the value from the start or the previous step, since the search for the
// next non-empty chain continues after it.
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos)
{
    hlist_node *node = (hlist_node *)v;
    ++*pos;
    if (node->next)
        return node->next;
    for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
        hlist_head *bucket = per_cpu_ptr(head, *cpu);
        if (!hlist_empty(bucket))
            return bucket->first;
    }
    return nullptr;
}
