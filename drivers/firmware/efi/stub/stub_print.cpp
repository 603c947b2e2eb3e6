// The stub's console output and its own small formatter and string helpers:
// it cannot use the kernel's, which are not position independent.
#include "efistub.h"

// Formats messages and writes them to the firmware console, with the string and number helpers
// that option parsing also uses. stub_printk filters by level against stub_loglevel, lets
// stub_vsnprintf build UTF-8 text in a fixed buffer and hands it to stub_puts. That turns it into
// UTF-16 pieces for stub_char16_puts. Console output, stub_memcpy and stub_memset all depend on
// the firmware, so they need stub_systab set and the boot services still running.
int stub_loglevel = 7;

bool stub_isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t stub_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Does not read s[max], so it is usable on text without a NUL within that bound.
size_t stub_strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int stub_strncmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        unsigned char x = a[i], y = b[i];
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

// The huge bound is not reached in practice: the comparison ends at the first difference or at the
// shared NUL.
int stub_strcmp(const char *a, const char *b) { return stub_strncmp(a, b, (size_t)-1); }

// An empty needle matches at the start.
char *stub_strstr(const char *hay, const char *needle)
{
    size_t n = stub_strlen(needle);
    if (!n)
        return (char *)hay;
    for (; *hay; hay++)
        if (!stub_strncmp(hay, needle, n))
            return (char *)hay;
    return nullptr;
}

char *stub_skip_spaces(const char *s)
{
    while (stub_isspace(*s))
        s++;
    return (char *)s;
}

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Larger than the bases used here, so one comparison with the base rejects both non-digits and
    // digits that are too high.
    return 99;
}

// Base 0 picks 16 for "0x", 8 for a leading 0 and 10 otherwise.
unsigned long long stub_strtoull(const char *s, char **end, unsigned base)
{
    if (!base) {
        // The prefix needs a hex digit after it. For "0xg" base 8 is chosen instead, the value is
        // 0 and *end points at the x.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16)
            base = 16;
        else if (s[0] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16)
        s += 2;
    // A value beyond 64 bits wraps without notice. With no digits the result is 0 and *end equals
    // the place where digits were expected.
    unsigned long long v = 0;
    for (int d; (d = digit_value(*s)) < (int)base; s++)
        v = v * base + d;
    if (end)
        *end = (char *)s;
    return v;
}

// Accepts a minus sign but no plus sign or leading space.
long stub_strtol(const char *s, char **end, unsigned base)
{
    if (*s == '-')
        return -(long)stub_strtoull(s + 1, end, base);
    return (long)stub_strtoull(s, end, base);
}

// Splits off one parameter: unquoted white space ends it, the first "="
// separates name and value, quotes around the whole or the value go.
char *stub_next_arg(char *args, char **param, char **val)
{
    // An index of 0 doubles as "no separator yet", so a "=" in first position does not split the
    // parameter.
    unsigned i, equals = 0;
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    // Inside quotes white space does not end the parameter. In video="a b" quiet the scan stops at
    // index 11, the space before quiet.
    for (i = 0; args[i]; i++) {
        if (stub_isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        // Cuts the caller's buffer in place: param and val point into it and last as long as it
        // does. In the example val skips the quote at index 6 and the one at index 10 becomes the
        // NUL, leaving a b.
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // Here the opening quote stood before the name, as in "foo=a b", so the closing one is still
    // at the end.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    // Steps over the separator only if there is one; at the end of the text the returned pointer
    // stays on the NUL and the caller's loop ends.
    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    return stub_skip_spaces(args);
}

// Whether the comma-separated list contains the word, compared whole.
bool stub_parse_option_str(const char *str, const char *option)
{
    size_t n = stub_strlen(option);
    while (*str) {
        // Compares only at the start of a list item and checks what follows, so
        // disable_early_pci_dma is not found inside no_disable_early_pci_dma.
        if (!stub_strncmp(str, option, n) && (str[n] == '\0' || str[n] == ','))
            return true;
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

// 0 nothing, 1 a number at the end, 2 a number followed by a comma,
// 3 a number followed by a dash.
int stub_get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !*cur)
        return 0;
    char *end;
    if (*cur == '-')
        *pint = (int)-stub_strtoull(cur + 1, &end, 0);
    else
        *pint = (int)stub_strtoull(cur, &end, 0);
    // No digits, or a lone minus: *str is not moved, although *pint has already been written.
    if (end == cur || (*cur == '-' && end == cur + 1))
        return 0;
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

void *stub_memcpy(void *dst, const void *src, size_t n)
{
    stub_bs()->copy_mem(dst, src, n);
    return dst;
}

void *stub_memset(void *dst, int c, size_t n)
{
    // The firmware call takes the size before the value, unlike memset.
    stub_bs()->set_mem(dst, n, (u8)c);
    return dst;
}

// --- formatter ---------------------------------------------------------------

namespace {
// Output sink that counts every character but stores only those that fit. pos therefore ends as
// the full length, as snprintf has to return, and one byte stays free for the NUL. With size 0 buf
// is not touched.
struct out_buf {
    char *buf;
    size_t size;
    size_t pos;
    void put(char c)
    {
        if (pos + 1 < size)
            buf[pos] = c;
        pos++;
    }
};
} // namespace

enum {
    F_LEFT = 1,
    F_PLUS = 2,
    F_SPACE = 4,
    F_ALT = 8,
    F_ZERO = 16,
};

// Builds sign or 0x prefix, zeros and digits, and works out the total length before anything is
// written, so that padding can go in front. A negative prec means that none was given.
static void put_number(out_buf &o, unsigned long long v, bool negative, unsigned base, bool upper,
                       int flags, int width, int prec)
{
    // The longest case, 64 bits in octal, takes 22 digits. They are collected lowest first and
    // printed backwards.
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Zero yields no digits here; the zero count below supplies the "0". With an explicit
    // precision of 0 it stays empty, as in standard printf.
    while (v) {
        digits[n++] = set[v % base];
        v /= base;
    }
    char prefix[3];
    int np = 0;
    if (negative)
        prefix[np++] = '-';
    else if (flags & F_PLUS)
        prefix[np++] = '+';
    else if (flags & F_SPACE)
        prefix[np++] = ' ';
    if ((flags & F_ALT) && base == 16 && n) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    int zeros = 0;
    if (prec >= 0) {
        zeros = prec > n ? prec - n : 0;
        // A given precision switches off zero padding, so the width is filled with spaces.
        flags &= ~F_ZERO;
    } else if (!n) {
        zeros = 1; // plain "0"
    }
    // Octal with # needs a leading 0 only if precision has not already added one: 8 prints as 010.
    if ((flags & F_ALT) && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0'))
        zeros = 1;
    int len = np + zeros + n;
    // The padding zeros go between sign and digits: %05d with -42 has length 3, gains two zeros
    // and prints -0042.
    if ((flags & F_ZERO) && !(flags & F_LEFT) && width > len) {
        zeros += width - len;
        len = width;
    }
    if (!(flags & F_LEFT))
        for (int i = len; i < width; i++)
            o.put(' ');
    for (int i = 0; i < np; i++)
        o.put(prefix[i]);
    for (int i = 0; i < zeros; i++)
        o.put('0');
    while (n)
        o.put(digits[--n]);
    if (flags & F_LEFT)
        for (int i = len; i < width; i++)
            o.put(' ');
}

// One code point from UTF-16 (an unpaired surrogate becomes U+FFFD);
// advances *s.
static u32 utf16_next(const efi_char16_t **s)
{
    // The unit after a high surrogate is consumed only if it completes the pair, so a NUL there
    // still ends the caller's loop. D83D DE00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
    u32 c = *(*s)++;
    if (c >= 0xd800 && c <= 0xdbff) {
        u32 lo = **s;
        if (lo >= 0xdc00 && lo <= 0xdfff) {
            (*s)++;
            return 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        }
        return 0xfffd;
    }
    if (c >= 0xdc00 && c <= 0xdfff)
        return 0xfffd;
    return c;
}

// Writes 1 to 4 bytes without a NUL and returns the count, so out needs room for 4. U+00E9 becomes
// c3 a9. Surrogates are not checked for; utf16_next has already replaced them.
static int utf8_encode(u32 c, char *out)
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xc0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xe0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3f));
        out[2] = (char)(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = (char)(0xf0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3f));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3f));
    out[3] = (char)(0x80 | (c & 0x3f));
    return 4;
}

static void put_padded(out_buf &o, const char *s, size_t len, int flags, int width)
{
    if (!(flags & F_LEFT))
        for (int i = (int)len; i < width; i++)
            o.put(' ');
    for (size_t i = 0; i < len; i++)
        o.put(s[i]);
    if (flags & F_LEFT)
        for (int i = (int)len; i < width; i++)
            o.put(' ');
}

// Returns the length the full text would have, without the NUL, so a result of size or more means
// truncation. Each conversion reads flags, width, precision and size in that order, then takes its
// argument.
int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    out_buf o{buf, size, 0};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        const char *start = fmt++;
        (void)start;
        int flags = 0;
        for (;; fmt++) {
            if (*fmt == '-')
                flags |= F_LEFT;
            else if (*fmt == '+')
                flags |= F_PLUS;
            else if (*fmt == ' ')
                flags |= F_SPACE;
            else if (*fmt == '#')
                flags |= F_ALT;
            else if (*fmt == '0')
                flags |= F_ZERO;
            else
                break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            // A negative width argument means left alignment, as in standard printf.
            if (width < 0) {
                flags |= F_LEFT;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                width = width * 10 + (*fmt++ - '0');
        }
        int prec = -1;
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                // A negative precision argument counts as none given.
                if (prec < 0)
                    prec = -1;
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    prec = prec * 10 + (*fmt++ - '0');
            }
        }
        int qual = 0; // -2 hh, -1 h, 0 int, 1 l, 2 ll
        if (*fmt == 'h') {
            qual = -1;
            if (*++fmt == 'h') {
                qual = -2;
                fmt++;
            }
        } else if (*fmt == 'l') {
            qual = 1;
            if (*++fmt == 'l') {
                qual = 2;
                fmt++;
            }
        } else if (*fmt == 'L') {
            qual = 2;
            fmt++;
        }
        unsigned base = 10;
        bool is_signed = false, upper = false;
        switch (*fmt) {
        case '%':
            o.put('%');
            // Continues the outer loop, whose fmt++ steps over the conversion letter.
            continue;
        case 'c': {
            char c = (char)va_arg(ap, int);
            put_padded(o, &c, 1, flags, width);
            continue;
        }
        case 's':
            if (qual >= 1) {
                const efi_char16_t *s = va_arg(ap, const efi_char16_t *);
                if (!s) {
                    // The text is printed whole or not at all, depending on whether the precision
                    // admits its six characters.
                    put_padded(o, "(null)", prec < 0 || prec >= 6 ? 6 : 0, flags, width);
                    continue;
                }
                // measure first so that the padding can go before; with a
                // precision, no unit past the last one printed is read (the
                // load options need not end with a NUL)
                size_t len = 0;
                char tmp[4];
                for (const efi_char16_t *p = s; (prec < 0 || len < (size_t)prec) && *p;) {
                    // The precision counts UTF-8 bytes, and a character that would pass it is left
                    // out whole. With precision 4, two euro signs of 3 bytes each print as one.
                    int n = utf8_encode(utf16_next(&p), tmp);
                    if (prec >= 0 && len + n > (size_t)prec)
                        break;
                    len += n;
                }
                if (!(flags & F_LEFT))
                    for (int i = (int)len; i < width; i++)
                        o.put(' ');
                size_t done = 0;
                // Repeats the same decoding and stops at the measured length, so both passes cover
                // the same units.
                for (const efi_char16_t *p = s; done < len;) {
                    int n = utf8_encode(utf16_next(&p), tmp);
                    for (int i = 0; i < n; i++)
                        o.put(tmp[i]);
                    done += n;
                }
                if (flags & F_LEFT)
                    for (int i = (int)len; i < width; i++)
                        o.put(' ');
            } else {
                const char *s = va_arg(ap, const char *);
                if (!s) {
                    put_padded(o, "(null)", prec < 0 || prec >= 6 ? 6 : 0, flags, width);
                    continue;
                }
                // Bounding the length scan by the precision allows strings without a NUL.
                put_padded(o, s, stub_strnlen(s, prec < 0 ? (size_t)-1 : (size_t)prec), flags, width);
            }
            continue;
        case 'p':
            // Pads to 16 hex digits, with no 0x unless # is given.
            if (prec < 0)
                prec = 16;
            put_number(o, (unsigned long)va_arg(ap, void *), false, 16, false, flags, width, prec);
            continue;
        case 'd':
        case 'i':
            is_signed = true;
            break;
        case 'u':
            flags &= ~F_ALT;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            base = 16;
            break;
        case 'X':
            base = 16;
            upper = true;
            break;
        default:
            // an unknown conversion ends the output here
            goto done;
        }
        {
            unsigned long long v;
            bool neg = false;
            if (is_signed) {
                long long sv;
                if (qual >= 2)
                    sv = va_arg(ap, long long);
                else if (qual == 1)
                    sv = va_arg(ap, long);
                else
                    sv = va_arg(ap, int);
                // Short and char arguments arrive promoted to int, so they are narrowed after
                // being read.
                if (qual == -1)
                    sv = (short)sv;
                else if (qual == -2)
                    sv = (signed char)sv;
                neg = sv < 0;
                // Negating as unsigned keeps the lowest long long value defined, where negating it
                // as signed would overflow.
                v = neg ? 0ULL - (unsigned long long)sv : (unsigned long long)sv;
                flags &= ~F_ALT;
            } else {
                if (qual >= 2)
                    v = va_arg(ap, unsigned long long);
                else if (qual == 1)
                    v = va_arg(ap, unsigned long);
                else
                    v = va_arg(ap, unsigned int);
                if (qual == -1)
                    v = (unsigned short)v;
                else if (qual == -2)
                    v = (unsigned char)v;
            }
            put_number(o, v, neg, base, upper, flags, width, prec);
        }
    }
done:
    // Terminates at the end of the text, or in the last byte when the text was cut.
    if (size)
        buf[o.pos < size ? o.pos : size - 1] = '\0';
    return (int)o.pos;
}

int stub_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = stub_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// --- console -----------------------------------------------------------------

void stub_char16_puts(const efi_char16_t *text)
{
    efi_simple_text_output_t *out = stub_systab->con_out;
    if (out)
        out->output_string(out, text);
}

// Decodes one multi-byte sequence at s (lead byte already known to be
// >= 0x80); returns its length, or 0 when it is not a valid shortest form.
static int utf8_decode(const unsigned char *s, u32 *cp)
{
    unsigned char c = s[0];
    int n;
    // min is the lowest code point that needs this length. It rejects overlong forms: c0 80
    // decodes to 0, below 0x80.
    u32 v, min;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        v = c & 0x1f;
        min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        v = c & 0x0f;
        min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        v = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < n; i++) {
        // A NUL is not a continuation byte, so a sequence cut short by the end of the string is
        // refused before anything beyond it is read.
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        // For e2 82 ac the value goes from 2 to 0x82 to 0x20ac.
        v = (v << 6) | (s[i] & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return n;
}

// Converts to UTF-16 in pieces of at most 126 units, so text of any length passes through the
// small stack buffer.
void stub_puts(const char *text)
{
    efi_char16_t buf[128];
    size_t pos = 0;
    const unsigned char *s = (const unsigned char *)text;
    while (*s) {
        // room for a CR LF pair or a surrogate pair, and the NUL
        if (pos + 2 > 126) {
            buf[pos] = 0;
            stub_char16_puts(buf);
            pos = 0;
        }
        u32 cp;
        int n;
        if (*s == '\n') {
            // The firmware console needs a carriage return to go back to the first column.
            buf[pos++] = '\r';
            buf[pos++] = '\n';
            s++;
        } else if (*s >= 0x80 && (n = utf8_decode(s, &cp))) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                // U+1F600 leaves 0xf600 after the subtraction, which splits into d83d and de00.
                buf[pos++] = (efi_char16_t)(0xd800 + (cp >> 10));
                buf[pos++] = (efi_char16_t)(0xdc00 + (cp & 0x3ff));
            } else {
                buf[pos++] = (efi_char16_t)cp;
            }
            s += n;
        } else {
            // ASCII, and any byte that does not start a valid sequence, goes out as one unit, so
            // bad input still advances by one byte.
            buf[pos++] = *s++;
        }
    }
    if (pos) {
        buf[pos] = 0;
        stub_char16_puts(buf);
    }
}

int stub_printk(const char *fmt, ...)
{
    // Stays -1 for a message without a level digit, which then passes the filter and gets no
    // prefix.
    int level = -1;
    if (fmt[0] == '\001' && fmt[1]) {
        if (fmt[1] >= '0' && fmt[1] <= '7')
            level = fmt[1] - '0';
        fmt += 2;
    }
    // Lower numbers are more urgent, and a level prints only when below the threshold: the default
    // 7 shows 0 to 6, quiet shows 0 to 3 and efi=debug shows all eight. A suppressed message
    // returns 0.
    if (level >= stub_loglevel)
        return 0;
    if (level >= 0)
        stub_puts("EFI stub: ");
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = stub_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    stub_puts(buf);
    // buf keeps the first 255 bytes, while n counts the full length and so reveals the cut. The
    // notice brings its own newline, since the message's was probably lost.
    if (n >= (int)sizeof(buf))
        stub_puts("[Message truncated]\n");
    return n;
}
