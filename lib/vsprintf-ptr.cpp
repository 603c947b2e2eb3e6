// Pointer conversions: "%p" followed by letters and digits that select how
// the object behind the pointer is printed. Every object pointer is checked
// before it is read; a wrong sub-option prints a marker rather than a guess.
#include "vsprintf.h"
#include <ovrel/bitmap.h>
#include <ovrel/bug.h>
#include <ovrel/errname.h>
#include <ovrel/find.h>
#include <ovrel/ioport.h>
#include <ovrel/kallsyms.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>

// Prints what a "%p" argument points to, or the pointer itself, in the form chosen by the letters
// after the 'p'. pointer() is the entry: it switches on the first letter and passes the rest of
// the format to a helper, which reads its own sub-options from fmt[1] onwards. Helpers that read
// an object call check_pointer first and return the marker it wrote if that fails. They take buf
// and end, return the advanced position and count characters that do not fit, so buf may already
// lie beyond end. Some reuse the field width as a length in bytes or bits rather than as padding.
char *pointer_string(char *buf, char *end, const void *ptr, format_spec spec)
{
    spec.base = 16;
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = 2 * sizeof(ptr);
        spec.flags |= ZEROPAD;
    }
    return number(buf, end, (unsigned long)ptr, spec);
}

// Looks up the address value itself and never reads through ptr, which is why there is no
// check_pointer call. 'B' selects the backtrace lookup, 'S' the plain one and 's' the name without
// an offset; a following 'b', or "Rb" after 'S', selects the build-id variant.
static char *symbol_string(char *buf, char *end, void *ptr, format_spec spec, const char *fmt)
{
    char sym[KSYM_SYMBOL_LEN];
    unsigned long value = (unsigned long)ptr;

    // The two-letter forms must be tested before the one-letter ones, or "Bb" would be taken for
    // plain 'B'.
    if (fmt[0] == 'B' && fmt[1] == 'b')
        sprint_backtrace_build_id(sym, value);
    else if (fmt[0] == 'B')
        sprint_backtrace(sym, value);
    else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
        sprint_symbol_build_id(sym, value);
    else if (fmt[0] != 's')
        sprint_symbol(sym, value);
    else
        sprint_symbol_no_offset(sym, value);
    // sym is a local array, so the pointer check is skipped; width and precision apply to the
    // finished text.
    return string_nocheck(buf, end, sym, spec);
}

// The width includes the "0x" that SPECIAL adds, so 6 leaves four digits for a port (0x60 prints
// as 0x0060) and 10 leaves eight for memory. Larger values simply grow. Bus numbers have no prefix
// and use two digits.
static const format_spec io_spec = {FORMAT_TYPE_NONE, 6, SPECIAL | SMALL | ZEROPAD, 16, -1};
static const format_spec mem_spec = {FORMAT_TYPE_NONE, 10, SPECIAL | SMALL | ZEROPAD, 16, -1};
static const format_spec bus_spec = {FORMAT_TYPE_NONE, 2, SMALL | ZEROPAD, 16, -1};
// Precision 10 caps a label's length, so a longer label added below would be cut; width -1 means
// no padding.
static const format_spec label_spec = {FORMAT_TYPE_NONE, -1, LEFT, 10, 10};

// Builds the whole text in sym first, so that the caller's field width pads the complete bracketed
// range and not its parts. 'R' spells out the flags, 'r' prints them as a raw hex word. A memory
// range 0x1000 to 0x1fff with no further flags gives "[mem 0x00001000-0x00001fff]" under 'R'.
static char *resource_string(char *buf, char *end, const resource *res, format_spec spec,
                             const char *fmt)
{
    // "[mem " + two 64-bit numbers with prefixes + the longest flag words + "]"
    char sym[75];
    // The brackets, the dash and the terminator are stored without a bounds test, so sym must be
    // enlarged along with any new label or wider number.
    char *p = sym, *pend = sym + sizeof(sym);
    bool decode = fmt[0] == 'R';
    const format_spec *specp;

    if (check_pointer(&buf, end, res, spec))
        return buf;

    *p++ = '[';
    if (res->flags & IORESOURCE_IO) {
        p = string_nocheck(p, pend, "io  ", label_spec);
        specp = &io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        p = string_nocheck(p, pend, "mem ", label_spec);
        specp = &mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        p = string_nocheck(p, pend, "irq ", label_spec);
        specp = &decimal_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        p = string_nocheck(p, pend, "dma ", label_spec);
        specp = &decimal_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        p = string_nocheck(p, pend, "bus ", label_spec);
        specp = &bus_spec;
    } else {
        p = string_nocheck(p, pend, "??? ", label_spec);
        specp = &mem_spec;
        // The type is unknown, so the raw flags word is printed even for 'R'; it is the only clue
        // left to the reader.
        decode = false;
    }
    // A range marked unset has no meaningful address yet, so its size is shown instead. With 'r'
    // the stored start and end are printed regardless.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = string_nocheck(p, pend, "size ", label_spec);
        p = number(p, pend, resource_size(res), *specp);
    } else {
        p = number(p, pend, res->start, *specp);
        // A range of one value is printed once: interrupt 5 gives "[irq 5]", not "[irq 5-5]".
        if (res->start != res->end) {
            *p++ = '-';
            p = number(p, pend, res->end, *specp);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            p = string_nocheck(p, pend, " 64bit", label_spec);
        if (res->flags & IORESOURCE_PREFETCH)
            p = string_nocheck(p, pend, " pref", label_spec);
        if (res->flags & IORESOURCE_WINDOW)
            p = string_nocheck(p, pend, " window", label_spec);
        if (res->flags & IORESOURCE_DISABLED)
            p = string_nocheck(p, pend, " disabled", label_spec);
    } else {
        p = string_nocheck(p, pend, " flags ", label_spec);
        p = number(p, pend, res->flags, default_flag_spec);
    }
    *p++ = ']';
    *p = '\0';
    return string_nocheck(buf, end, sym, spec);
}

// The field width is the number of bytes to dump, not padding. fmt[1] picks the separator: the
// bytes 00 1f ff print as "00:1f:ff" with 'C', "00-1f-ff" with 'D', "001fff" with 'N' and with
// blanks otherwise.
static char *hex_string(char *buf, char *end, u8 *addr, format_spec spec, const char *fmt)
{
    int i, len = 1; // no field width: one byte
    char separator;

    // Tested before the pointer, so a null pointer with length zero prints nothing rather than
    // "(null)".
    if (spec.field_width == 0)
        return buf; // an explicit zero length prints nothing
    if (check_pointer(&buf, end, addr, spec))
        return buf;

    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    // Longer dumps are silently cut to 64 bytes.
    if (spec.field_width > 0)
        len = min(spec.field_width, 64);

    for (i = 0; i < len; ++i) {
        if (buf < end)
            *buf = hex_asc_hi(addr[i]);
        ++buf;
        if (buf < end)
            *buf = hex_asc_lo(addr[i]);
        ++buf;
        if (separator && i != len - 1) {
            if (buf < end)
                *buf = separator;
            ++buf;
        }
    }
    return buf;
}

// The field width is the number of bits. For 40 bits, all set, the first group holds the 8
// leftover bits and prints as "ff", then comes a full group, giving "ff,ffffffff".
static char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, format_spec spec)
{
    const int CHUNKSZ = 32;
    int nr_bits = max(spec.field_width, 0);
    int i, chunksz;
    bool first = true;

    if (check_pointer(&buf, end, bitmap, spec))
        return buf;

    // the hex digits of each 32-bit group, most significant group first
    spec.flags = SMALL | ZEROPAD;
    spec.base = 16;
    spec.precision = -1;

    // Only the first, most significant group can be partial; the loop resets chunksz to 32 after
    // it. A remainder of zero means that this group is full too.
    chunksz = nr_bits & (CHUNKSZ - 1);
    if (chunksz == 0)
        chunksz = CHUNKSZ;

    // Start bit of the highest group: 32 for 40 bits. With zero bits it is -32, so the loop does
    // not run and nothing is printed.
    i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ;
    for (; i >= 0; i -= CHUNKSZ) {
        u32 chunkmask, val;
        int word, bit;

        // The 64-bit one is needed because chunksz can be 32, and shifting a 32-bit value that far
        // is undefined. The mask drops stray bits above the bitmap's length.
        chunkmask = (u32)((1ULL << chunksz) - 1);
        word = i / BITS_PER_LONG;
        bit = i % BITS_PER_LONG;
        // Groups start at multiples of 32, so one never straddles two words of the bitmap.
        val = (u32)(bitmap[word] >> bit) & chunkmask;

        if (!first) {
            if (buf < end)
                *buf = ',';
            buf++;
        }
        first = false;

        // One hex digit per four bits, rounded up, so leading zeros show the true width: 5
        // leftover bits take two digits.
        spec.field_width = DIV_ROUND_UP(chunksz, 4);
        buf = number(buf, end, val, spec);
        chunksz = CHUNKSZ;
    }
    return buf;
}

// Prints the set bits as decimal ranges, with the field width as the number of bits. With bits 0,
// 1, 2 and 5 set out of 8, the first run ends at rtop = 3 and prints "0-2"; the search resumes at
// 4, finds 5 and adds ",5".
static char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
                                format_spec spec)
{
    unsigned long nr_bits = max(spec.field_width, 0);
    unsigned long rbot, rtop;
    bool first = true;

    if (check_pointer(&buf, end, bitmap, spec))
        return buf;

    rbot = find_next_bit(bitmap, nr_bits, 0);
    while (rbot < nr_bits) {
        // rtop is one past the run's last set bit, or nr_bits when the run reaches the end.
        rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1);
        if (!first) {
            if (buf < end)
                *buf = ',';
            buf++;
        }
        first = false;

        buf = number(buf, end, rbot, default_dec_spec);
        if (rtop - 1 != rbot) {
            if (buf < end)
                *buf = '-';
            buf++;
            buf = number(buf, end, rtop - 1, default_dec_spec);
        }
        if (rtop >= nr_bits)
            break;
        // Bit rtop is known to be clear, so the search can start after it.
        rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
    }
    return buf;
}

// The field width is the number of source bytes, which may include zero bytes; the letters after
// 'E' are OR-ed together in any order until one is not recognised.
static char *escaped_string(char *buf, char *end, u8 *addr, format_spec spec, const char *fmt)
{
    bool found = true;
    int count = 1;
    unsigned int flags = 0;
    int len;

    if (spec.field_width == 0)
        return buf; // an explicit zero length prints nothing
    if (check_pointer(&buf, end, addr, spec))
        return buf;

    do {
        switch (fmt[count++]) {
        case 'a': flags |= ESCAPE_ANY; break;
        case 'c': flags |= ESCAPE_SPECIAL; break;
        case 'h': flags |= ESCAPE_HEX; break;
        case 'n': flags |= ESCAPE_NULL; break;
        case 'o': flags |= ESCAPE_OCTAL; break;
        case 'p': flags |= ESCAPE_NP; break;
        case 's': flags |= ESCAPE_SPACE; break;
        default: found = false; break;
        }
    } while (found);

    if (!flags)
        flags = ESCAPE_ANY_NP;

    // Without a width a single byte is escaped, as in hex_string.
    len = spec.field_width < 0 ? 1 : spec.field_width;
    // the whole escaped length counts, however much of it fits
    buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags,
                             nullptr);
    return buf;
}

// Prints 16 bytes as 8-4-4-4-12 hex digits. The index table gives the order in which bytes are
// read: with 'l' or 'L' the first three groups are byte-swapped, so leading bytes 00 01 02 03
// print as "03020100". Capital letters give upper-case digits; an unknown letter falls back to
// lower case in stored order.
static char *uuid_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
    char uuid[36 + 1];
    char *p = uuid;
    int i;
    static const u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const u8 *index = be;
    bool uc = false;

    if (check_pointer(&buf, end, addr, spec))
        return buf;

    switch (fmt[1]) {
    case 'L':
        uc = true;
        fallthrough;
    case 'l':
        index = le;
        break;
    case 'B':
        uc = true;
        break;
    }

    for (i = 0; i < 16; i++) {
        if (uc)
            p = hex_byte_pack_upper(p, addr[index[i]]);
        else
            p = hex_byte_pack(p, addr[index[i]]);
        // i counts bytes printed, not bytes in memory, so the dashes fall in the same places for
        // both orders.
        switch (i) {
        case 3:
        case 5:
        case 7:
        case 9:
            *p++ = '-';
            break;
        }
    }
    *p = 0;
    return string_nocheck(buf, end, uuid, spec);
}

// Expands a nested format and its arguments in place, by calling vsnprintf again. The field width
// is used only for the marker of a bad pointer.
static char *va_format_string(char *buf, char *end, struct va_format *va_fmt, format_spec spec)
{
    va_list va;

    if (check_pointer(&buf, end, va_fmt, spec))
        return buf;

    // Works on a copy because the same argument may be formatted more than once, as when
    // kvasprintf first measures and then writes.
    va_copy(va, *va_fmt->va);
    // buf may be past end, where end - buf would turn into a huge size; zero makes the call count
    // only.
    buf += vsnprintf(buf, end > buf ? end - buf : 0, va_fmt->fmt, va);
    va_end(va);
    return buf;
}

static char *netdev_bits(char *buf, char *end, const void *addr, format_spec spec,
                         const char *fmt)
{
    unsigned long long num;

    if (check_pointer(&buf, end, addr, spec))
        return buf;

    switch (fmt[1]) {
    case 'F':
        num = *(const u64 *)addr; // network-device feature bits
        return special_hex_number(buf, end, num, sizeof(u64));
    default:
        return error_string(buf, end, "(%pN?)", spec);
    }
}

// Prints a four-character code, lowest byte first, then its byte order and raw value: 0x34325241
// gives "AR24 little-endian (0x34325241)".
static char *fourcc_string(char *buf, char *end, const u32 *fourcc, format_spec spec,
                           const char *fmt)
{
    char output[sizeof("0123 little-endian (0x01234567)")];
    char *p = output;
    unsigned int i;
    u32 orig, val;

    if (fmt[1] != 'c' || fmt[2] != 'c')
        return error_string(buf, end, "(%p4?)", spec);
    if (check_pointer(&buf, end, fourcc, spec))
        return buf;

    orig = *fourcc;
    // Bit 31 marks big-endian and is not part of the last character, so it is masked here, while
    // orig keeps it for the number.
    val = orig & ~BIT(31);

    for (i = 0; i < sizeof(u32); i++) {
        unsigned char c = (unsigned char)(val >> (i * 8));
        // printable ASCII as itself, anything else as a dot
        *p++ = (c >= 0x20 && c < 0x7f) ? c : '.';
    }

    *p++ = ' ';
    strcpy(p, (orig & BIT(31)) ? "big-endian" : "little-endian");
    p += strlen(p);

    *p++ = ' ';
    *p++ = '(';
    // The limit holds back two bytes for the ')' and the terminator. The longer "little-endian"
    // form fills output exactly.
    p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
    *p++ = ')';
    *p = '\0';

    return string(buf, end, output, spec);
}

// The address is passed by reference, so its type may be wider than a pointer; it is printed as
// "0x" and 16 digits at the least, unhashed.
static char *address_val(char *buf, char *end, const void *addr, format_spec spec,
                         const char *fmt)
{
    unsigned long long num;

    if (check_pointer(&buf, end, addr, spec))
        return buf;

    switch (fmt[1]) {
    case 'd':
        num = *(const dma_addr_t *)addr;
        break;
    case 'p':
    default:
        num = *(const phys_addr_t *)addr;
        break;
    }
    return special_hex_number(buf, end, num, sizeof(u64));
}

// Takes the error code from the pointer's own value, so ptr is not checked or read. A code that
// errname does not know, say -600, prints as "-600".
static char *err_ptr(char *buf, char *end, void *ptr, format_spec spec)
{
    int err = (int)PTR_ERR(ptr);
    const char *sym;

    // not an error code: an ordinary pointer, printed hashed
    if (!IS_ERR(ptr))
        return default_pointer(buf, end, ptr, spec);

    sym = errname(err);
    if (sym)
        return string_nocheck(buf, end, sym, spec);

    // a code without a name prints as a signed decimal number
    spec.flags |= SIGN;
    spec.base = 10;
    return number(buf, end, err, spec);
}

// fmt points at the first character after the 'p'. An unknown or absent letter falls to
// default_pointer, so a plain "%p" does not take the path of 'x', which prints the real address.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, spec, fmt);
    case 'R':
    case 'r':
        return resource_string(buf, end, (const resource *)ptr, spec, fmt);
    case 'h':
        return hex_string(buf, end, (u8 *)ptr, spec, fmt);
    case 'b':
        switch (fmt[1]) {
        case 'l':
            return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec);
        default:
            return bitmap_string(buf, end, (const unsigned long *)ptr, spec);
        }
    case 'M':
    case 'm':
        return mac_address_string(buf, end, (u8 *)ptr, spec, fmt);
    case 'I':
    case 'i':
        return ip_addr_string(buf, end, ptr, spec, fmt);
    case 'E':
        return escaped_string(buf, end, (u8 *)ptr, spec, fmt);
    case 'U':
        return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
    case 'V':
        return va_format_string(buf, end, (struct va_format *)ptr, spec);
    case 'K':
        return restricted_pointer(buf, end, ptr, spec);
    case 'N':
        return netdev_bits(buf, end, ptr, spec, fmt);
    case '4':
        return fourcc_string(buf, end, (const u32 *)ptr, spec, fmt);
    case 'a':
        return address_val(buf, end, ptr, spec, fmt);
    case 't':
        return time_and_date(buf, end, ptr, spec, fmt);
    case 'G':
        return flags_string(buf, end, ptr, spec, fmt);
    case 'd':
    case 'D':
    case 'C':
    case 'g':
    case 'O':
    case 'f':
        return kobject_pointer(buf, end, ptr, spec, fmt);
    case 'x':
        return pointer_string(buf, end, ptr, spec);
    case 'e':
        return err_ptr(buf, end, ptr, spec);
    // Both letters need a following 's' and then print like "%s", with the same check for bad
    // pointers.
    case 'u':
    case 'k':
        switch (fmt[1]) {
        case 's':
            return string(buf, end, (const char *)ptr, spec);
        default:
            return error_string(buf, end, "(einval)", spec);
        }
    case 'A':
        WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
        return error_string(buf, end, "(%pA?)", spec);
    default:
        return default_pointer(buf, end, ptr, spec);
    }
}
