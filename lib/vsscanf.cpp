// Formatted scanning with the kernel's own subset of conversions: no ranges in
// character sets, no "%*[", numbers that wrap instead of saturating (callers
// that need range checks use the kstrto family), and no special result for
// input that ended before the first conversion.
#include <ovrel/kstrtox.h>
#include <ovrel/string.h>
#include "vsprintf.h"

namespace {

// The kernel's white space (Latin-1: the no-break space counts too).
inline bool sc_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }
inline bool sc_isxdigit(char c)
{
    return vsp_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool sc_isodigit(char c) { return c >= '0' && c <= '7'; }

inline const char *skip_ws(const char *s)
{
    while (sc_isspace((unsigned char)*s))
        s++;
    return s;
}

// A character set of "%[": one bit per byte value.
struct char_set {
    u64 bits[4];
    void add(u8 c) { bits[c >> 6] |= 1ULL << (c & 63); }
    bool has(u8 c) const { return bits[c >> 6] & (1ULL << (c & 63)); }
};

} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    char *next;
    char digit;
    int num = 0;
    u8 qualifier;
    unsigned int base;
    union {
        long long s;
        unsigned long long u;
    } val;
    int field_width;
    bool is_sign;

    while (*fmt) {
        // white space in the format matches any amount of it, also none
        if (sc_isspace((unsigned char)*fmt)) {
            fmt = skip_ws(++fmt);
            str = skip_ws(str);
        }

        // anything but '%' must match literally
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // "%*": skip an input word; the format up to the next blank or '%'
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!sc_isspace((unsigned char)*fmt) && *fmt != '%' && *fmt) {
                // "%*[" is not supported
                if (*fmt++ == '[')
                    return num;
            }
            while (!sc_isspace((unsigned char)*str) && *str)
                str++;
            continue;
        }

        field_width = -1;
        if (vsp_isdigit(*fmt)) {
            field_width = skip_atoi(&fmt);
            if (field_width <= 0)
                break;
        }

        qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
            qualifier = *fmt++;
            if (unlikely(qualifier == *fmt)) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }
        if (!*fmt)
            break;

        if (*fmt == 'n') {
            // characters consumed so far; not a conversion
            *va_arg(args, int *) = (int)(str - buf);
            ++fmt;
            continue;
        }

        if (!*str)
            break;

        base = 10;
        is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            // the first character unconditionally, then while input lasts
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_ws(str);
            while (*str && !sc_isspace((unsigned char)*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char *s = va_arg(args, char *);
            char_set set = {};
            unsigned int len = 0;
            bool negate = *fmt == '^';

            // the width is required: the set has no default bound
            if (field_width == -1)
                return num;
            if (negate)
                ++fmt;
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set.add((u8)*fmt);
            if (!*fmt || !len)
                return num;
            ++fmt;
            if (negate) {
                for (u64 &w : set.bits)
                    w = ~w;
                set.bits[0] &= ~1ULL; // the complement never holds NUL
            }
            if (!set.has((u8)*str))
                return num;
            while (set.has((u8)*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            fallthrough;
        case 'd':
            is_sign = true;
            fallthrough;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        // a number: optional blanks, a '-' for signed conversions, then
        // a first digit valid for the base
        str = skip_ws(str);
        digit = *str;
        if (is_sign && digit == '-') {
            if (field_width == 1)
                break;
            digit = str[1];
        }
        if (!digit || (base == 16 && !sc_isxdigit(digit)) || (base == 10 && !vsp_isdigit(digit)) ||
            (base == 8 && !sc_isodigit(digit)) || (base == 0 && !vsp_isdigit(digit)))
            break;

        {
            size_t max_chars = field_width >= 0 ? (size_t)field_width : (size_t)INT_MAX;
            if (is_sign && *str == '-')
                // the sign counts against the width; negate without overflow
                val.s = (long long)(0ULL - simple_strntoull(str + 1, max_chars - 1, &next, base));
            else
                val.u = simple_strntoull(str, max_chars, &next, base);
        }

        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char *) = (signed char)val.s;
            else
                *va_arg(args, unsigned char *) = (unsigned char)val.u;
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short *) = (short)val.s;
            else
                *va_arg(args, unsigned short *) = (unsigned short)val.u;
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long *) = (long)val.s;
            else
                *va_arg(args, unsigned long *) = (unsigned long)val.u;
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long *) = val.s;
            else
                *va_arg(args, unsigned long long *) = val.u;
            break;
        case 'z':
            *va_arg(args, size_t *) = (size_t)val.u;
            break;
        default:
            if (is_sign)
                *va_arg(args, int *) = (int)val.s;
            else
                *va_arg(args, unsigned int *) = (unsigned int)val.u;
            break;
        }
        num++;

        if (!next)
            break;
        str = next;
    }

    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    int i;

    va_start(args, fmt);
    i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
