// LZO1X-1 compressor, plain and run-length ("lzo-rle") variants, each in a
// form that trusts the caller's output size and a bounded form.
#include <ovrel/lzo.h>
#include "lzodefs.h"

namespace {

// Output cursor; the bounded form checks every write against the capacity.
template <bool safe> struct lzo_out {
    u8 *op;
    // Consulted only by the bounded form.
    u8 *end;
    bool room(size_t n) const { return !safe || (size_t)(end - op) >= n; }
};

// Returns from the enclosing function, so it needs a cursor named o in scope and belongs before
// the write it covers.
#define NEED_OP(n)                                                                       \
    do {                                                                                 \
        if (!o.room(n))                                                                  \
            return LZO_E_OUTPUT_OVERRUN;                                                 \
    } while (0)

// Emits a literal run of t bytes from ii: folded into the previous
// instruction's state bits (1-3), one length byte (4-18) or a zero byte with
// 255-steps (longer).
template <bool safe>
int emit_literals(lzo_out<safe> &o, const u8 *ii, size_t t, signed char state_offset)
{
    // No length byte is spent: the count goes into the two low bits of an earlier instruction
    // byte, which every match encoding leaves clear. An instruction must therefore precede such a
    // run.
    if (t <= 3) {
        o.op[state_offset] |= (u8)t;
    } else if (t <= 18) {
        NEED_OP(1);
        *o.op++ = (u8)(t - 3);
    } else {
        // For t = 300, tt is 282, which gives the bytes 0, 0, 27; the decoder computes 255 + 15 +
        // 27 + 3 = 300.
        size_t tt = t - 18;
        NEED_OP(1);
        *o.op++ = 0;
        while (tt > 255) {
            tt -= 255;
            NEED_OP(1);
            *o.op++ = 0;
        }
        NEED_OP(1);
        *o.op++ = (u8)tt;
    }
    NEED_OP(t);
    memcpy(o.op, ii, t);
    o.op += t;
    return LZO_E_OK;
}

// Compresses one block [in, in + in_len). `ti` literals before `in` are still
// pending from earlier blocks; answers the literals pending at the block end
// through *pending.
template <bool safe>
int lzo1x_1_do_compress(const u8 *in, size_t in_len, lzo_out<safe> &o, size_t ti, u16 *dict,
                        signed char *state_offset, u8 bitstream_version, size_t *pending)
{
    const u8 *const in_end = in + in_len;
    // No match starts in the last 20 bytes. The comparison below may read up to 19 bytes past its
    // last start, so the reserve keeps it inside the input; in_len must exceed 20.
    const u8 *const ip_end = in + in_len - 20;
    const u8 *ip = in;
    const u8 *ii = ip; // skip base; literal start is ii - ti
    int err;

    // With the step at "literal", the first run of a block has at least five bytes. It is thus not
    // folded into state bits, which do not exist yet at the start of the stream.
    ip += ti < 4 ? 4 - ti : 0;
    for (;;) {
        const u8 *m_pos = nullptr;
        size_t t, m_len, m_off;
        u32 dv;
        u32 run_length = 0;
    literal:
        // The step grows by one for every 32 bytes without a match, so incompressible data is
        // skimmed: after 64 such bytes it is 3.
        ip += 1 + ((ip - ii) >> 5);
    next:
        if (unlikely(ip >= ip_end))
            break;
        dv = lzo_get_le32(ip);
        if (dv == 0 && bitstream_version) {
            const u8 *ir = ip + 4;
            // One byte beyond the maximum is allowed so the scan can overshoot; the clamp below
            // brings the length back.
            const u8 *limit = min(ip_end, ip + MAX_ZERO_RUN_LENGTH + 1);
            while (ir + 32 <= limit && lzo_get_le64(ir) == 0 && lzo_get_le64(ir + 8) == 0 &&
                   lzo_get_le64(ir + 16) == 0 && lzo_get_le64(ir + 24) == 0)
                ir += 32;
            while (ir + 8 <= limit && lzo_get_le64(ir) == 0)
                ir += 8;
            while (ir < limit && *ir == 0)
                ir++;
            run_length = (u32)(ir - ip);
            if (run_length > MAX_ZERO_RUN_LENGTH)
                run_length = MAX_ZERO_RUN_LENGTH;
        } else {
            t = ((dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
            // An unused entry is 0 and points at the block start. That is harmless, since the four
            // bytes are compared before the match is accepted.
            m_pos = in + dict[t];
            dict[t] = (u16)(ip - in);
            if (unlikely(dv != lzo_get_le32(m_pos)))
                goto literal;
        }

        // Moves the literal start back over bytes pending from earlier blocks, so the input must
        // be contiguous; ti is then cleared so they are counted once.
        ii -= ti;
        ti = 0;
        t = ip - ii;
        if (t != 0) {
            err = emit_literals(o, ii, t, *state_offset);
            if (err)
                return err;
        }

        if (unlikely(run_length)) {
            ip += run_length;
            run_length -= MIN_ZERO_RUN_LENGTH;
            NEED_OP(4);
            // An excess of 99 is stored as 0x1b 0xfc 0xff 0x0c: the low three bits go in the first
            // byte and the rest in the last. The state bits sit in the second byte, hence offset
            // -3.
            lzo_put_le32(o.op, (run_length << 21) | 0xfffc18 | (run_length & 0x7));
            o.op += 4;
            // The jump to "next" bypasses the initialiser, and a stale length would turn the next
            // ordinary match into a zero run.
            run_length = 0;
            *state_offset = -3;
            ii = ip;
            goto next;
        }

        m_len = 4;
        {
            u64 v = lzo_get_le64(ip + m_len) ^ lzo_get_le64(m_pos + m_len);
            if (unlikely(v == 0)) {
                do {
                    m_len += 8;
                    v = lzo_get_le64(ip + m_len) ^ lzo_get_le64(m_pos + m_len);
                    // All m_len bytes counted so far have compared equal, so stopping here yields
                    // a valid, merely shorter match.
                    if (unlikely(ip + m_len >= ip_end))
                        goto m_len_done;
                } while (v == 0);
            }
            // The loads are little-endian, so the lowest differing bit marks the first differing
            // byte: bit 19 adds two bytes.
            m_len += (unsigned)__builtin_ctzll(v) / 8;
        }
    m_len_done:
        m_off = ip - m_pos;
        ip += m_len;
        if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
            // Length 5 at distance 100 becomes 0x8c 0x0c, with the low two bits of the first byte
            // free for literals.
            m_off -= 1;
            NEED_OP(2);
            *o.op++ = (u8)(((m_len - 1) << 5) | ((m_off & 7) << 2));
            *o.op++ = (u8)(m_off >> 3);
        } else if (m_off <= M3_MAX_OFFSET) {
            m_off -= 1;
            NEED_OP(1);
            if (m_len <= M3_MAX_LEN) {
                *o.op++ = (u8)(M3_MARKER | (m_len - 2));
            } else {
                // The remainder is at least 1, so the final length byte is not mistaken for
                // another 255-step.
                m_len -= M3_MAX_LEN;
                *o.op++ = M3_MARKER | 0;
                while (unlikely(m_len > 255)) {
                    m_len -= 255;
                    NEED_OP(1);
                    *o.op++ = 0;
                }
                NEED_OP(1);
                *o.op++ = (u8)m_len;
            }
            NEED_OP(2);
            *o.op++ = (u8)(m_off << 2);
            *o.op++ = (u8)(m_off >> 6);
        } else {
            // Distance 40000 leaves 23616; its bit 14 moves to bit 3 of the marker and the other
            // 14 bits go into the last two bytes.
            m_off -= 0x4000;
            NEED_OP(1);
            if (m_len <= M4_MAX_LEN) {
                *o.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2));
            } else {
                // In the run-length variant this length and distance would
                // read back as a zero run; a shorter match is unambiguous.
                if (unlikely((m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264) &&
                    bitstream_version) {
                    // Such a match starts 0x18 with a length byte of 0xfc to 0xff, then 0xfc,
                    // which three folded literals would turn into 0xff. Length 260 gives 0xfb
                    // instead, and the bytes given back are scanned again.
                    ip -= m_len - 260;
                    m_len = 260;
                }
                m_len -= M4_MAX_LEN;
                *o.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8));
                while (unlikely(m_len > 255)) {
                    m_len -= 255;
                    NEED_OP(1);
                    *o.op++ = 0;
                }
                NEED_OP(1);
                *o.op++ = (u8)m_len;
            }
            NEED_OP(2);
            *o.op++ = (u8)(m_off << 2);
            *o.op++ = (u8)(m_off >> 6);
        }
        *state_offset = -2;
        ii = ip;
        goto next;
    }
    *pending = in_end - (ii - ti);
    return LZO_E_OK;
}

template <bool safe>
int lzogeneric1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem,
                            u8 bitstream_version)
{
    // The unbounded form does not read *out_len, so callers need not set it.
    lzo_out<safe> o = {out, out + (safe ? *out_len : 0)};
    const u8 *ip = in;
    u8 *data_start;
    size_t l = in_len;
    size_t t = 0;
    signed char state_offset = -2;
    unsigned int m4_max_offset;
    int err;

    // A plain stream never starts with 17 unless it is empty, so that byte
    // followed by a version marks the run-length variant.
    if (bitstream_version > 0) {
        NEED_OP(2);
        *o.op++ = 17;
        *o.op++ = bitstream_version;
        m4_max_offset = M4_MAX_OFFSET_V1;
    } else {
        m4_max_offset = M4_MAX_OFFSET_V0;
    }
    data_start = o.op;

    while (l > 20) {
        // Matches do not cross a block start, so this cap also bounds every distance to
        // m4_max_offset.
        size_t ll = min<size_t>(l, m4_max_offset + 1);
        uintptr_t ll_end = (uintptr_t)ip + ll;
        // Fewer than 32 bytes are left as literals. The second test stops when a search step could
        // wrap around the address space.
        uintptr_t skip = (t + ll) >> 5;
        if (skip == 0 || ll_end + skip < ll_end)
            break;
        // Positions are relative to the block, so entries of the previous block would be
        // meaningless.
        memset(wrkmem, 0, D_SIZE * sizeof(u16));
        err = lzo1x_1_do_compress<safe>(ip, ll, o, t, (u16 *)wrkmem, &state_offset,
                                        bitstream_version, &t);
        if (err)
            return err;
        ip += ll;
        l -= ll;
    }
    t += l;

    if (t > 0) {
        const u8 *ii = in + in_len - t;
        // A stream that opens with literals has a one-byte form reaching 255 at t = 238. It also
        // covers short runs that have no instruction to fold into.
        if (o.op == data_start && t <= 238) {
            NEED_OP(1 + t);
            *o.op++ = (u8)(17 + t);
            memcpy(o.op, ii, t);
            o.op += t;
        } else {
            err = emit_literals(o, ii, t, state_offset);
            if (err)
                return err;
        }
    }
    // The end marker is a long-distance match of length 3 whose stored distance is 0.
    NEED_OP(3);
    *o.op++ = M4_MARKER | 1;
    *o.op++ = 0;
    *o.op++ = 0;
    *out_len = o.op - out;
    return LZO_E_OK;
}

} // namespace

static_assert(D_SIZE * sizeof(u16) <= LZO1X_1_MEM_COMPRESS);

// Cannot report an overrun: dst must hold the worst-case size for src_len, and dst_len is only
// written.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
                     void *wrkmem)
{
    return lzogeneric1x_1_compress<false>(src, src_len, dst, dst_len, wrkmem, 0);
}

int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                        size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress<false>(src, src_len, dst, dst_len, wrkmem, LZO_VERSION);
}

// On entry *dst_len is the capacity; it becomes the compressed size on success and keeps its value
// on LZO_E_OUTPUT_OVERRUN.
int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress<true>(src, src_len, dst, dst_len, wrkmem, 0);
}

int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress<true>(src, src_len, dst, dst_len, wrkmem, LZO_VERSION);
}
