// Hex digits, hex <-> binary conversion and the canonical hex-dump line
// shared by log dumps and sequence buffers.
#include <ovrel/kernel.h>
#include <ovrel/hexdump.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// Without data-dependent branches, so that it is safe on secret data: each
// range test yields an all-ones mask (through the sign of a difference) that
// selects the value.
int hex_to_bin(unsigned char ch)
{
    unsigned char cu = ch & 0xdf; // upper case for letters
    // For 'b', cu is 'B': the letter term is 12 under a full mask, the digit mask is 0, and -1 + 0
    // + 12 gives 11. With both masks 0 the result is -1.
    return -1 + ((ch - '0' + 1) & (unsigned)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
           ((cu - 'A' + 11) & (unsigned)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

// Reads two digits for each of the count output bytes. A terminating NUL is no digit, so a short
// string fails there before anything past it is read; bytes converted earlier remain in dst.
int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi, lo;

        hi = hex_to_bin((unsigned char)*src++);
        if (unlikely(hi < 0))
            return -EINVAL;
        lo = hex_to_bin((unsigned char)*src++);
        if (unlikely(lo < 0))
            return -EINVAL;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}

// Writes 2 * count characters and no NUL. The returned pointer is just past them, where the caller
// can add one.
char *bin2hex(char *dst, const void *src, size_t count)
{
    const unsigned char *_src = (const unsigned char *)src;

    while (count--)
        dst = hex_byte_pack(dst, *_src++);
    return dst;
}

static inline bool hd_isprint(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c >= 0xa0; }

// Returns the length of the text without its NUL or, if linebuf is too small, the length the whole
// line needs. A result of linebuflen or more therefore means the line was cut.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    int ngroups;
    u8 ch;
    int j, lx = 0;
    int ascii_column;
    int ret;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    if (len > (size_t)rowsize) // one line only
        len = rowsize;
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
        groupsize = 1;
    if ((len % groupsize) != 0) // no mixed sizes
        groupsize = 1;

    ngroups = (int)len / groupsize;
    // For 16 bytes in groups of 4 this is 32 + 4 + 1 = 37: the hex part takes 35 characters and
    // two spaces follow.
    ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;

    if (!len)
        goto nil;

    if (groupsize == 8) {
        for (j = 0; j < ngroups; j++) {
            u64 v;
            // Copying avoids an unaligned load. Each group prints as a native integer, so on a
            // little-endian machine its bytes appear in reverse order.
            memcpy(&v, ptr + 8 * j, 8);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "",
                           (unsigned long long)v);
            // snprintf has already cut and terminated the text, so only the needed length is left
            // to return.
            if (ret >= (int)(linebuflen - lx))
                goto overflow1;
            lx += ret;
        }
    } else if (groupsize == 4) {
        for (j = 0; j < ngroups; j++) {
            u32 v;
            memcpy(&v, ptr + 4 * j, 4);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", v);
            if (ret >= (int)(linebuflen - lx))
                goto overflow1;
            lx += ret;
        }
    } else if (groupsize == 2) {
        for (j = 0; j < ngroups; j++) {
            u16 v;
            memcpy(&v, ptr + 2 * j, 2);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", v);
            if (ret >= (int)(linebuflen - lx))
                goto overflow1;
            lx += ret;
        }
    } else {
        for (j = 0; j < (int)len; j++) {
            // Each character needs room for itself and a NUL, which is what lets overflow2 write
            // the terminator.
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            ch = ptr[j];
            linebuf[lx++] = hex_asc_hi(ch);
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_lo(ch);
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        // Drops the space after the last byte.
        if (j)
            lx--;
    }
    if (!ascii)
        goto nil;

    // A short last row is padded to the same column, so its text lines up with the full rows
    // above.
    while (lx < ascii_column) {
        if (linebuflen < (size_t)lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (j = 0; j < (int)len; j++) {
        if (linebuflen < (size_t)lx + 2)
            goto overflow2;
        ch = ptr[j];
        // The test against 0x80 keeps out the upper range that hd_isprint accepts.
        linebuf[lx++] = (ch < 0x80 && hd_isprint(ch)) ? ch : '.';
    }
nil:
    linebuf[lx] = '\0';
    return lx;
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    // Two groups of 8 without text need (16 + 1) * 2 - 1 = 33 characters.
    return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    size_t i, linelen, remaining = len;
    // The longest line has 32 single bytes with text: column 97 plus 32 characters plus the NUL is
    // 130.
    unsigned char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (i = 0; i < len; i += rowsize) {
        linelen = min(remaining, (size_t)rowsize);
        // After a short last row this wraps, but the loop ends before the value is used again.
        remaining -= rowsize;

        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf,
                           sizeof(linebuf), ascii);

        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
