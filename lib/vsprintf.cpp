// The formatted output engine: one decoder and one set of emitters behind
// every message and every show routine. It never allocates and never sleeps,
// so it may run in any context; output is always bounded by the buffer while
// the return value counts the whole text.
#include <ovrel/bug.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "vsprintf.h"

// Turns a format string and its arguments into text. vsnprintf copies the argument list into a
// va_source and hands it to render_format; format_decode splits the format into literal runs and
// conversions, and va_source fetches each argument with the type the decoded spec names. The
// emitters, such as number and string, take buf and end, store a character only while buf is
// before end, and return the advanced position either way. This is why a call with size 0 can
// measure a text, which kvasprintf relies on before it allocates. The other printf variants are
// wrappers that differ in bound and return value.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Fields in order: type, width, flags, base, precision; -1 means that no width or precision was
// given. Emitters receive the spec by value, so they can alter their copy without touching these.
const format_spec default_str_spec = {FORMAT_TYPE_NONE, -1, 0, 10, -1};
const format_spec default_flag_spec = {FORMAT_TYPE_NONE, -1, SPECIAL | SMALL, 16, -1};
const format_spec default_dec_spec = {FORMAT_TYPE_NONE, -1, 0, 10, -1};
const format_spec decimal_spec = {FORMAT_TYPE_NONE, -1, 0, 10, -1};
const format_spec hex_flags_spec = {FORMAT_TYPE_NONE, -1, SPECIAL | SMALL, 16, -1};

// Leaves *s at the first character that is not a digit. The first character is consumed without a
// test, so callers must check that it is a digit; there is no overflow check.
int skip_atoi(const char **s)
{
    int i = 0;
    do {
        i = i * 10 + *((*s)++) - '0';
    } while (vsp_isdigit(**s));
    return i;
}

// The 100 two-digit pairs, units digit first: digits are produced least
// significant first and reversed on output.
struct dec_pairs {
    // The pair for r sits at 2 * r: for 42, d[84] is '2' and d[85] is '4'.
    char d[200];
    constexpr dec_pairs() : d()
    {
        for (int i = 0; i < 100; i++) {
            d[2 * i] = (char)('0' + i % 10);
            d[2 * i + 1] = (char)('0' + i / 10);
        }
    }
};
static constexpr dec_pairs decpair;

// r must be below 100. Two bytes are stored even when the caller keeps only one.
static inline void put_pair(char *buf, unsigned int r)
{
    buf[0] = decpair.d[2 * r];
    buf[1] = decpair.d[2 * r + 1];
}

// r < 10^8: the digits without leading zeros. (r * 0x28F5C29) >> 32 is r / 100
// exactly in this range, so no division instruction is needed.
char *put_dec_trunc8(char *buf, unsigned int r)
{
    unsigned int q;

    // Peels off two digits per step and leaves as soon as the rest is below 100. For 1234567 the
    // pairs are 67, 45 and 23 with 1 left over, so the buffer reads "7654321" and the caller has
    // to reverse it.
    if (r < 100)
        goto out_r;
    q = (unsigned int)(((u64)r * 0x28F5C29) >> 32);
    put_pair(buf, r - 100 * q);
    buf += 2;
    if (q < 100)
        goto out_q;
    r = (unsigned int)(((u64)q * 0x28F5C29) >> 32);
    put_pair(buf, q - 100 * r);
    buf += 2;
    if (r < 100)
        goto out_r;
    // A cheaper 32-bit reciprocal of 100; it is exact only because two divisions have already
    // brought r below 10^4.
    q = (r * 5243) >> 19; // r < 10^4 here
    put_pair(buf, r - 100 * q);
    buf += 2;
out_q:
    r = q;
out_r:
    put_pair(buf, r);
    // A single leading digit also had a '0' stored after it; advancing by one leaves that zero
    // out, but the buffer needs room for it.
    buf += r < 10 ? 1 : 2;
    return buf;
}

// r < 10^8: exactly 8 digits, leading zeros kept.
static char *put_dec_full8(char *buf, unsigned int r)
{
    // Inner blocks of a larger number must keep their zeros: 100000005 is the block 00000005
    // followed by a 1, not a 5 followed by a 1.
    for (int i = 0; i < 3; i++) {
        unsigned int q = (unsigned int)(((u64)r * 0x28F5C29) >> 32);
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    put_pair(buf, r);
    return buf + 2;
}

// Writes the digits in reverse, without a terminator, and returns the end. Blocks of eight are
// split off from the low end; a 64-bit value has at most 20 digits, so after two full blocks no
// more than four remain.
char *put_dec(char *buf, unsigned long long n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, (unsigned int)n);
    buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
    n /= 100000000;
    if (n >= 100000000) {
        buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
        n /= 100000000;
    }
    return put_dec_trunc8(buf, (unsigned int)n);
}

// Writes num in decimal, right-aligned with blanks to at least width, and returns the number of
// characters. No terminator is added: 42 with width 5 stores three blanks and "42" and returns 5.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
    char tmp[24];
    int idx, len;

    if (num <= 9) {
        tmp[0] = (char)('0' + num);
        len = 1;
    } else {
        len = (int)(put_dec(tmp, num) - tmp);
    }
    // All or nothing: if the digits or the width exceed size, buf is left untouched and 0 is
    // returned.
    if (len > size || width > (unsigned int)size)
        return 0;
    if (width > (unsigned int)len) {
        // From here on width is the number of blanks, which is also the offset of the first digit.
        width -= len;
        for (idx = 0; idx < (int)width; ++idx)
            buf[idx] = ' ';
    } else {
        width = 0;
    }
    for (idx = 0; idx < len; ++idx)
        buf[idx + width] = tmp[len - idx - 1];
    return len + (int)width;
}

// The digits go to tmp in reverse, then the parts follow in fixed order: blanks, sign, prefix,
// zero or blank padding, precision zeros, digits, trailing blanks. field_width is reduced by each
// part first, so what remains is padding. For 255 in base 16 with width 10 and SPECIAL, SMALL and
// ZEROPAD, 10 less 2 for "0x" and 2 digits leaves 6 zeros: "0x000000ff".
char *number(char *buf, char *end, unsigned long long num, format_spec spec)
{
    // 24 bytes hold the longest case, a 64-bit value in octal with 22 digits.
    char tmp[3 * sizeof(num)] __aligned(2);
    char sign;
    char locase;
    bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
    int i;
    bool is_zero = num == 0LL;
    int field_width = spec.field_width;
    int precision = spec.precision;

    // locase = 0 or 0x20: OR-ing digits or letters with it yields lower case
    locase = (char)(spec.flags & SMALL);
    if (spec.flags & LEFT)
        spec.flags &= ~ZEROPAD;
    sign = 0;
    if (spec.flags & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            // Negating as unsigned is well defined even for the most negative value, which has no
            // positive signed counterpart.
            num = -(unsigned long long)num;
            field_width--;
        } else if (spec.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (spec.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    // Hex takes "0x" even for zero. Octal takes a single '0', and none for zero itself, whose only
    // digit already is one.
    if (need_pfx) {
        if (spec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    i = 0;
    // A single digit is the same in each base, and this also covers zero.
    if (num < spec.base) {
        tmp[i++] = (char)(hex_asc_upper[num] | locase);
    } else if (spec.base != 10) {
        int mask = spec.base - 1;
        // Bases other than 10 are handled by shifts, so only 8 and 16 work here.
        int shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = (char)(hex_asc_upper[(u8)num & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        i = (int)(put_dec(tmp, num) - tmp);
    }

    // Precision is a minimum number of digits, never a limit, so it is raised to the real count.
    if (i > precision)
        precision = i;
    field_width -= precision;
    // This loop leaves field_width negative, so the two later padding loops then add nothing. Zero
    // padding has to wait until sign and prefix are out, or "-5" would come out as "000-5".
    if (!(spec.flags & (ZEROPAD | LEFT))) {
        while (--field_width >= 0) {
            if (buf < end)
                *buf = ' ';
            ++buf;
        }
    }
    if (sign) {
        if (buf < end)
            *buf = sign;
        ++buf;
    }
    if (need_pfx) {
        if (spec.base == 16 || !is_zero) {
            if (buf < end)
                *buf = '0';
            ++buf;
        }
        if (spec.base == 16) {
            if (buf < end)
                *buf = (char)('X' | locase);
            ++buf;
        }
    }
    if (!(spec.flags & LEFT)) {
        // Relies on ZEROPAD being 16, the distance from ' ' to '0'.
        char c = ' ' + (spec.flags & ZEROPAD);
        while (--field_width >= 0) {
            if (buf < end)
                *buf = c;
            ++buf;
        }
    }
    // Adds the zeros that precision asks for beyond the digits: with i = 2 and precision 5 it runs
    // three times.
    while (i <= --precision) {
        if (buf < end)
            *buf = '0';
        ++buf;
    }
    while (--i >= 0) {
        if (buf < end)
            *buf = tmp[i];
        ++buf;
    }
    // Only left-justified output still has width left at this point.
    while (--field_width >= 0) {
        if (buf < end)
            *buf = ' ';
        ++buf;
    }
    return buf;
}

// size is in bytes, so 8 gives width 18: "0x" and 16 digits, leading zeros included.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
    format_spec spec;

    spec.type = FORMAT_TYPE_PTR;
    spec.field_width = 2 + 2 * size; // "0x" plus two digits per byte
    spec.flags = SPECIAL | SMALL | ZEROPAD;
    spec.base = 16;
    spec.precision = -1;
    return number(buf, end, num, spec);
}

// Moves the len bytes at buf right by spaces (as far as they fit before end)
// and fills the gap with blanks.
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
    size_t size;

    if (buf >= end)
        return;
    size = end - buf;
    // The padding alone fills the room, so none of the text remains visible.
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        // Cuts the tail that would be pushed past end. The ranges can overlap, hence memmove.
        if (len > size - spaces)
            len = (unsigned int)(size - spaces);
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

// Handles field width for text that was already written: buf is just past
// the n characters of the text.
char *widen_string(char *buf, int n, char *end, format_spec spec)
{
    unsigned int spaces;

    // Also covers the unset width of -1.
    if (likely(n >= spec.field_width))
        return buf;
    spaces = spec.field_width - n;
    if (!(spec.flags & LEFT)) {
        // The text length is unknown until it is written, so right alignment shifts it afterwards.
        // The returned position counts the full width even if end cuts it.
        move_right(buf - n, end, n, spaces);
        return buf + spaces;
    }
    while (spaces--) {
        if (buf < end)
            *buf = ' ';
        ++buf;
    }
    return buf;
}

// Copies s without checking the pointer, for text known to be readable; string() is the checked
// form.
char *string_nocheck(char *buf, char *end, const char *s, format_spec spec)
{
    int len = 0;
    int lim = spec.precision;

    // Precision bounds how many bytes are read, so with one given s need not be terminated. A
    // precision of -1 counts down away from zero and leaves the terminator to end the loop.
    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        if (buf < end)
            *buf = c;
        ++buf;
        ++len;
    }
    return widen_string(buf, len, end, spec);
}

char *error_string(char *buf, char *end, const char *s, format_spec spec)
{
    // The marker is cut like a pointer would be when no precision was given.
    if (spec.precision == -1)
        spec.precision = 2 * sizeof(void *);
    return string_nocheck(buf, end, s, spec);
}

// Judges the address value alone and reads no memory. The first page is rejected as well because a
// field reached through a null pointer lands there; error codes stored in pointers are caught by
// IS_ERR_VALUE.
const char *check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    if ((unsigned long)ptr < PAGE_SIZE || IS_ERR_VALUE(ptr))
        return "(efault)";
    return nullptr;
}

// Returns true when ptr must not be read; the marker is then already written and *buf advanced, so
// the caller should just return its buf.
bool check_pointer(char **buf, char *end, const void *ptr, format_spec spec)
{
    const char *err_msg = check_pointer_msg(ptr);

    if (err_msg) {
        *buf = error_string(*buf, end, err_msg, spec);
        return true;
    }
    return false;
}

char *string(char *buf, char *end, const char *s, format_spec spec)
{
    if (check_pointer(&buf, end, s, spec))
        return buf;
    return string_nocheck(buf, end, s, spec);
}

void set_field_width(format_spec *spec, int width)
{
    // -FIELD_WIDTH_MAX - 1 fits the record but has no positive counterpart
    // once a negative width is turned into a left-justified one
    spec->field_width = width;
    // Tests the argument, not the stored field, because one value just outside the limit would
    // survive the store.
    if (WARN_ONCE(width < -FIELD_WIDTH_MAX || width > FIELD_WIDTH_MAX, "field width %d too large",
                  width))
        spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(format_spec *spec, int prec)
{
    spec->precision = prec;
    // Compares after storing to catch a value that the field could not hold. A negative one that
    // fits passes here, and format_decode turns it into 0.
    if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
        spec->precision = clamp(prec, 0, PRECISION_MAX);
}

// Decodes one piece of the format and returns how many characters it used; spec->type tells what
// the caller must do next. A '*' ends the call early: for "%*d" the first call returns 2 with
// FORMAT_TYPE_WIDTH, the caller stores the width in the same spec and calls again at the 'd'. The
// spec therefore has to be kept between calls.
int format_decode(const char *fmt, format_spec *spec)
{
    const char *start = fmt;
    char qualifier;

    // the caller fetched a '*' width: apply it, then go on with precision
    if (spec->type == FORMAT_TYPE_WIDTH) {
        // A negative '*' width means left-justified: -8 becomes width 8 with LEFT.
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= LEFT;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    // the caller fetched a '*' precision: go on with the qualifier
    if (spec->type == FORMAT_TYPE_PRECISION) {
        // A negative '*' precision counts as zero, so "%.*s" with -1 copies nothing from a valid
        // string.
        if (spec->precision < 0)
            spec->precision = 0;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    spec->type = FORMAT_TYPE_NONE;
    for (; *fmt; ++fmt) {
        if (*fmt == '%')
            break;
    }
    // Literal text, or the end of the format, is returned on its own with FORMAT_TYPE_NONE; a '%'
    // found after it is left for the next call.
    if (fmt != start || !*fmt)
        return (int)(fmt - start);

    spec->flags = 0;
    while (1) {
        bool found = true;
        ++fmt; // the '%' first, then each flag
        switch (*fmt) {
        case '-': spec->flags |= LEFT; break;
        case '+': spec->flags |= PLUS; break;
        case ' ': spec->flags |= SPACE; break;
        case '#': spec->flags |= SPECIAL; break;
        case '0': spec->flags |= ZEROPAD; break;
        default: found = false;
        }
        if (!found)
            break;
    }

    // -1 keeps "no width" apart from zero. A leading 0 was already taken as a flag, so an explicit
    // zero width can only come from '*'.
    spec->field_width = -1;
    if (vsp_isdigit(*fmt)) {
        spec->field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return (int)(++fmt - start);
    }

precision:
    // A lone '.' gives -1, the same as no precision.
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (vsp_isdigit(*fmt)) {
            spec->precision = skip_atoi(&fmt);
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return (int)(++fmt - start);
        }
    }

qualifier:
    qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        // A doubled letter is folded into one capital: "ll" becomes 'L' and "hh" becomes 'H'.
        // Other doubled letters are not consumed and fail as unknown conversions below.
        if (unlikely(qualifier == *fmt)) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = FORMAT_TYPE_CHAR;
        return (int)(++fmt - start);
    case 's':
        spec->type = FORMAT_TYPE_STR;
        return (int)(++fmt - start);
    case 'p':
        // Letters after the 'p' are not consumed here; pointer() interprets them.
        spec->type = FORMAT_TYPE_PTR;
        return (int)(++fmt - start);
    case '%':
        spec->type = FORMAT_TYPE_PERCENT_CHAR;
        return (int)(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= SMALL;
        fallthrough;
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        // %n and anything unknown: stop; the character is not consumed
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
        spec->type = FORMAT_TYPE_INVALID;
        return (int)(fmt - start);
    }

    if (qualifier == 'L')
        spec->type = FORMAT_TYPE_LONG_LONG;
    else if (qualifier == 'l')
        spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
    else if (qualifier == 'z')
        spec->type = FORMAT_TYPE_SIZE_T;
    else if (qualifier == 't')
        spec->type = FORMAT_TYPE_PTRDIFF;
    else if (qualifier == 'H')
        spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
    else if (qualifier == 'h')
        spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
    else
        spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
    return (int)(++fmt - start);
}

namespace {
// Arguments straight from the caller's list.
struct va_source {
    // Each fetch advances this list, so arguments must be taken exactly once and in format order,
    // with '*' values before the value they apply to.
    va_list ap;
    int next_int() { return va_arg(ap, int); }
    char next_char() { return (char)(unsigned char)va_arg(ap, int); }
    const char *next_str() { return va_arg(ap, const char *); }
    char *emit_ptr(const char *fmt, char *str, char *end, format_spec spec)
    {
        return pointer(fmt, str, end, va_arg(ap, void *), spec);
    }
    // Widens the argument to 64 bits. Signed types are sign-extended, which lets number()
    // recognise a negative value by its top bit. A type fetched with the wrong size would also
    // misplace the arguments after it.
    unsigned long long next_num(format_spec spec)
    {
        switch (spec.type) {
        case FORMAT_TYPE_LONG_LONG: return va_arg(ap, long long);
        case FORMAT_TYPE_ULONG: return va_arg(ap, unsigned long);
        case FORMAT_TYPE_LONG: return va_arg(ap, long);
        case FORMAT_TYPE_SIZE_T:
            if (spec.flags & SIGN)
                return va_arg(ap, ssize_t);
            return va_arg(ap, size_t);
        case FORMAT_TYPE_PTRDIFF: return va_arg(ap, ptrdiff_t);
        // Types narrower than int arrive promoted to int, so they are fetched as int and then cut:
        // 300 under "%hhu" gives 44.
        case FORMAT_TYPE_UBYTE: return (unsigned char)va_arg(ap, int);
        case FORMAT_TYPE_BYTE: return (signed char)va_arg(ap, int);
        case FORMAT_TYPE_USHORT: return (unsigned short)va_arg(ap, int);
        case FORMAT_TYPE_SHORT: return (short)va_arg(ap, int);
        case FORMAT_TYPE_INT: return (int)va_arg(ap, int);
        default: return va_arg(ap, unsigned int);
        }
    }
};
} // namespace

// Returns the length of the whole text, without the terminator, even if it was cut; a result of
// size or more means truncation. It reads from a copy, so args itself is not advanced.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    va_source src;
    va_copy(src.ap, args);
    int len = render_format(buf, size, fmt, src);
    va_end(src.ap);
    return len;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

// Returns the characters really stored, so that results can be added up as offsets: a 12-character
// text in 8 bytes gives 7. Size 0 is handled first, since the last line would yield -1.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int i;

    if (unlikely(!size))
        return 0;
    i = vsnprintf(buf, size, fmt, args);
    if (likely(i < (ssize_t)size))
        return i;
    return (int)size - 1;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

// INT_MAX stands for "no limit", so the caller must guarantee room for the text and its
// terminator.
int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return i;
}

// Formats twice: once to measure, once into a block of exactly that size. Returns null if the
// allocation fails; otherwise the caller owns the block. gfp decides whether the allocation may
// sleep.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    unsigned int first, second;
    char *p;
    va_list aq;

    // Both passes need the arguments from the start, so the measuring pass gets its own copy.
    va_copy(aq, ap);
    first = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    p = (char *)kmalloc(first + 1, gfp);
    if (!p)
        return nullptr;

    second = vsnprintf(p, first + 1, fmt, ap);
    // The lengths differ if an argument's contents changed between the passes. The second pass is
    // still bounded by the allocated size, so a longer text is cut.
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
         first, second, fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    char *p;

    va_start(ap, fmt);
    p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

// Avoids formatting when the result would equal an existing string. Such results come from
// kstrdup_const rather than a fresh buffer, so callers must treat the text as read-only.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    // Only a format that is exactly "%s" qualifies; its argument goes straight to kstrdup_const,
    // bypassing the pointer check in string().
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char *), gfp);
    return kvasprintf(gfp, fmt, ap);
}
