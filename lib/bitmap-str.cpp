// Text forms of bitmaps: the hexadecimal mask ("80,00000001") and the range
// list ("0-3,8,10-15:2/4"), their parsers and the page-buffer printers.
#include <ovrel/bitmap.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Turns bitmaps into text and text back into bitmaps. Printing goes through bitmap_format, which
// writes into a bounded buffer yet returns the length the whole text needs; the page printer clips
// to that, and the window printer calls it once to measure and once to fill. bitmap_parse reads
// hexadecimal chunks backwards from the end of the text, while bitmap_parselist takes each region
// forwards through parse, check and set. The user forms copy the text into a kernel buffer, run
// the plain parser on it and free the copy.
static bool is_sep(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
static int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// --- printing -------------------------------------------------------------------

// Appends to a bounded buffer, counting what the whole text needs.
struct text_sink {
    char *buf;
    // len counts each character offered, stored or not, so it can grow past size.
    size_t size, len;
};

static void sink_putc(text_sink *s, char c)
{
    // The + 1 keeps the last byte for the terminator. With size 0 nothing is stored, so buf may be
    // null.
    if (s->len + 1 < s->size)
        s->buf[s->len] = c;
    s->len++;
}

static void sink_hex(text_sink *s, unsigned long v, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        sink_putc(s, "0123456789abcdef"[(v >> (4 * i)) & 15]);
}

static void sink_dec(text_sink *s, unsigned long v)
{
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are then emitted in reverse. The do loop makes 0 print one
    // digit, and 24 bytes hold the 20 digits of the largest 64-bit value.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        sink_putc(s, tmp[--n]);
}

int bitmap_format(char *buf, size_t size, bool list, const unsigned long *maskp, int nmaskbits)
{
    text_sink s = {buf, size, 0};
    unsigned int nbits = nmaskbits > 0 ? (unsigned int)nmaskbits : 0;

    if (list) {
        bool first = true;
        unsigned long rbot, rtop = 0;
        // Each round finds one run: rbot is its first bit and rtop the first clear bit after it.
        // Bits 0-3 and 8 give rbot 0, rtop 4, then rbot 8, rtop 9, printed as "0-3,8".
        while ((rbot = find_next_bit(maskp, nbits, rtop)) < nbits) {
            rtop = find_next_zero_bit(maskp, nbits, rbot + 1);
            if (!first)
                sink_putc(&s, ',');
            first = false;
            sink_dec(&s, rbot);
            if (rtop - 1 > rbot) {
                sink_putc(&s, '-');
                sink_dec(&s, rtop - 1);
            }
        }
    } else if (nbits) {
        // 32-bit groups from the top; the first one only as wide as its bits
        int chunksz = nbits & 31 ? nbits & 31 : 32;
        // With 40 bits, i starts at 32 and chunksz is 8, so the top group takes two digits and the
        // next, at i = 0, eight: bits 0 and 39 print as "80,00000001".
        for (int i = (int)ALIGN(nbits, 32U) - 32; i >= 0; i -= 32) {
            unsigned long word = maskp[i / BITS_PER_LONG];
            unsigned long val = (word >> (i % BITS_PER_LONG)) & ((1UL << chunksz) - 1);
            if (i != (int)ALIGN(nbits, 32U) - 32)
                sink_putc(&s, ',');
            sink_hex(&s, val, DIV_ROUND_UP(chunksz, 4));
            chunksz = 32;
        }
    }
    // Terminates after the text, or in the last byte when the text was cut short.
    if (size)
        buf[min(s.len, size - 1)] = 0;
    // The full length without the terminator, which may exceed what was stored.
    return (int)s.len;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
    // Space from buf to the end of its page; a page-aligned buf gets the whole page.
    size_t room = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));
    int n = bitmap_format(buf, room, list, maskp, nmaskbits);
    // n can exceed the room when the text was cut, so it is clipped to what was really stored.
    size_t len = min((size_t)n, room - 1);
    // the newline needs one byte besides the terminator
    if (len + 2 <= room) {
        buf[len++] = '\n';
        buf[len] = 0;
    }
    return (int)len;
}

// Copies the window [*ppos, *ppos + count) of `from` (of `available`
// bytes) to `to`, advancing *ppos; 0 once past the end.
static ssize_t read_window(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    // pos is known not to be negative here, so the cast keeps its value.
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    memcpy(to, (const char *)from + pos, count);
    *ppos = pos + count;
    return (ssize_t)count;
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                        size_t count)
{
    // A null buffer of size 0 makes this pass a pure measurement.
    int len = bitmap_format(nullptr, 0, list, maskp, nmaskbits) + 1; // with the newline
    char *data = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    // The terminator lands at data[len - 1], where the newline then replaces it; the extra byte
    // allocated takes the new terminator.
    bitmap_format(data, len + 1, list, maskp, nmaskbits);
    data[len - 1] = '\n';
    data[len] = 0;
    // The window covers len + 1 bytes, so the final read also delivers the terminator. off is a
    // by-value parameter, so its advance does not reach the caller.
    ssize_t size = read_window(buf, count, &off, data, len + 1);
    kfree(data);
    return (int)size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                                size_t count)
{
    return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                             size_t count)
{
    return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

// --- the mask form ----------------------------------------------------------------

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
    // the text ends at the first newline (or NUL) within buflen
    const char *end = start;
    while ((unsigned int)(end - start) < buflen && *end && *end != '\n')
        end++;
    end--;
    int chunks = BITS_TO_U32(nmaskbits);
    u32 *bitmap = (u32 *)maskp;
    int chunk;

    // The last chunk of the text is the lowest, so reading backwards fills the map from element 0
    // upwards.
    for (chunk = 0;; chunk++) {
        while (end >= start && is_sep(*end))
            end--;
        if (end < start)
            break;
        // More chunks than the map has 32-bit elements. Chunks stored before an error stay in the
        // map.
        if (!chunks--)
            return -EOVERFLOW;

        u32 val = 0;
        for (int digits = 0;;) {
            int h = hex_val(*end);
            if (h < 0)
                return -EINVAL;
            // Digits arrive from the right, each four bits higher than the one before: "1f" gives
            // 0xf, then 0xf | 0x10.
            val |= (u32)h << (4 * digits++);
            end--;
            if (end < start || is_sep(*end))
                break;
            if (digits == 8) {
                // a ninth digit makes the chunk too wide; anything else is
                // judged when the next chunk is read
                if (hex_val(*end) >= 0)
                    return -EOVERFLOW;
                break;
            }
        }
        // the map is little-endian 64-bit words, so 32-bit element n is chunk n
        bitmap[chunk] = val;
    }

    // clear what was not read, up to the map's end
    unsigned int read_bits = chunk * 32;
    if (chunk & 1)
        bitmap[chunk] = 0; // the other half of the last word read
    // Starts at the first word that no chunk reached, an odd chunk count having already completed
    // its word.
    for (unsigned int w = (chunk + 1) / 2; w < (unsigned int)BITS_TO_LONGS(nmaskbits); w++)
        maskp[w] = 0;
    // Rejects set bits between nmaskbits and the end of its last chunk. For 40 bits, "80,0" sets
    // bit 39 and passes, while "100,0" sets bit 40 and fails.
    if (nmaskbits % 32 && read_bits >= (unsigned int)ALIGN(nmaskbits, 32) &&
        find_next_bit(maskp, ALIGN(nmaskbits, 32), nmaskbits) < (unsigned long)ALIGN(nmaskbits, 32))
        return -EOVERFLOW;
    return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
    char *buf = (char *)memdup_user_nul(ubuf, ulen);
    if (IS_ERR(buf))
        return (int)PTR_ERR(buf);
    // The copy ends in a NUL, which stops the scan, so no length limit is needed.
    int ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
    kfree(buf);
    return ret;
}

// --- the list form ----------------------------------------------------------------

struct region {
    // start and end are inclusive. Within them, the first off bits of each group of group_len are
    // set; nbits is the map width.
    unsigned int start, off, group_len, end, nbits;
};

static bool end_of_str(char c) { return c == '\0' || c == '\n'; }
static bool end_of_region(char c) { return is_space(c) || c == ','; }

// Parses a decimal number or "N" (the last bit). Answers the position after
// it, or an error pointer: -22 without digits, -75 on overflow.
static const char *parse_num(const char *str, unsigned int *num, unsigned int lastbit)
{
    if (*str == 'N') {
        *num = lastbit;
        return str + 1;
    }
    if (*str < '0' || *str > '9')
        return (const char *)ERR_PTR(-EINVAL);
    unsigned long long v = 0;
    bool overflow = false;
    while (*str >= '0' && *str <= '9') {
        // Digits are still consumed after an overflow, so the whole number is scanned before the
        // error is returned.
        if (__builtin_mul_overflow(v, 10ULL, &v) || __builtin_add_overflow(v, (unsigned long long)(*str - '0'), &v))
            overflow = true;
        str++;
    }
    if (overflow || v > UINT_MAX)
        return (const char *)ERR_PTR(-EOVERFLOW);
    *num = (unsigned int)v;
    return str;
}

static const char *parse_region(const char *str, region *r)
{
    unsigned int lastbit = r->nbits - 1;

    // Or-ing in 0x20 folds case. The && chain stops at the first mismatch, so it does not read
    // past a terminator.
    if ((str[0] | 0x20) == 'a' && (str[1] | 0x20) == 'l' && (str[2] | 0x20) == 'l') {
        r->start = 0;
        r->end = lastbit;
        str += 3;
        goto check_pattern;
    }

    str = parse_num(str, &r->start, lastbit);
    if (IS_ERR(str))
        return str;
    if (end_of_str(*str) || end_of_region(*str)) {
        r->end = r->start;
        goto no_pattern;
    }
    // A single number takes no pattern: "5:1/2" fails here because only a range or "all" may carry
    // one.
    if (*str != '-')
        return (const char *)ERR_PTR(-EINVAL);
    str = parse_num(str + 1, &r->end, lastbit);
    if (IS_ERR(str))
        return str;

check_pattern:
    if (end_of_str(*str) || end_of_region(*str))
        goto no_pattern;
    if (*str != ':')
        return (const char *)ERR_PTR(-EINVAL);
    str = parse_num(str + 1, &r->off, lastbit);
    if (IS_ERR(str))
        return str;
    if (*str != '/')
        return (const char *)ERR_PTR(-EINVAL);
    str = parse_num(str + 1, &r->group_len, lastbit);
    if (IS_ERR(str))
        return str;
    if (!end_of_str(*str) && !end_of_region(*str))
        return (const char *)ERR_PTR(-EINVAL);
    return str;

no_pattern:
    // used = group = last - first + 1 (the arithmetic wraps consistently)
    r->off = r->end - r->start + 1;
    // With off equal to group_len the whole range is one fully set group.
    r->group_len = r->off;
    return str;
}

static int check_region(const region *r)
{
    // A zero group length must not pass, as set_region would then never advance.
    if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
        return -EINVAL;
    if (r->end >= r->nbits)
        return -ERANGE;
    return 0;
}

static void set_region(const region *r, unsigned long *bitmap)
{
    // "10-15:2/4" sets 10-11, then 14-15, and stops at 18. The min clips a last group that runs
    // past end, and the 64-bit counter cannot wrap near the top of the 32-bit range.
    for (unsigned long start = r->start; start <= r->end; start += r->group_len)
        bitmap_set(bitmap, start, min<unsigned long>(r->end - start + 1, r->off));
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
    region r;
    r.nbits = nmaskbits;
    // Clearing first lets regions accumulate and overlap. If a later region is bad, the earlier
    // ones remain set.
    bitmap_zero(maskp, nmaskbits);

    while (buf) {
        // separators; a newline ends the text
        while (*buf == ',' || (is_space(*buf) && *buf != '\n'))
            buf++;
        // An empty or blank text is valid and leaves the map empty.
        if (end_of_str(*buf))
            return 0;
        buf = parse_region(buf, &r);
        if (IS_ERR(buf))
            return (int)PTR_ERR(buf);
        int ret = check_region(&r);
        if (ret)
            return ret;
        set_region(&r, maskp);
    }
    return 0;
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits)
{
    char *buf = (char *)memdup_user_nul(ubuf, ulen);
    if (IS_ERR(buf))
        return (int)PTR_ERR(buf);
    int ret = bitmap_parselist(buf, maskp, nmaskbits);
    kfree(buf);
    return ret;
}
