// LZO1X decompressor (plain and run-length variants). Every read of input
// and every write of output is checked, so any byte string is safe to feed.
#include <ovrel/lzo.h>
#include "lzodefs.h"

// Decodes a stream of instructions, each of which copies literals from the input, repeats earlier
// output or, in the run-length variant, writes zeros. The first byte of an instruction selects its
// form, helped for small values by state, which records how many literals came just before. Every
// match ends in a two-bit count of trailing literals that becomes the next state. Decoding ends at
// the end marker or at the first failed check, and both routes store the number of bytes produced.
#define HAVE_IP(x) ((size_t)(ip_end - ip) >= (size_t)(x))
// Compares with the space left instead of advancing the pointer, so a huge length cannot wrap past
// the end.
#define HAVE_OP(x) ((size_t)(op_end - op) >= (size_t)(x))
#define NEED_IP(x)                                                                       \
    do {                                                                                 \
        if (!HAVE_IP(x))                                                                 \
            goto input_overrun;                                                          \
    } while (0)
#define NEED_OP(x)                                                                       \
    do {                                                                                 \
        if (!HAVE_OP(x))                                                                 \
            goto output_overrun;                                                         \
    } while (0)
#define TEST_LB(m_pos)                                                                   \
    do {                                                                                 \
        if ((m_pos) < out)                                                               \
            goto lookbehind_overrun;                                                     \
    } while (0)

// Reads the zero bytes of a length extension and the final byte; answers
// false on an overflowing count or when the input ends.
static inline bool read_extension(const u8 *&ip, const u8 *ip_end, size_t base, size_t *t,
                                  int *err)
{
    const u8 *ip_last = ip;
    while (ip < ip_end && *ip == 0)
        ip++;
    if (ip >= ip_end) {
        *err = LZO_E_INPUT_OVERRUN;
        return false;
    }
    size_t zeros = ip - ip_last;
    // Bounds the count before it is multiplied by 255, so the sum below cannot overflow.
    if (unlikely(zeros > MAX_255_COUNT)) {
        *err = LZO_E_ERROR;
        return false;
    }
    *t = zeros * 255 + base + *ip++;
    return true;
}

// Copies a match of t bytes from m_pos (which may overlap the output).
static inline void copy_match(u8 *op, const u8 *m_pos, size_t t)
{
    // Source and destination do not overlap when the distance is at least the length.
    if ((size_t)(op - m_pos) >= t) {
        memcpy(op, m_pos, t);
        return;
    }
    // Eight-byte steps need a distance of eight or more, so that each step reads only bytes
    // already written.
    if (op - m_pos >= 8) {
        while (t >= 8) {
            memcpy(op, m_pos, 8);
            op += 8;
            m_pos += 8;
            t -= 8;
        }
    }
    // Going byte by byte lets a match read its own output: distance 3 and length 7 after "abc"
    // appends "abcabca".
    while (t--)
        *op++ = *m_pos++;
}

// On entry *out_len is the capacity of out; on return, failures included, it is the number of
// bytes written.
int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
                          size_t *out_len)
{
    u8 *op = out;
    u8 *const op_end = out + *out_len;
    const u8 *ip = in;
    const u8 *const ip_end = in + in_len;
    const u8 *m_pos;
    size_t t, next = 0;
    size_t state = 0;
    u8 bitstream_version = 0;
    int err = LZO_E_OK;

    if (unlikely(in_len < 3))
        goto input_overrun;

    // An empty plain stream also starts with 17 but is three bytes long, so the length test keeps
    // it from being taken for a header. At least three bytes remain after the skip.
    if (in_len >= 5 && *ip == 17) {
        bitstream_version = ip[1];
        ip += 2;
    }

    // An opening byte above 17 carries a literal count, so 22 means five literals. Counts below 4
    // go through match_next so that state is set as after a match.
    if (*ip > 17) {
        t = *ip++ - 17;
        if (t < 4) {
            next = t;
            goto match_next;
        }
        goto copy_literal_run;
    }

    for (;;) {
        NEED_IP(1);
        t = *ip++;
        if (t < 16) {
            if (state == 0) {
                if (unlikely(t == 0)) {
                    if (!read_extension(ip, ip_end, 15, &t, &err))
                        goto error;
                }
                t += 3;
            copy_literal_run:
                NEED_IP(t);
                NEED_OP(t);
                memcpy(op, ip, t);
                op += t;
                ip += t;
                // Marks that a full literal run came just before, which gives the next small first
                // byte another meaning.
                state = 4;
                continue;
            } else if (state != 4) {
                // two bytes at a short distance, right after 1-3 literals
                NEED_IP(1);
                next = t & 3;
                // The distance is checked as a number before m_pos is formed, so no pointer before
                // out is computed.
                size_t dist = 1 + (t >> 2) + ((size_t)*ip++ << 2);
                if ((size_t)(op - out) < dist)
                    goto lookbehind_overrun;
                m_pos = op - dist;
                NEED_OP(2);
                op[0] = m_pos[0];
                op[1] = m_pos[1];
                op += 2;
                goto match_next;
            } else {
                NEED_IP(1);
                next = t & 3;
                // After a full run, a small first byte means length 3 at distances just beyond
                // M2_MAX_OFFSET.
                size_t dist = 1 + M2_MAX_OFFSET + (t >> 2) + ((size_t)*ip++ << 2);
                if ((size_t)(op - out) < dist)
                    goto lookbehind_overrun;
                m_pos = op - dist;
                t = 3;
            }
        } else if (t >= 64) {
            NEED_IP(1);
            next = t & 3;
            size_t dist = 1 + ((t >> 2) & 7) + ((size_t)*ip++ << 3);
            if ((size_t)(op - out) < dist)
                goto lookbehind_overrun;
            m_pos = op - dist;
            // The top three bits are 2 to 7 here, giving lengths 3 to 8.
            t = (t >> 5) + 1;
        } else if (t >= 32) {
            t = (t & 31) + 2;
            // A sum of 2 means the length bits were zero, so the length continues in extension
            // bytes.
            if (unlikely(t == 2)) {
                if (!read_extension(ip, ip_end, 31 + 2, &t, &err))
                    goto error;
            }
            NEED_IP(2);
            next = lzo_get_le16(ip);
            ip += 2;
            size_t dist = 1 + (next >> 2);
            next &= 3;
            if ((size_t)(op - out) < dist)
                goto lookbehind_overrun;
            m_pos = op - dist;
        } else {
            // A zero run of the run-length variant shares its first byte
            // with long M4 matches; its second and third bytes tell it apart.
            if (bitstream_version && (t & 0xf8) == 0x18 && HAVE_IP(3) &&
                (lzo_get_le16(ip) & 0xfffc) == 0xfffc) {
                next = ip[0] & 3;
                // First byte 0x1b with last byte 0x0c gives 96 + 3 = 99 above the minimum, undoing
                // the compressor's split.
                t = (((size_t)ip[2] << 3) | (t & 7)) + MIN_ZERO_RUN_LENGTH;
                ip += 3;
                NEED_OP(t);
                memset(op, 0, t);
                op += t;
                goto match_next;
            }
            // Bit 3 of the first byte stands for 16384 of distance, which the 14 bits read below
            // cannot hold.
            size_t dist = (t & 8) << 11;
            t = (t & 7) + 2;
            if (unlikely(t == 2)) {
                if (!read_extension(ip, ip_end, 7 + 2, &t, &err))
                    goto error;
            }
            NEED_IP(2);
            next = lzo_get_le16(ip);
            ip += 2;
            dist += next >> 2;
            next &= 3;
            // Must be tested before 0x4000 is added, while the end marker still shows as zero.
            if (dist == 0) {
                // distance 16384: the end marker, valid only with length 3
                if (t != 3)
                    goto error_malformed;
                goto eof_found;
            }
            dist += 0x4000;
            if ((size_t)(op - out) < dist)
                goto lookbehind_overrun;
            m_pos = op - dist;
        }
        NEED_OP(t);
        copy_match(op, m_pos, t);
        op += t;
    match_next:
        // Copies the zero to three literals folded into the instruction; their count decides how
        // the next small first byte is read.
        state = next;
        t = next;
        if (t) {
            NEED_IP(t);
            NEED_OP(t);
            memcpy(op, ip, t);
            op += t;
            ip += t;
        }
    }

eof_found:
    *out_len = op - out;
    // Bytes left after the end marker are reported as an error, although the output is complete.
    if (ip == ip_end)
        return LZO_E_OK;
    return ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;

input_overrun:
    *out_len = op - out;
    return LZO_E_INPUT_OVERRUN;
output_overrun:
    *out_len = op - out;
    return LZO_E_OUTPUT_OVERRUN;
lookbehind_overrun:
    *out_len = op - out;
    return LZO_E_LOOKBEHIND_OVERRUN;
error_malformed:
    // Only this route sets err here; jumps straight to "error" bring the code stored by
    // read_extension.
    err = LZO_E_ERROR;
error:
    *out_len = op - out;
    return err;
}
