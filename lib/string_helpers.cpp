// String helpers with the kernel's rules: reversible escaping with selectable
// classes, sizes with three significant digits, sysfs comparisons, bounded
// copies that report truncation, and string arrays.
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/hexdump.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>

// The kernel's character classes (Latin-1: 0xa0-0xff are printable too).
static inline bool sh_isprint(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c >= 0xa0; }
static inline bool sh_isascii(unsigned char c) { return c < 0x80; }
static inline bool sh_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }
static inline bool sh_isodigit(char c) { return c >= '0' && c <= '7'; }

// ---- sizes ------------------------------------------------------------------

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    static const char *const *const units_str[] = {units_10, units_2};
    static const unsigned int divisor[] = {1000, 1024};
    // Half of the last digit shown, in thousandths, indexed by the number of decimals: 500 for
    // none, 50 for one, 5 for two.
    static const unsigned int rounding[] = {500, 50, 5};
    int i = 0, j;
    u32 remainder = 0, sf_cap;
    char tmp[8];
    const char *unit;

    // A zero size jumps straight to the output, where the empty fraction gives "0 B".
    tmp[0] = '\0';
    if (blk_size == 0)
        size = 0;
    if (size == 0)
        goto out;

    // keep both factors within 32 bits so the product cannot overflow
    while (blk_size >> 32) {
        // The remainder is dropped here. What is left is still at least 2^32 / 1024 = 4194304, far
        // more than three significant digits need.
        blk_size /= divisor[units];
        i++;
    }
    while (size >> 32) {
        size /= divisor[units];
        i++;
    }
    size *= blk_size;
    // Just the last division's remainder is kept, as it is the fraction of the final unit. 1536 in
    // binary units ends with size 1, remainder 512 and i 1.
    while (size >= divisor[units]) {
        remainder = (u32)(size % divisor[units]);
        size /= divisor[units];
        i++;
    }

    // three significant digits: two decimals below 10, one below 100
    sf_cap = (u32)size;
    // The loop ends because size is at least 1 here; zero has already left through "out".
    for (j = 0; sf_cap * 10 < 1000; j++)
        sf_cap *= 10;

    // A binary remainder counts 1/1024 parts and is turned into thousandths: 512 becomes 512000 >>
    // 10 = 500.
    if (units == STRING_UNITS_2) {
        remainder *= 1000;
        remainder >>= 10;
    }
    remainder += rounding[j];
    // Rounding can carry into the whole part: 1999 bytes in decimal units give 999 + 5 = 1004,
    // which prints as "2.00 kB".
    if (remainder >= 1000) {
        remainder -= 1000;
        size += 1;
    }
    if (j) {
        // Three digits are printed and then cut to j of them. For 1536 the remainder 505 gives
        // ".505", cut to ".50", so the result is "1.50 KiB".
        snprintf(tmp, sizeof(tmp), ".%03u", remainder);
        tmp[j + 1] = '\0';
    }

out:
    // The product of two 64-bit factors can pass the last prefix, so i is checked before it
    // indexes the table.
    if (i >= (int)ARRAY_SIZE(units_2))
        unit = "UNK";
    else
        unit = units_str[units][i];
    snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}

// ---- unescaping ---------------------------------------------------------------

static bool unescape_space(char **src, char **dst)
{
    // On entry *src points just behind the backslash. A false return leaves both cursors unmoved,
    // so string_unescape can offer the same character to the next class; the other unescape
    // helpers keep the same rule.
    char *p = *dst, *q = *src;

    switch (*q) {
    case 'n': *p = '\n'; break;
    case 'r': *p = '\r'; break;
    case 't': *p = '\t'; break;
    case 'v': *p = '\v'; break;
    case 'f': *p = '\f'; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

static bool unescape_octal(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    u8 num;

    if (!sh_isodigit(*q))
        return false;
    num = (u8)(*q++ - '0');
    // at most three digits; no more once the value reaches 32
    while (num < 32 && sh_isodigit(*q) && (q - *src < 3)) {
        // The limit of 32 keeps the value in a u8, since 31 * 8 + 7 = 255. "101" goes 1, 8, 65 and
        // gives 'A'; "400" stops at 32 after two digits and leaves the last '0' as plain text.
        num <<= 3;
        num += (u8)(*q++ - '0');
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

static bool unescape_hex(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    int digit;
    u8 num;

    if (*q++ != 'x')
        return false;
    // The sign is tested on digit, because the u8 cannot hold a negative result. One or two hex
    // digits are taken: "x4g" gives the byte 4 and leaves 'g' in the source.
    num = digit = hex_to_bin((unsigned char)*q++);
    if (digit < 0)
        return false;
    digit = hex_to_bin((unsigned char)*q);
    if (digit >= 0) {
        q++;
        num = (u8)((num << 4) | digit);
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

static bool unescape_special(char **src, char **dst)
{
    char *p = *dst, *q = *src;

    switch (*q) {
    case '\"': *p = '\"'; break;
    case '\\': *p = '\\'; break;
    case 'a': *p = '\a'; break;
    case 'e': *p = '\e'; break;
    default: return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    // size 0 (the in-place forms): no limit
    while (*src && --size) {
        // After the decrement, size is the room left in front of the terminator. An unknown escape
        // is copied as a backslash and its character, so it needs two places. A backslash at the
        // very end of src is copied as it is. The output does not grow beyond the input read so
        // far, which lets dst be the same buffer as src.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;

            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
                continue;

            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return (int)(out - dst);
}

// ---- escaping -----------------------------------------------------------------

static inline void put_out(char **dst, char *end, char c)
{
    // The cursor moves on even when nothing is stored, so the final position gives the full length
    // needed. An escape that meets the end of the buffer is stored in part.
    if (*dst < end)
        **dst = c;
    ++*dst;
}

static bool escape_space(unsigned char c, char **dst, char *end)
{
    char to;

    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    put_out(dst, end, '\\');
    put_out(dst, end, to);
    return true;
}

static bool escape_special(unsigned char c, char **dst, char *end)
{
    char to;

    switch (c) {
    case '\\': to = '\\'; break;
    case '\"': to = '\"'; break;
    case '\a': to = 'a'; break;
    case '\e': to = 'e'; break;
    default: return false;
    }
    put_out(dst, end, '\\');
    put_out(dst, end, to);
    return true;
}

static bool escape_null(unsigned char c, char **dst, char *end)
{
    if (c)
        return false;
    put_out(dst, end, '\\');
    put_out(dst, end, '0');
    return true;
}

// The three digits are fixed, so a digit that follows is not taken into the escape: byte 7
// followed by '1' becomes "\0071", which unescape_octal reads back correctly.
static void escape_octal(unsigned char c, char **dst, char *end)
{
    put_out(dst, end, '\\');
    put_out(dst, end, (char)(((c >> 6) & 0x07) + '0'));
    put_out(dst, end, (char)(((c >> 3) & 0x07) + '0'));
    put_out(dst, end, (char)(((c >> 0) & 0x07) + '0'));
}

static void escape_hex(unsigned char c, char **dst, char *end)
{
    put_out(dst, end, '\\');
    put_out(dst, end, 'x');
    put_out(dst, end, hex_asc_hi(c));
    put_out(dst, end, hex_asc_lo(c));
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    char dummy;
    // measuring only: keep the cursor arithmetic away from a null pointer
    if (!dst) {
        dst = &dummy;
        osz = 0;
    }
    char *p = dst;
    char *end = p + osz;
    // An empty "only" string counts as no character set at all.
    size_t only_len = only ? strlen(only) : 0;
    bool is_dict = only_len != 0;
    bool is_append = flags & ESCAPE_APPEND;

    while (isz--) {
        unsigned char c = (unsigned char)*src++;
        // the terminator of "only" is not one of its characters
        bool in_dict = is_dict && c && memchr(only, c, only_len);

        // a character set limits what is escaped, unless it adds to it
        if (is_dict && !is_append && !in_dict) {
            put_out(&p, end, (char)c);
            continue;
        }
        // With ESCAPE_APPEND, a character from "only" skips the three pass-through tests, so a
        // printable one still reaches the escape classes below.
        if (!(is_append && in_dict)) {
            if ((flags & ESCAPE_NAP) && sh_isascii(c) && sh_isprint(c)) {
                put_out(&p, end, (char)c);
                continue;
            }
            if ((flags & ESCAPE_NP) && sh_isprint(c)) {
                put_out(&p, end, (char)c);
                continue;
            }
            if ((flags & ESCAPE_NA) && sh_isascii(c)) {
                put_out(&p, end, (char)c);
                continue;
            }
        }
        // The first class that accepts the character wins, so order matters: with ESCAPE_SPACE and
        // ESCAPE_HEX a newline becomes "\n" and not "\x0a". Octal accepts every byte, so hex has
        // no effect when both are set.
        if ((flags & ESCAPE_SPACE) && escape_space(c, &p, end))
            continue;
        if ((flags & ESCAPE_SPECIAL) && escape_special(c, &p, end))
            continue;
        if ((flags & ESCAPE_NULL) && escape_null(c, &p, end))
            continue;
        if (flags & ESCAPE_OCTAL) {
            escape_octal(c, &p, end);
            continue;
        }
        if (flags & ESCAPE_HEX) {
            escape_hex(c, &p, end);
            continue;
        }
        put_out(&p, end, (char)c);
    }
    // This is the length of the whole result, which can exceed osz; a caller detects a cut by
    // comparing the two. No terminator is written.
    return (int)(p - dst);
}

// The quotable form escapes (in hex) exactly the white space and the
// characters that would break a quoted string.
static const char quotable_chars[] = "\f\n\r\t\v\a\e\\\"";

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    size_t slen, dlen;
    char *dst;
    const unsigned int flags = ESCAPE_HEX;

    if (!src)
        return nullptr;
    slen = strlen(src);

    // The first pass measures, the second fills. A source of a"b needs 6 bytes, a\x22b, plus one
    // for the terminator, which string_escape_mem does not write.
    dlen = string_escape_mem(src, slen, nullptr, 0, flags, quotable_chars);
    dst = (char *)kmalloc(dlen + 1, gfp);
    if (!dst)
        return nullptr;

    // Both passes must give the same length. A difference means src changed in between; dlen still
    // bounds what is stored.
    WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, quotable_chars) != (int)dlen);
    dst[dlen] = '\0';
    return dst;
}

char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp)
{
    // FIXME: reads the task's command line (get_cmdline) once processes have
    // one; until then the task has no command line to quote.
    return nullptr;
}

char *kstrdup_quotable_file(file *file, gfp_t gfp)
{
    if (!file)
        return kstrdup("<unknown>", gfp);
    // FIXME: quote d_path() of the file's path (with "<no_memory>" and
    // "<too_long>") once the file subsystem provides paths.
    return kstrdup("<unknown>", gfp);
}

// ---- comparison and lookup ------------------------------------------------------

bool sysfs_streq(const char *s1, const char *s2)
{
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    // The strings are equal up to here. One final newline on either side is ignored, so "on"
    // matches "on\n" but not "on\n\n".
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
    // The scan stops at n or at the first null entry, whichever comes first, so a null-terminated
    // array works with an n larger than its length. With duplicates the lowest index is returned.
    for (size_t index = 0; index < n; index++) {
        const char *item = array[index];
        if (!item)
            break;
        if (!strcmp(item, string))
            return (int)index;
    }
    return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
    for (size_t index = 0; index < n; index++) {
        const char *item = array[index];
        if (!item)
            break;
        // The tolerant comparison lets a value written with a trailing newline match its table
        // entry.
        if (sysfs_streq(item, str))
            return (int)index;
    }
    return -EINVAL;
}

char *skip_spaces(const char *str)
{
    while (sh_isspace((unsigned char)*str))
        ++str;
    return (char *)str;
}

char *strim(char *s)
{
    size_t size;
    char *end;

    size = strlen(s);
    if (!size)
        return s;
    // Trailing space is cut inside the buffer, while leading space is just skipped by the returned
    // pointer. A caller that must free the buffer therefore has to keep s. For a string of blanks,
    // end stops at s - 1 and the terminator lands on s[0].
    end = s + size - 1;
    while (end >= s && sh_isspace((unsigned char)*end))
        end--;
    *(end + 1) = '\0';
    return skip_spaces(s);
}

char *strreplace(char *s, char old, char new_)
{
    // s itself advances, so the return value points at the terminator and not at the start of the
    // string.
    for (; *s; ++s)
        if (*s == old)
            *s = new_;
    return s;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
    size_t l2 = strlen(s2);

    if (!l2)
        return (char *)s1;
    // len is the number of bytes left from s1 on. The comparison does not stop at a NUL in s1, so
    // all len bytes must be readable.
    while (len >= l2) {
        len--;
        if (!memcmp(s1, s2, l2))
            return (char *)s1;
        s1++;
    }
    return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
    // The count is tested before the character, so no byte beyond the limit is read. If nothing is
    // found within it, the result is s + count.
    while (count-- && *s && *s != (char)c)
        s++;
    return (char *)s;
}

// ---- bounded copies ---------------------------------------------------------------

// An 8-byte read that stays inside the page holding its first byte, so it
// cannot fault even when it runs past the string's end.
__attribute__((no_sanitize("address"))) static inline bool load_word_in_page(const char *p,
                                                                             u64 *out)
{
    // The last offset accepted is PAGE_SIZE - 8, where the word ends exactly at the page boundary.
    if (((unsigned long)p & (PAGE_SIZE - 1)) > PAGE_SIZE - sizeof(u64))
        return false;
    __builtin_memcpy(out, p, sizeof(u64));
    return true;
}

static inline bool has_zero_byte(u64 v)
{
    // Subtracting 1 sets the top bit of a zero byte (0x00 becomes 0xff), and ~v rules out bytes
    // that had that bit already. 0x41 becomes 0x40 and does not count. A borrow can start only at
    // a zero byte, so the yes or no answer is exact.
    return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}

ssize_t strscpy(char *dest, const char *src, size_t count)
{
    size_t max = count;
    long res = 0;

    // In both cases dest is left untouched, without even a terminator.
    if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
        return -E2BIG;

    // At least 8 bytes of room remain in each round, so storing a full word stays within count. A
    // word that would cross a page ends this loop, and the byte loop copies the rest.
    while (max >= sizeof(u64)) {
        u64 c;

        if (!load_word_in_page(src + res, &c))
            break;
        if (has_zero_byte(c)) {
            // store the word with the bytes after the NUL zeroed
            int n = 0;
            // The lowest byte of the word is the first one in memory on a little-endian machine,
            // so n becomes the number of characters in front of the NUL.
            while ((c >> (8 * n)) & 0xff)
                n++;
            // For n = 3 the mask is ~0 >> 40 = 0xffffff, which keeps three bytes. n = 0 is handled
            // apart because shifting a 64-bit value by 64 is undefined.
            c &= n ? (~0ULL >> (64 - 8 * n)) : 0;
            __builtin_memcpy(dest + res, &c, sizeof(c));
            return res + n;
        }
        __builtin_memcpy(dest + res, &c, sizeof(c));
        res += sizeof(u64);
        max -= sizeof(u64);
    }

    // "abcd" with count 3 copies 'a', 'b', 'c' and uses up max. The last byte is then replaced,
    // which leaves "ab" and returns -E2BIG.
    while (max) {
        char c = src[res];
        dest[res] = c;
        if (!c)
            return res;
        res++;
        max--;
    }

    // no NUL within count bytes: cut, terminate and report it
    if (res)
        dest[res - 1] = '\0';
    return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
    ssize_t written = strscpy(dest, src, count);

    // Neither case leaves anything to pad: a cut string fills dest, and a length of count - 1 puts
    // the terminator in the last byte. The sign test also keeps an error code out of the size
    // arithmetic below.
    if (written < 0 || (size_t)written == count - 1)
        return written;
    memset(dest + written + 1, 0, count - written - 1);
    return written;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t ret = strlen(src);

    // The result is the full length of src, so a value of size or more means the copy was cut. src
    // must be terminated even when size is small, because strlen reads all of it.
    if (size) {
        size_t len = (ret >= size) ? size - 1 : ret;
        memcpy(dest, src, len);
        dest[len] = '\0';
    }
    return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
    size_t dsize = strlen(dest);
    size_t len = strlen(src);
    size_t res = dsize + len;

    // dest must already hold a terminated string shorter than count
    BUG_ON(dsize >= count);

    dest += dsize;
    // count becomes the room left, terminator included. With "ab" in dest, count 5 and src "wxyz",
    // it drops to 3, len is cut to 2, dest becomes "abwx" and the result is 6.
    count -= dsize;
    if (len >= count)
        len = count - 1;
    memcpy(dest, src, len);
    dest[len] = 0;
    return res;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
    // A source longer than dest is cut to dest_len, and no terminator is added.
    if (dest_len > count) {
        memcpy(dest, src, count);
        memset((char *)dest + count, pad, dest_len - count);
    } else {
        memcpy(dest, src, dest_len);
    }
}

// ---- string arrays -----------------------------------------------------------------

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
    char **names;
    size_t i;

    // The extra zeroed slot ends the array with a null entry. n = 0 gives an array holding just
    // that entry.
    names = (char **)kcalloc(n + 1, sizeof(char *), gfp);
    if (!names)
        return nullptr;

    for (i = 0; i < n; i++) {
        names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
        if (!names[i]) {
            // Exactly i strings exist at this point, so that many are freed together with the
            // array.
            kfree_strarray(names, i);
            return nullptr;
        }
    }
    return names;
}

void kfree_strarray(char **array, size_t n)
{
    unsigned int i;

    if (!array)
        return;
    for (i = 0; i < n; i++)
        kfree(array[i]);
    kfree(array);
}

// The managed record of devm_kasprintf_strarray: the array and its length,
// which freeing needs.
struct strarray {
    char **array;
    size_t n;
};

static void devm_kfree_strarray(device *dev, void *res)
{
    // Frees what the record points to; the record itself belongs to the device resource code.
    strarray *array = (strarray *)res;

    kfree_strarray(array->array, array->n);
}

char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n)
{
    strarray *ptr;

    // The record is allocated first and added to the device last, when both fields are set, so the
    // release callback cannot see a half-filled one. Failure is reported as an error pointer,
    // unlike the null from kasprintf_strarray.
    ptr = (strarray *)devres_alloc(devm_kfree_strarray, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (char **)ERR_PTR(-ENOMEM);

    ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
    if (!ptr->array) {
        devres_free(ptr);
        return (char **)ERR_PTR(-ENOMEM);
    }
    ptr->n = n;
    devres_add(dev, ptr);
    return ptr->array;
}

// ---- checking --------------------------------------------------------------------------

void fortify_panic(const char *name)
{
    // The message has to come first, since BUG() does not return.
    pr_emerg("detected buffer overflow in %s\n", name);
    BUG();
}

void __read_overflow2_field(size_t avail, size_t wanted) {}
void __write_overflow_field(size_t avail, size_t wanted) {}
