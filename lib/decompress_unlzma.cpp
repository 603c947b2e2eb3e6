// Decoder of the LZMA-alone format: a 13-byte header and one LZMA stream
// (a binary range coder with adaptive probabilities driving literals,
// matches and repeated matches).
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Decodes one LZMA stream, read from memory or through fill, into the caller's buffer or a sliding
// window emptied through flush. unlzma parses the header, prepares the range decoder and the
// probability table, then turns decoded bits into literals and copies of earlier output until the
// announced size or an end marker is reached. Running out of input and short flushes are kept as
// flags in rc and writer, which the main loop tests once per symbol. Each modelled bit also adapts
// its probability, so the order of the reads is part of the format.
#define LZMA_IOBUF_SIZE 0x10000

#define RC_TOP (1u << 24)
#define RC_MODEL_TOTAL_BITS 11
#define RC_MOVE_BITS 5

// probability layout
#define LZMA_NUM_POS_BITS_MAX 4
#define LZMA_LEN_NUM_LOW_BITS 3
#define LZMA_LEN_NUM_MID_BITS 3
#define LZMA_LEN_NUM_HIGH_BITS 8
#define LZMA_LEN_CHOICE 0
#define LZMA_LEN_CHOICE_2 1
#define LZMA_LEN_LOW 2
#define LZMA_LEN_MID (LZMA_LEN_LOW + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_LOW_BITS)))
#define LZMA_LEN_HIGH (LZMA_LEN_MID + (1 << (LZMA_NUM_POS_BITS_MAX + LZMA_LEN_NUM_MID_BITS)))
#define LZMA_NUM_LEN_PROBS (LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS))

#define LZMA_NUM_STATES 12
#define LZMA_NUM_LIT_STATES 7
#define LZMA_START_POS_MODEL_INDEX 4
#define LZMA_END_POS_MODEL_INDEX 14
#define LZMA_NUM_FULL_DISTANCES (1 << (LZMA_END_POS_MODEL_INDEX >> 1))
#define LZMA_NUM_POS_SLOT_BITS 6
#define LZMA_NUM_LEN_TO_POS_STATES 4
#define LZMA_NUM_ALIGN_BITS 4
#define LZMA_MATCH_MIN_LEN 2

#define LZMA_IS_MATCH 0
#define LZMA_IS_REP (LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX))
#define LZMA_IS_REP_G0 (LZMA_IS_REP + LZMA_NUM_STATES)
#define LZMA_IS_REP_G1 (LZMA_IS_REP_G0 + LZMA_NUM_STATES)
#define LZMA_IS_REP_G2 (LZMA_IS_REP_G1 + LZMA_NUM_STATES)
#define LZMA_IS_REP_0_LONG (LZMA_IS_REP_G2 + LZMA_NUM_STATES)
#define LZMA_POS_SLOT (LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX))
#define LZMA_SPEC_POS (LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS))
// Slots 4 to 13 pack their reverse trees into 128 - 14 = 114 entries: slot 13 starts at offset 96
// - 13 - 1 = 82, and its highest node, 31, lands on the last entry, 113.
#define LZMA_ALIGN (LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX)
#define LZMA_LEN_CODER (LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS))
#define LZMA_REP_LEN_CODER (LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS)
#define LZMA_LITERAL (LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS)
static_assert(LZMA_LITERAL == 1846);

struct lzma_header {
    u8 pos;
    u32 dict_size;
    u64 dst_size;
};

// Range decoder with its input.
struct rc {
    decompress_fill_fn fill;
    u8 *buffer;
    u8 *ptr;
    u8 *buffer_end;
    long buffer_size;
    long consumed; // input before the current buffer
    u32 code;
    u32 range;
    bool eof; // input ran out: decoding stops
};

// Output: the caller's buffer, or a window flushed whenever it fills.
struct writer {
    u8 *buffer;
    // Supplies the context for the next literal; it starts as 0 because unlzma zeroes the writer.
    u8 previous_byte;
    size_t buffer_pos;
    size_t bufsize;
    size_t global_pos; // bytes before buffer_pos that were flushed
    decompress_flush_fn flush;
    u64 pos; // bytes produced
    u64 dst_size;
    u32 dict_size;
    bool failed; // a short flush
};

static long __init nofill(void *buffer, unsigned long len) { return -1; }

static void __init rc_read(rc *r)
{
    // Must come before buffer_end changes, since it counts the bytes of the buffer being replaced.
    // At end of input the buffer is left empty, so nothing is counted twice.
    r->consumed += r->buffer_end - r->buffer;
    long n = r->fill(r->buffer, r->buffer_size);
    if (n <= 0) {
        r->eof = true;
        r->ptr = r->buffer_end = r->buffer;
        return;
    }
    r->ptr = r->buffer;
    r->buffer_end = r->buffer + n;
}

// Returns 0 once the input has run out, so the bit decoders need no error path. The caller has to
// test eof before it trusts what was decoded.
static inline u8 rc_next_byte(rc *r)
{
    if (unlikely(r->ptr == r->buffer_end)) {
        if (r->eof)
            return 0;
        rc_read(r);
        if (r->eof)
            return 0;
    }
    return *r->ptr++;
}

static void __init rc_init(rc *r, decompress_fill_fn fill, u8 *buffer, long buffer_size)
{
    r->fill = fill ? fill : nofill;
    r->buffer = buffer;
    r->buffer_size = buffer_size;
    r->buffer_end = buffer + buffer_size;
    r->ptr = buffer;
    r->consumed = 0;
    r->code = 0;
    r->range = 0xFFFFFFFF;
    r->eof = false;
}

static void __init rc_init_code(rc *r)
{
    // The code register holds 32 bits, so the first of the five bytes is shifted out again.
    for (int i = 0; i < 5; i++)
        r->code = (r->code << 8) | rc_next_byte(r);
}

static inline void rc_normalize(rc *r)
{
    // One byte is enough: probabilities stay between 31 and 2017, so a range of at least 2^24
    // shrinks to no less than 8192 * 31 = 253952, which is above 2^16.
    if (r->range < RC_TOP) {
        r->range <<= 8;
        r->code = (r->code << 8) | rc_next_byte(r);
    }
}

// Decodes one bit with probability *p and adapts it.
static inline int rc_get_bit(rc *r, u16 *p)
{
    rc_normalize(r);
    // Splits the range in proportion to the chance of a 0 bit. A fresh probability of 1024 puts
    // the bound at about half; it then moves to 1056 after a 0 or to 992 after a 1.
    u32 bound = (r->range >> RC_MODEL_TOTAL_BITS) * *p;
    if (r->code < bound) {
        r->range = bound;
        *p += ((1 << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS;
        return 0;
    }
    r->range -= bound;
    r->code -= bound;
    *p -= *p >> RC_MOVE_BITS;
    return 1;
}

// Reads a bit with fixed even odds by halving the range; no probability is used or adapted.
static inline int rc_direct_bit(rc *r)
{
    rc_normalize(r);
    r->range >>= 1;
    if (r->code >= r->range) {
        r->code -= r->range;
        return 1;
    }
    return 0;
}

// Bit tree of num_levels levels, most significant bit first.
static inline u32 rc_bit_tree(rc *r, u16 *p, int num_levels)
{
    // The leading 1 marks the depth, so p[0] is not used. With three levels and bits 1, 0, 1, i
    // goes 1, 3, 6, 13, and 13 - 8 gives 5.
    u32 i = 1;
    for (int l = 0; l < num_levels; l++)
        i = (i << 1) | rc_get_bit(r, p + i);
    return i - (1u << num_levels);
}

// Bit tree read least significant bit first.
static inline u32 rc_reverse_bit_tree(rc *r, u16 *p, int num_levels)
{
    // The tree is walked as above, but each bit lands at its reading position: bits 0, 0, 1 give
    // 4.
    u32 i = 1, result = 0;
    for (int l = 0; l < num_levels; l++) {
        int bit = rc_get_bit(r, p + i);
        i = (i << 1) | bit;
        result |= (u32)bit << l;
    }
    return result;
}

// Needs 1 <= offs <= bytes produced and, with a window, offs <= bufsize. In a 4096-byte window at
// position 10, offset 100 wraps to index 4006.
static inline u8 peek_old_byte(writer *wr, u32 offs)
{
    if (!wr->flush)
        return wr->buffer[wr->buffer_pos - offs];
    size_t pos = wr->buffer_pos - offs;
    if (offs > wr->buffer_pos)
        pos += wr->bufsize;
    return wr->buffer[pos];
}

static inline void write_byte(writer *wr, u8 byte)
{
    wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
    wr->pos++;
    if (wr->flush && wr->buffer_pos == wr->bufsize) {
        wr->global_pos += wr->bufsize;
        if (wr->flush(wr->buffer, wr->bufsize) != (long)wr->bufsize)
            wr->failed = true;
        // The flushed bytes stay in place as history for later matches until new output overwrites
        // them.
        wr->buffer_pos = 0;
    }
}

// Returns the length less the minimum of 2: 0 to 7 from the low tree, 8 to 15 from the mid tree,
// 16 to 271 from the high tree. The high tree is shared by all position states.
static u32 __init len_decode(rc *r, u16 *p, u32 pos_state)
{
    if (!rc_get_bit(r, p + LZMA_LEN_CHOICE))
        return rc_bit_tree(r, p + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS),
                           LZMA_LEN_NUM_LOW_BITS);
    if (!rc_get_bit(r, p + LZMA_LEN_CHOICE_2))
        return (1 << LZMA_LEN_NUM_LOW_BITS) +
               rc_bit_tree(r, p + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS),
                           LZMA_LEN_NUM_MID_BITS);
    return (1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS) +
           rc_bit_tree(r, p + LZMA_LEN_HIGH, LZMA_LEN_NUM_HIGH_BITS);
}

int __init unlzma(unsigned char *buf, long in_len, decompress_fill_fn fill,
                  decompress_flush_fn flush, unsigned char *output, long *posp,
                  decompress_error_fn error)
{
    lzma_header header;
    int lc, pb, lp;
    u32 pos_state_mask, literal_pos_mask;
    u16 *p = nullptr;
    rc r;
    writer wr = {};
    u8 hdr[13];
    unsigned char *inbuf;
    int ret = -1;
    int state = 0;
    u32 rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    size_t num_probs;

    if (buf)
        inbuf = buf;
    else
        inbuf = (unsigned char *)kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL);
    if (!inbuf) {
        error("Could not allocate input buffer");
        goto exit_0;
    }
    rc_init(&r, fill, inbuf, buf ? in_len : LZMA_IOBUF_SIZE);
    // rc_init assumes a full buffer; marking it empty makes the first read call fill and adds
    // nothing to consumed.
    if (!buf) {
        // nothing read yet
        r.buffer_end = r.ptr = inbuf;
    }

    for (int i = 0; i < 13; i++)
        hdr[i] = rc_next_byte(&r);
    if (r.eof) {
        error("unexpected EOF");
        goto exit_1;
    }
    header.pos = hdr[0];
    header.dict_size = hdr[1] | (u32)hdr[2] << 8 | (u32)hdr[3] << 16 | (u32)hdr[4] << 24;
    header.dst_size = 0;
    for (int i = 0; i < 8; i++)
        header.dst_size |= (u64)hdr[5 + i] << (8 * i);
    // The byte packs (pb * 5 + lp) * 9 + lc, so 225 and above cannot occur. For example, 93 gives
    // lc 3, lp 0 and pb 2.
    if (header.pos >= 9 * 5 * 5) {
        error("bad header");
        goto exit_1;
    }
    lc = header.pos % 9;
    lp = (header.pos / 9) % 5;
    pb = header.pos / 45;
    pos_state_mask = (1 << pb) - 1;
    literal_pos_mask = (1 << lp) - 1;
    if (header.dict_size == 0)
        header.dict_size = 1;

    wr.dict_size = header.dict_size;
    wr.dst_size = header.dst_size;
    // With an output buffer, wr.flush stays null: the whole output remains addressable and flush
    // is not called, even if one was passed.
    if (output) {
        wr.buffer = output;
    } else {
        // Matches reach back at most dict_size bytes, and a shorter output needs no more than its
        // own size. An all-ones size field therefore selects the dictionary size.
        wr.bufsize = min<u64>(header.dst_size, header.dict_size);
        if (wr.bufsize == 0)
            wr.bufsize = 1;
        wr.buffer = (u8 *)kvmalloc(wr.bufsize, GFP_KERNEL);
        wr.flush = flush;
    }
    if (!wr.buffer)
        goto exit_1;
    if (!output && !flush) {
        // nowhere for the output to go
        error("LZMA data is corrupt");
        goto exit_2;
    }

    num_probs = LZMA_LITERAL + ((size_t)0x300 << (lc + lp));
    p = (u16 *)kvmalloc(num_probs * sizeof(*p), GFP_KERNEL);
    if (!p)
        goto exit_2;
    // Every probability starts at 1024 of 2048, even odds, as the encoder assumes.
    for (size_t i = 0; i < num_probs; i++)
        p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;

    rc_init_code(&r);

    while (wr.pos < header.dst_size && !r.eof && !wr.failed) {
        u32 pos_state = (u32)wr.pos & pos_state_mask;
        u16 *prob = p + LZMA_IS_MATCH + (state << LZMA_NUM_POS_BITS_MAX) + pos_state;
        if (!rc_get_bit(&r, prob)) {
            // literal, coded with the previous byte's high bits as context
            prob = p + LZMA_LITERAL +
                   0x300 * ((((u32)wr.pos & literal_pos_mask) << lc) +
                            (wr.previous_byte >> (8 - lc)));
            u32 mi = 1;
            // States from 7 up mean the last symbol was a match. The byte at rep0 then picks one
            // of two extra 0x100-entry tables per bit, until a decoded bit differs from it; the
            // loop below finishes with the plain table.
            if (state >= LZMA_NUM_LIT_STATES) {
                if (rep0 > wr.pos) // matched literal needs history
                    goto corrupt;
                u32 match_byte = peek_old_byte(&wr, rep0);
                do {
                    u32 match_bit = (match_byte >> 7) & 1;
                    match_byte <<= 1;
                    int bit = rc_get_bit(&r, prob + ((1 + match_bit) << 8) + mi);
                    mi = (mi << 1) | bit;
                    if (match_bit != (u32)bit)
                        break;
                } while (mi < 0x100);
            }
            while (mi < 0x100)
                mi = (mi << 1) | rc_get_bit(&r, prob + mi);
            write_byte(&wr, (u8)mi);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        u32 len;
        if (rc_get_bit(&r, p + LZMA_IS_REP + state)) {
            if (wr.pos == 0)
                goto corrupt;
            if (!rc_get_bit(&r, p + LZMA_IS_REP_G0 + state)) {
                prob = p + LZMA_IS_REP_0_LONG + (state << LZMA_NUM_POS_BITS_MAX) + pos_state;
                if (!rc_get_bit(&r, prob)) {
                    // short repeat: one byte at the last distance
                    state = state < LZMA_NUM_LIT_STATES ? 9 : 11;
                    if (rep0 > wr.pos)
                        goto corrupt;
                    write_byte(&wr, peek_old_byte(&wr, rep0));
                    continue;
                }
            } else {
                u32 distance;
                // Moves the chosen distance to the front and keeps the order of the others.
                // Distances 5, 6, 7, 8 with rep2 chosen become 7, 5, 6, 8.
                if (!rc_get_bit(&r, p + LZMA_IS_REP_G1 + state)) {
                    distance = rep1;
                } else {
                    if (!rc_get_bit(&r, p + LZMA_IS_REP_G2 + state)) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            len = len_decode(&r, p + LZMA_REP_LEN_CODER, pos_state);
            state = state < LZMA_NUM_LIT_STATES ? 8 : 11;
        } else {
            // rep0 keeps its old value until the new distance is decoded and stored below.
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = len_decode(&r, p + LZMA_LEN_CODER, pos_state);
            state = state < LZMA_NUM_LIT_STATES ? 7 : 10;

            u32 len_state = min<u32>(len, LZMA_NUM_LEN_TO_POS_STATES - 1);
            u32 pos_slot = rc_bit_tree(&r, p + LZMA_POS_SLOT + (len_state << LZMA_NUM_POS_SLOT_BITS),
                                       LZMA_NUM_POS_SLOT_BITS);
            u32 distance;
            if (pos_slot < LZMA_START_POS_MODEL_INDEX) {
                distance = pos_slot;
            } else {
                // Slots from 4 up give the top two bits of the distance and the number of bits
                // that follow. Slot 10 has 4 more bits and covers 32 to 47.
                int num_direct = (pos_slot >> 1) - 1;
                distance = (2 | (pos_slot & 1)) << num_direct;
                if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
                    // The base can be one below the area: slot 4 gives 4 - 4 - 1 = -1, and the
                    // tree starts at node 1, so its first probability is entry 0.
                    distance += rc_reverse_bit_tree(&r, p + LZMA_SPEC_POS + distance - pos_slot - 1,
                                                    num_direct);
                } else {
                    // From slot 14 on, the middle bits are read with even odds and just the lowest
                    // four are modelled. Slot 63 with all bits set gives the end marker's
                    // 0xFFFFFFFF.
                    u32 direct = 0;
                    for (int i = 0; i < num_direct - LZMA_NUM_ALIGN_BITS; i++)
                        direct = (direct << 1) | rc_direct_bit(&r);
                    distance += direct << LZMA_NUM_ALIGN_BITS;
                    distance += rc_reverse_bit_tree(&r, p + LZMA_ALIGN, LZMA_NUM_ALIGN_BITS);
                }
            }
            if (distance == 0xFFFFFFFF)
                break; // end-of-stream marker
            rep0 = distance + 1;
            // The dictionary limit keeps the distance inside the window. Repeated distances passed
            // this test when first decoded, or are still the initial 1.
            if (rep0 > wr.pos || rep0 > wr.dict_size || rep0 == 0)
                goto corrupt;
        }
        if (rep0 > wr.pos)
            goto corrupt;
        len += LZMA_MATCH_MIN_LEN;
        // Copies byte by byte because source and destination may overlap: distance 1 repeats the
        // last byte len times. A match running past the announced size is cut there.
        while (len-- && wr.pos < header.dst_size && !wr.failed)
            write_byte(&wr, peek_old_byte(&wr, rep0));
    }
    if (r.eof) {
        error("unexpected EOF");
        goto exit_3;
    }
    // The decoder reads a due byte just before the next bit, so one may still be pending; taking
    // it here makes *posp right. It can also hit the end of input, hence the second eof test
    // below.
    rc_normalize(&r);
    if (wr.failed)
        goto corrupt;
    if (wr.flush && wr.buffer_pos) {
        if (wr.flush(wr.buffer, wr.buffer_pos) != (long)wr.buffer_pos)
            goto corrupt;
    }
    if (r.eof) {
        error("unexpected EOF");
        goto exit_3;
    }
    ret = 0;
    if (posp)
        *posp = r.consumed + (r.ptr - r.buffer);
    goto exit_3;

corrupt:
    error("LZMA data is corrupt");
// Success leaves through these labels too. Each frees what was set up before the jumps to it, and
// buffers passed in by the caller are left alone.
exit_3:
    kvfree(p);
exit_2:
    if (!output)
        kvfree(wr.buffer);
exit_1:
    if (!buf)
        kfree(inbuf);
exit_0:
    return ret;
}
