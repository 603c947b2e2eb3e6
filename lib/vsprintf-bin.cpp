// Binary printf: formatting split in two. vbin_printf packs the arguments of a
// format into an array of 32-bit words at event time (cheap, no text);
// bstr_printf renders the text later, possibly on another CPU. Anything a
// pointer refers to that may change or vanish before rendering is rendered
// into the array at packing time; only pointers that are harmless to print
// later (symbols, raw and restricted pointers, error values) travel as values.
//
// Layout of the array, in format order: 1-byte values unaligned, 2-byte values
// at 2-byte boundaries, 4-byte values at 4-byte boundaries, 8-byte values at
// 4-byte boundaries as two 32-bit halves (low half first), strings and
// pre-rendered pointer text with their NUL and no alignment.
#include <ovrel/bug.h>
#include <ovrel/string.h>
#include "vsprintf.h"

namespace {

inline uintptr_t align_up(uintptr_t p, uintptr_t a) { return (p + a - 1) & ~(a - 1); }

// Packing cursor: only whole values that fit are stored, but the cursor
// always moves so that the final length counts everything.
struct bin_writer {
    char *str;
    char *end;

    void put(const void *v, size_t size, size_t align)
    {
        str = (char *)align_up((uintptr_t)str, align);
        if (str + size <= end)
            __builtin_memcpy(str, v, size);
        str += size;
    }
    void put_u8(unsigned int v)
    {
        u8 b = (u8)v;
        put(&b, 1, 1);
    }
    void put_u16(unsigned int v)
    {
        u16 h = (u16)v;
        put(&h, 2, 2);
    }
    void put_u32(unsigned int v)
    {
        u32 w = v;
        put(&w, 4, 4);
    }
    void put_u64(unsigned long long v)
    {
        u32 halves[2] = {(u32)v, (u32)(v >> 32)};
        put(halves, 8, 4);
    }
};

// Reading cursor over a packed array, with the same alignment rules.
struct bin_reader {
    const char *p;

    const char *take(size_t size, size_t align)
    {
        p = (const char *)align_up((uintptr_t)p, align);
        const char *at = p;
        p += size;
        return at;
    }
    u8 get_u8() { return *(const u8 *)take(1, 1); }
    u16 get_u16()
    {
        u16 v;
        __builtin_memcpy(&v, take(2, 2), 2);
        return v;
    }
    u32 get_u32()
    {
        u32 v;
        __builtin_memcpy(&v, take(4, 4), 4);
        return v;
    }
    u64 get_u64()
    {
        u32 halves[2];
        __builtin_memcpy(halves, take(8, 4), 8);
        return (u64)halves[0] | ((u64)halves[1] << 32);
    }
};

// Pointer conversions whose value is kept and printed at render time: symbol
// lookups, raw and restricted pointers, error names and the bare "%p".
inline bool ptr_kept_as_value(const char *fmt)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'x':
    case 'K':
    case 'e':
        return true;
    default:
        return !vsp_isalnum(*fmt);
    }
}

} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
    format_spec spec = {FORMAT_TYPE_NONE, -1, 0, 10, -1};
    static u32 dummy;
    bin_writer w;

    // measuring only: nothing is stored, the length is still counted
    if (!bin_buf) {
        bin_buf = &dummy;
        size = 0;
    }
    w.str = (char *)bin_buf;
    w.end = (char *)(bin_buf + size);
    char *const start = w.str;

    while (*fmt) {
        int read = format_decode(fmt, &spec);

        fmt += read;
        switch (spec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
            break;

        case FORMAT_TYPE_INVALID:
            goto out;

        case FORMAT_TYPE_WIDTH: {
            int width = va_arg(args, int);
            w.put_u32((unsigned int)width);
            // a pointer conversion rendered now needs its width now
            set_field_width(&spec, width);
            break;
        }

        case FORMAT_TYPE_PRECISION: {
            int prec = va_arg(args, int);
            w.put_u32((unsigned int)prec);
            set_precision(&spec, prec);
            break;
        }

        case FORMAT_TYPE_CHAR:
            w.put_u8((unsigned int)va_arg(args, int));
            break;

        case FORMAT_TYPE_STR: {
            const char *s = va_arg(args, const char *);
            const char *err_msg = check_pointer_msg(s);
            size_t len;

            if (err_msg)
                s = err_msg;
            len = strlen(s) + 1;
            // stored only when its end lies strictly before the array's end
            if (w.str + len < w.end)
                memcpy(w.str, s, len);
            w.str += len;
            break;
        }

        case FORMAT_TYPE_PTR: {
            void *ptr = va_arg(args, void *);

            if (ptr_kept_as_value(fmt)) {
                w.put_u64((unsigned long)ptr);
            } else {
                // render now, into the array, with its terminating NUL
                w.str = pointer(fmt, w.str, w.end, ptr, spec);
                if (w.str < w.end)
                    *w.str = '\0';
                w.str++;
            }
            while (vsp_isalnum(*fmt))
                fmt++;
            break;
        }

        default:
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG:
                w.put_u64((unsigned long long)va_arg(args, long long));
                break;
            case FORMAT_TYPE_ULONG:
            case FORMAT_TYPE_LONG:
                w.put_u64(va_arg(args, unsigned long));
                break;
            case FORMAT_TYPE_SIZE_T:
                w.put_u64(va_arg(args, size_t));
                break;
            case FORMAT_TYPE_PTRDIFF:
                w.put_u64((unsigned long long)va_arg(args, ptrdiff_t));
                break;
            case FORMAT_TYPE_UBYTE:
            case FORMAT_TYPE_BYTE:
                w.put_u8((unsigned int)va_arg(args, int));
                break;
            case FORMAT_TYPE_USHORT:
            case FORMAT_TYPE_SHORT:
                w.put_u16((unsigned int)va_arg(args, int));
                break;
            default:
                w.put_u32((unsigned int)va_arg(args, int));
            }
        }
    }

out:
    return (int)(align_up((uintptr_t)(w.str - start), sizeof(u32)) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
    va_list args;
    int ret;

    va_start(args, fmt);
    ret = vbin_printf(bin_buf, size, fmt, args);
    va_end(args);
    return ret;
}

namespace {
// Arguments packed by vbin_printf.
struct bin_source {
    bin_reader r;
    int next_int() { return (int)r.get_u32(); }
    char next_char() { return (char)r.get_u8(); }
    const char *next_str()
    {
        const char *s = r.p;
        r.p += strlen(s) + 1;
        return s;
    }
    char *emit_ptr(const char *fmt, char *str, char *end, format_spec spec)
    {
        if (ptr_kept_as_value(fmt))
            return pointer(fmt, str, end, (void *)(unsigned long)r.get_u64(), spec);
        // rendered at packing time: copy what fits, count it all, and always
        // step over it so later values stay in place
        const char *text = r.p;
        size_t len = strlen(text);
        if (str < end) {
            size_t copy = len;
            if (copy > (size_t)(end - str))
                copy = end - str;
            memcpy(str, text, copy);
        }
        r.p += len + 1;
        return str + len;
    }
    unsigned long long next_num(format_spec spec)
    {
        switch (spec.type) {
        case FORMAT_TYPE_LONG_LONG:
        case FORMAT_TYPE_ULONG:
        case FORMAT_TYPE_LONG:
        case FORMAT_TYPE_SIZE_T:
        case FORMAT_TYPE_PTRDIFF: return r.get_u64();
        case FORMAT_TYPE_UBYTE: return r.get_u8();
        case FORMAT_TYPE_BYTE: return (long long)(s8)r.get_u8();
        case FORMAT_TYPE_USHORT: return r.get_u16();
        case FORMAT_TYPE_SHORT: return (long long)(s16)r.get_u16();
        case FORMAT_TYPE_INT: return (long long)(s32)r.get_u32();
        default: return r.get_u32();
        }
    }
};
} // namespace

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
    bin_source src = {{(const char *)bin_buf}};
    return render_format(buf, size, fmt, src);
}
