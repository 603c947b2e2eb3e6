#pragma once
// Internals shared by the pieces of the formatter: the conversion record,
// the decoder and the primitive emitters. Nothing outside lib/ includes this.
#include <ovrel/kernel.h>
#include <ovrel/sprintf.h>
#include <ovrel/hexdump.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>

enum format_type : u8 {
    FORMAT_TYPE_NONE, // a run of literal text
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
    SIGN = 1,      // unsigned/signed
    LEFT = 2,      // left justified
    PLUS = 4,      // show plus
    SPACE = 8,     // space if plus
    ZEROPAD = 16,  // pad with zero
    SMALL = 32,    // use lowercase in hex (must be 32 == 0x20)
    SPECIAL = 64,  // prefix hex with "0x", octal with "0"
};

// One conversion, one 64-bit word so that it travels in a register.
struct format_spec {
    unsigned int type : 8;
    signed int field_width : 24; // -1: none
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16; // -1: none
};
static_assert(sizeof(format_spec) == 8, "format_spec must stay one word");

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

extern const format_spec default_str_spec;
extern const format_spec default_flag_spec;
extern const format_spec default_dec_spec;
extern const format_spec decimal_spec;
extern const format_spec hex_flags_spec;

int format_decode(const char *fmt, format_spec *spec);
void set_field_width(format_spec *spec, int width);
void set_precision(format_spec *spec, int prec);
char *number(char *buf, char *end, unsigned long long num, format_spec spec);
char *string(char *buf, char *end, const char *s, format_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, format_spec spec);
char *widen_string(char *buf, int n, char *end, format_spec spec);
char *error_string(char *buf, char *end, const char *s, format_spec spec);
// Null, low and error pointers print a marker instead of being read; answers
// the marker text or null when ptr may be read.
const char *check_pointer_msg(const void *ptr);
// Prints the marker and answers true when ptr must not be read.
bool check_pointer(char **buf, char *end, const void *ptr, format_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *put_dec(char *buf, unsigned long long n);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec);
char *pointer_string(char *buf, char *end, const void *ptr, format_spec spec);
char *default_pointer(char *buf, char *end, const void *ptr, format_spec spec);
char *restricted_pointer(char *buf, char *end, const void *ptr, format_spec spec);
char *put_dec_trunc8(char *buf, unsigned int r);
// The extensions of lib/vsprintf-net.cpp and lib/vsprintf-obj.cpp.
char *mac_address_string(char *buf, char *end, u8 *addr, format_spec spec, const char *fmt);
char *ip_addr_string(char *buf, char *end, const void *ptr, format_spec spec, const char *fmt);
char *time_and_date(char *buf, char *end, void *ptr, format_spec spec, const char *fmt);
char *flags_string(char *buf, char *end, void *flags_ptr, format_spec spec, const char *fmt);
char *kobject_pointer(char *buf, char *end, void *ptr, format_spec spec, const char *fmt);

static inline bool vsp_isdigit(char c) { return c >= '0' && c <= '9'; }
static inline bool vsp_isalnum(char c)
{
    return vsp_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static inline bool vsp_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pointer-hash key: filled once with 16 random bytes.
void fill_ptr_key(const void *random_bytes);
// Whether the current task may see real "%pK" values under kptr_restrict 1:
// 0 when it lacks the syslog capability or runs with changed ids, 1 when it
// may. Only asked in task context; interrupt context is refused before.
int kptr_restrict_access(void);

// The rendering loop shared by vsnprintf (arguments from a va_list) and
// bstr_printf (arguments packed by vbin_printf). Args supplies the values:
//   int next_int();                 a '*' width or precision
//   char next_char();
//   const char *next_str();
//   char *emit_ptr(const char *fmt, char *str, char *end, format_spec spec);
//   unsigned long long next_num(format_spec spec);  extended per its type
// Answers the full length, whether or not it fitted; the output is
// terminated whenever size is not 0.
template <typename Args>
int render_format(char *buf, size_t size, const char *fmt, Args &args)
{
    format_spec spec = {FORMAT_TYPE_NONE, -1, 0, 10, -1};
    char *str, *end;
    char dummy;

    if (WARN_ON_ONCE(size > INT_MAX))
        return 0;
    // measuring only: keep the cursor arithmetic away from a null pointer
    if (!buf) {
        buf = &dummy;
        size = 0;
    }
    str = buf;
    end = buf + size;
    // a buffer that reaches the top of the address space
    if ((uintptr_t)buf + size < (uintptr_t)buf) {
        end = (char *)UINTPTR_MAX;
        size = end - buf;
    }

    while (*fmt) {
        const char *old_fmt = fmt;
        int read = format_decode(fmt, &spec);

        fmt += read;
        switch (spec.type) {
        case FORMAT_TYPE_NONE: {
            int copy = read;
            if (str < end) {
                if (copy > end - str)
                    copy = (int)(end - str);
                memcpy(str, old_fmt, copy);
            }
            str += read;
            break;
        }
        case FORMAT_TYPE_WIDTH:
            set_field_width(&spec, args.next_int());
            break;
        case FORMAT_TYPE_PRECISION:
            set_precision(&spec, args.next_int());
            break;
        case FORMAT_TYPE_CHAR: {
            if (!(spec.flags & LEFT)) {
                while (--spec.field_width > 0) {
                    if (str < end)
                        *str = ' ';
                    ++str;
                }
            }
            char c = args.next_char();
            if (str < end)
                *str = c;
            ++str;
            while (--spec.field_width > 0) {
                if (str < end)
                    *str = ' ';
                ++str;
            }
            break;
        }
        case FORMAT_TYPE_STR:
            str = string(str, end, args.next_str(), spec);
            break;
        case FORMAT_TYPE_PTR:
            str = args.emit_ptr(fmt, str, end, spec);
            while (vsp_isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            if (str < end)
                *str = '%';
            ++str;
            break;
        case FORMAT_TYPE_INVALID:
            // the rest of the format is not trusted any further
            goto out;
        default:
            str = number(str, end, args.next_num(spec), spec);
        }
    }
out:
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return (int)(str - buf);
}
