// Reader of the lzop container: a file header, then blocks of LZO1X data
// with the checksums the header's flags announce.
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/lzo.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

static const unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

#define LZO_BLOCK_SIZE (256 * 1024l)
#define HEADER_HAS_FILTER 0x00000800L
#define HEADER_SIZE_MIN (9 + 7 + 4 + 8 + 1 + 4)
#define HEADER_SIZE_MAX (9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4)

// checksum flags of the header
#define F_ADLER32_D 0x00000001L
#define F_ADLER32_C 0x00000002L
#define F_CRC32_D 0x00000100L
#define F_CRC32_C 0x00000200L
#define F_H_CRC32 0x00001000L

#define LZO_INBUF_SIZE 0x44045 // a block's worst-case compressed size plus headers

static inline u32 get_be32(const u8 *p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
static inline u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

static u32 __init lzo_adler32(u32 adler, const u8 *buf, size_t len)
{
    u32 s1 = adler & 0xffff, s2 = adler >> 16;
    while (len) {
        // 5552 bytes keep the sums below 2^32 between reductions
        size_t n = min<size_t>(len, 5552);
        len -= n;
        while (n--) {
            s1 += *buf++;
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    return s2 << 16 | s1;
}

static u32 __init lzo_crc32(u32 crc, const u8 *buf, size_t len)
{
    crc = ~crc;
    while (len--) {
        crc ^= *buf++;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
}

// Checks the magic and the header checksum and answers the header length
// and its flags; 0 when the header is not valid or not all there.
static int __init parse_header_flags(const u8 *input, long *skip, long in_len, u32 *flags_out)
{
    const u8 *parse = input;
    const u8 *end = input + in_len;
    u16 version;
    u32 flags;
    u8 name_len;

    if (in_len < HEADER_SIZE_MIN)
        return 0;
    if (memcmp(parse, lzop_magic, sizeof(lzop_magic)))
        return 0;
    parse += sizeof(lzop_magic);

    // version, library version, version needed, method
    version = get_be16(parse);
    parse += 7;
    if (version >= 0x0940)
        parse++; // level
    flags = get_be32(parse);
    parse += 4;
    if (flags & HEADER_HAS_FILTER)
        parse += 4;
    parse += 8; // mode, modification time (low)
    if (version >= 0x0940)
        parse += 4; // modification time (high)
    if (end - parse < 1)
        return 0;
    name_len = *parse++;
    if (end - parse < (long)name_len + 4)
        return 0;
    parse += name_len;

    u32 sum = flags & F_H_CRC32 ? lzo_crc32(0, input + 9, parse - input - 9)
                                : lzo_adler32(1, input + 9, parse - input - 9);
    if (sum != get_be32(parse))
        return 0;
    parse += 4;

    *skip = parse - input;
    *flags_out = flags;
    return 1;
}

int __init parse_header(u8 *input, long *skip, long in_len)
{
    u32 flags;
    return parse_header_flags(input, skip, in_len, &flags);
}

int __init unlzo(u8 *input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
                 u8 *output, long *posp, decompress_error_fn error)
{
    u8 r = 0;
    long skip = 0;
    u32 src_len, dst_len;
    size_t tmp;
    u8 *in_buf, *in_buf_save, *out_buf;
    int ret = -1;
    u32 flags = 0;

    if (output) {
        out_buf = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit;
    } else {
        out_buf = (u8 *)kvmalloc(LZO_BLOCK_SIZE, GFP_KERNEL);
        if (!out_buf) {
            error("Could not allocate output buffer");
            goto exit;
        }
    }

    if (input && fill) {
        error("Both input pointer and fill function provided, don't know what to do");
        goto exit_1;
    } else if (input) {
        in_buf = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        in_buf = (u8 *)kvmalloc(LZO_INBUF_SIZE, GFP_KERNEL);
        if (!in_buf) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    in_buf_save = in_buf;

    if (posp)
        *posp = 0;

    if (fill) {
        // one read for the largest possible header
        in_len = 0;
        while (in_len < HEADER_SIZE_MAX) {
            long got = fill(in_buf + in_len, HEADER_SIZE_MAX - in_len);
            if (got <= 0)
                break;
            in_len += got;
        }
    }

    if (!parse_header_flags(in_buf, &skip, in_len, &flags)) {
        error("invalid header");
        goto exit_2;
    }
    // A filter transformed the data before compression and this reader
    // cannot undo it: the blocks would decode to the filtered bytes, not to
    // the file.
    if (flags & HEADER_HAS_FILTER) {
        error("filtered data is not supported");
        goto exit_2;
    }
    in_buf += skip;
    in_len -= skip;

    if (fill) {
        // keep what followed the header at the buffer start
        memmove(in_buf_save, in_buf, in_len);
        in_buf = in_buf_save;
    }

    if (posp)
        *posp = skip;

    {
        // Makes n bytes available at in_buf, reading more through fill.
        auto need = [&](long n) {
            if (in_len >= n)
                return true;
            if (!fill)
                return false;
            memmove(in_buf_save, in_buf, in_len);
            in_buf = in_buf_save;
            while (in_len < n) {
                long got = fill(in_buf + in_len, LZO_INBUF_SIZE - in_len);
                if (got <= 0)
                    return false;
                in_len += got;
            }
            return true;
        };
        const long d_sums = !!(flags & F_ADLER32_D) + !!(flags & F_CRC32_D);
        const long c_sums = !!(flags & F_ADLER32_C) + !!(flags & F_CRC32_C);

        for (;;) {
            if (!need(4)) {
                error("file corrupted");
                goto exit_2;
            }
            dst_len = get_be32(in_buf);
            in_buf += 4;
            in_len -= 4;

            // an uncompressed length of 0 ends the data
            if (dst_len == 0) {
                if (posp)
                    *posp += 4;
                break;
            }
            if (dst_len > LZO_BLOCK_SIZE) {
                error("dest len longer than block size");
                goto exit_2;
            }
            if (!need(4)) {
                error("file corrupted");
                goto exit_2;
            }
            src_len = get_be32(in_buf);
            in_buf += 4;
            in_len -= 4;
            if (src_len == 0 || src_len > dst_len) {
                error("file corrupted");
                goto exit_2;
            }

            // checksums of the uncompressed data, then (only for a
            // compressed block) of the compressed data
            long sums = d_sums + (src_len < dst_len ? c_sums : 0);
            u32 sum[4];
            if (!need(4 * sums + src_len)) {
                error("file corrupted");
                goto exit_2;
            }
            for (long i = 0; i < sums; i++)
                sum[i] = get_be32(in_buf + 4 * i);
            in_buf += 4 * sums;
            in_len -= 4 * sums;

            long k = d_sums;
            if (src_len < dst_len) {
                if (((flags & F_ADLER32_C) && sum[k++] != lzo_adler32(1, in_buf, src_len)) ||
                    ((flags & F_CRC32_C) && sum[k] != lzo_crc32(0, in_buf, src_len))) {
                    error("checksum error");
                    goto exit_2;
                }
                tmp = dst_len;
                r = (u8)(lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp) != LZO_E_OK);
                if (r != 0 || dst_len != tmp) {
                    error("Compressed data violation");
                    goto exit_2;
                }
            } else {
                // stored: the block was not compressible
                memcpy(out_buf, in_buf, src_len);
            }
            k = 0;
            if (((flags & F_ADLER32_D) && sum[k++] != lzo_adler32(1, out_buf, dst_len)) ||
                ((flags & F_CRC32_D) && sum[k] != lzo_crc32(0, out_buf, dst_len))) {
                error("checksum error");
                goto exit_2;
            }

            if (flush && flush(out_buf, dst_len) != (long)dst_len)
                goto exit_2;
            if (output)
                out_buf += dst_len;
            if (posp)
                *posp += 8 + 4 * sums + src_len;

            in_buf += src_len;
            in_len -= src_len;
        }
    }
    ret = 0;
exit_2:
    if (!input)
        kvfree(in_buf_save);
exit_1:
    if (!output)
        kvfree(out_buf);
exit:
    return ret;
}
