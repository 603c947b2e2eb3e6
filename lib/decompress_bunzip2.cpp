// bzip2 decoder: Huffman-coded move-to-front symbols with zero runs, an
// inverse Burrows-Wheeler transform and a final run-length stage, built for
// streaming through small buffers. Block and stream CRCs are checked.
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

#define MAX_GROUPS 6
#define GROUP_SIZE 50 // symbols decoded with one table before switching
#define MAX_HUFCODE_BITS 20
#define MAX_SYMBOLS 258
#define SYMBOL_RUNA 0
#define SYMBOL_RUNB 1
#define BZIP_IOBUF_SIZE 4096
#define MAX_SELECTORS 32768

#define NO_CODE 0xffffffffu // limit of a length without codes

// One Huffman table, canonical: codes of each length are consecutive and
// ordered by symbol. limit[len] is the largest left-aligned (max_len bits)
// code of that length, so one peek of max_len bits finds the length.
struct bz_group {
    u32 limit[MAX_HUFCODE_BITS + 2];
    u32 first[MAX_HUFCODE_BITS + 2]; // first code of each length
    u16 offset[MAX_HUFCODE_BITS + 2]; // index in perm of that code
    u16 perm[MAX_SYMBOLS];
    int min_len, max_len;
};

struct bunzip_data {
    // input
    unsigned char *inbuf;
    long inbuf_count, inbuf_pos;
    long consumed; // bytes of input before the current buffer
    decompress_fill_fn fill;
    u64 bitbuf;
    unsigned int bitcount;
    int io_error;

    // checksums
    u32 crc32_table[256];
    u32 header_crc, total_crc, write_crc, stored_stream_crc;

    // block buffer: low byte the symbol, upper 24 bits the inverse-BWT link
    u32 *dbuf;
    u32 dbuf_size;

    // output state of the current block
    u32 write_pos;   // next link
    u32 write_left;  // block bytes not yet walked
    u32 write_copies; // pending repeats of write_last
    int write_run;   // equal bytes seen in a row (a count byte follows 4)
    int write_last;  // previous byte, -1 at block start
    bool block_open;
    bool crc_failed; // a block's CRC did not match: the stream fails
    bool stream_ended; // the end-of-stream marker was read

    u32 byte_count[256];
    unsigned char sym_to_byte[256];
    unsigned char mtf_symbol[256];
    unsigned char selectors[MAX_SELECTORS];
    bz_group groups[MAX_GROUPS];
};

// Reads up to 32 bits, most significant first. At the end of the input it
// records -3 and answers 0, so every loop reading bits ends.
static unsigned int __init get_bits(bunzip_data *bd, unsigned int n)
{
    while (bd->bitcount < n) {
        if (bd->inbuf_pos == bd->inbuf_count) {
            if (bd->io_error)
                return 0;
            bd->consumed += bd->inbuf_count;
            bd->inbuf_pos = 0;
            bd->inbuf_count = bd->fill(bd->inbuf, BZIP_IOBUF_SIZE);
            if (bd->inbuf_count <= 0) {
                bd->inbuf_count = 0;
                bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
                return 0;
            }
        }
        bd->bitbuf = (bd->bitbuf << 8) | bd->inbuf[bd->inbuf_pos++];
        bd->bitcount += 8;
    }
    bd->bitcount -= n;
    return (unsigned int)((bd->bitbuf >> bd->bitcount) & ((1ULL << n) - 1));
}

// Builds the canonical decoding table of one group from its code lengths;
// answers false for an over-subscribed code.
static bool __init build_group(bz_group *g, const unsigned char *length, int sym_count)
{
    int count[MAX_HUFCODE_BITS + 2] = {};
    int min_len = MAX_HUFCODE_BITS, max_len = 1;

    for (int i = 0; i < sym_count; i++) {
        count[length[i]]++;
        min_len = min(min_len, (int)length[i]);
        max_len = max(max_len, (int)length[i]);
    }
    g->min_len = min_len;
    g->max_len = max_len;

    u32 code = 0;
    int index = 0;
    for (int len = 1; len <= max_len; len++) {
        g->first[len] = code;
        g->offset[len] = (u16)index;
        code += count[len];
        index += count[len];
        if (code > (1u << len))
            return false;
        g->limit[len] = count[len] ? (code << (max_len - len)) - 1 : NO_CODE;
        code <<= 1;
    }
    index = 0;
    for (int len = 1; len <= max_len; len++)
        for (int s = 0; s < sym_count; s++)
            if (length[s] == len)
                g->perm[index++] = (u16)s;
    return true;
}

// Decodes one symbol; answers -1 for a bit pattern that is no code.
static int __init decode_symbol(bunzip_data *bd, const bz_group *g)
{
    unsigned int v = get_bits(bd, g->max_len);
    if (bd->io_error)
        return -1;
    for (int len = g->min_len; len <= g->max_len; len++) {
        if (g->limit[len] == NO_CODE)
            continue;
        if (v <= g->limit[len]) {
            u32 code = v >> (g->max_len - len);
            bd->bitcount += g->max_len - len; // give back the unused bits
            u32 index = g->offset[len] + (code - g->first[len]);
            return g->perm[index];
        }
    }
    return -1;
}

// Reads and decodes one block into dbuf; answers 0, -1 at the end of the
// stream, or an error code.
static int __init get_next_block(bunzip_data *bd)
{
    unsigned int i, j, t;
    unsigned int orig_ptr;
    int sym_total, group_count, sym_count;
    unsigned int n_selectors;
    u32 dbuf_count;
    unsigned char length[MAX_SYMBOLS];

    i = get_bits(bd, 24);
    j = get_bits(bd, 24);
    bd->header_crc = get_bits(bd, 32);
    if (bd->io_error)
        return bd->io_error;
    if (i == 0x177245 && j == 0x385090) {
        bd->stored_stream_crc = bd->header_crc;
        return RETVAL_LAST_BLOCK;
    }
    if (i != 0x314159 || j != 0x265359)
        return RETVAL_NOT_BZIP_DATA;
    if (get_bits(bd, 1))
        return RETVAL_OBSOLETE_INPUT;
    orig_ptr = get_bits(bd, 24);
    if (orig_ptr >= bd->dbuf_size)
        return RETVAL_DATA_ERROR;

    // which byte values occur: 16 ranges of 16
    t = get_bits(bd, 16);
    sym_total = 0;
    for (i = 0; i < 16; i++) {
        if (t & (1 << (15 - i))) {
            unsigned int k = get_bits(bd, 16);
            for (j = 0; j < 16; j++)
                if (k & (1 << (15 - j)))
                    bd->sym_to_byte[sym_total++] = (unsigned char)(16 * i + j);
        }
    }

    group_count = get_bits(bd, 3);
    if (group_count < 2 || group_count > MAX_GROUPS)
        return RETVAL_DATA_ERROR;
    n_selectors = get_bits(bd, 15);
    if (!n_selectors)
        return RETVAL_DATA_ERROR;
    for (i = 0; i < (unsigned int)group_count; i++)
        bd->mtf_symbol[i] = (unsigned char)i;
    for (i = 0; i < n_selectors; i++) {
        // unary index into the move-to-front list of groups
        for (j = 0; get_bits(bd, 1); j++)
            if (j >= (unsigned int)group_count - 1 || bd->io_error)
                return bd->io_error ? bd->io_error : RETVAL_DATA_ERROR;
        unsigned char uc = bd->mtf_symbol[j];
        for (; j; j--)
            bd->mtf_symbol[j] = bd->mtf_symbol[j - 1];
        bd->mtf_symbol[0] = bd->selectors[i] = uc;
    }
    if (bd->io_error)
        return bd->io_error;

    // code lengths per group: a 5-bit start, then per symbol steps of
    // "10" (up) and "11" (down) ended by "0"
    sym_count = sym_total + 2;
    for (int g = 0; g < group_count; g++) {
        int len = get_bits(bd, 5);
        for (int s = 0; s < sym_count; s++) {
            for (;;) {
                if (len < 1 || len > MAX_HUFCODE_BITS)
                    return RETVAL_DATA_ERROR;
                if (!get_bits(bd, 1))
                    break;
                len += get_bits(bd, 1) ? -1 : 1;
            }
            length[s] = (unsigned char)len;
        }
        if (bd->io_error)
            return bd->io_error;
        if (!build_group(&bd->groups[g], length, sym_count))
            return RETVAL_DATA_ERROR;
    }

    // symbols: runs of the front byte (RUNA/RUNB in bijective base 2),
    // move-to-front indices, and the end-of-block symbol
    memset(bd->byte_count, 0, sizeof(bd->byte_count));
    for (i = 0; i < 256; i++)
        bd->mtf_symbol[i] = (unsigned char)i;
    dbuf_count = 0;
    u32 run_pos = 0, run_len = 0;
    unsigned int selector = 0;
    int left_in_group = 0;
    const bz_group *group = nullptr;
    for (;;) {
        if (left_in_group-- == 0) {
            if (bd->io_error)
                return bd->io_error;
            if (selector >= n_selectors)
                return RETVAL_DATA_ERROR;
            group = &bd->groups[bd->selectors[selector++]];
            left_in_group = GROUP_SIZE - 1;
        }
        int sym = decode_symbol(bd, group);
        if (sym < 0)
            return bd->io_error ? bd->io_error : RETVAL_DATA_ERROR;
        if (sym <= SYMBOL_RUNB) {
            if (!run_pos) {
                run_pos = 1;
                run_len = 0;
            }
            run_len += run_pos << sym;
            run_pos <<= 1;
            if (run_len > bd->dbuf_size)
                return RETVAL_DATA_ERROR;
            continue;
        }
        if (run_pos) {
            run_pos = 0;
            if (run_len > bd->dbuf_size - dbuf_count)
                return RETVAL_DATA_ERROR;
            unsigned char uc = bd->sym_to_byte[bd->mtf_symbol[0]];
            bd->byte_count[uc] += run_len;
            while (run_len--)
                bd->dbuf[dbuf_count++] = uc;
        }
        if (sym > sym_total)
            break; // end of block
        if (dbuf_count >= bd->dbuf_size)
            return RETVAL_DATA_ERROR;
        i = sym - 1;
        unsigned char uc = bd->mtf_symbol[i];
        memmove(bd->mtf_symbol + 1, bd->mtf_symbol, i);
        bd->mtf_symbol[0] = uc;
        uc = bd->sym_to_byte[uc];
        bd->byte_count[uc]++;
        bd->dbuf[dbuf_count++] = uc;
    }
    if (bd->io_error)
        return bd->io_error;

    // inverse BWT: link each position to the next in sorted order
    j = 0;
    for (i = 0; i < 256; i++) {
        unsigned int k = j + bd->byte_count[i];
        bd->byte_count[i] = j;
        j = k;
    }
    for (i = 0; i < dbuf_count; i++) {
        unsigned char uc = (unsigned char)bd->dbuf[i];
        bd->dbuf[bd->byte_count[uc]] |= i << 8;
        bd->byte_count[uc]++;
    }
    if (dbuf_count && orig_ptr >= dbuf_count)
        return RETVAL_DATA_ERROR;
    // the walk starts at the successor of the origin
    bd->write_pos = dbuf_count ? bd->dbuf[orig_ptr] >> 8 : 0;
    bd->write_left = dbuf_count;
    bd->write_copies = 0;
    bd->write_run = 0;
    bd->write_last = -1;
    bd->write_crc = 0xffffffff;
    bd->block_open = true;
    return RETVAL_OK;
}

// Produces up to len bytes of output; answers the count, 0 at the end of the
// stream, or an error code.
static int __init read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
    int got = 0;

    if (bd->crc_failed || bd->stream_ended)
        return RETVAL_LAST_BLOCK;
    for (;;) {
        if (bd->block_open) {
            u32 crc = bd->write_crc;
            while (got < len) {
                int b;
                if (bd->write_copies) {
                    bd->write_copies--;
                    b = bd->write_last;
                } else {
                    if (!bd->write_left)
                        break;
                    u32 v = bd->dbuf[bd->write_pos];
                    bd->write_pos = v >> 8;
                    bd->write_left--;
                    b = v & 0xff;
                    if (bd->write_run == 4) {
                        // a count of further copies of the last byte
                        bd->write_run = 0;
                        bd->write_copies = b;
                        continue;
                    }
                    if (b == bd->write_last) {
                        bd->write_run++;
                    } else {
                        bd->write_run = 1;
                        bd->write_last = b;
                    }
                }
                outbuf[got++] = (unsigned char)b;
                crc = (crc << 8) ^ bd->crc32_table[(crc >> 24) ^ (unsigned)b];
            }
            bd->write_crc = crc;
            if (got == len)
                return got;
            // end of the block: its CRC, then the stream's running one
            bd->block_open = false;
            bd->write_crc = ~bd->write_crc;
            if (bd->write_crc != bd->header_crc) {
                bd->crc_failed = true;
                return got ? got : RETVAL_LAST_BLOCK;
            }
            bd->total_crc = ((bd->total_crc << 1) | (bd->total_crc >> 31)) ^ bd->write_crc;
        }
        int r = get_next_block(bd);
        if (r == RETVAL_LAST_BLOCK) {
            bd->stream_ended = true;
            return got ? got : RETVAL_LAST_BLOCK;
        }
        if (r)
            return r;
    }
}

static long __init nofill(void *buf, unsigned long len) { return -1; }

// Allocates the decoder record, checks the stream header and sizes the
// block buffer for its level.
static int __init start_bunzip(bunzip_data **bdp, unsigned char *inbuf, long len,
                               decompress_fill_fn fill)
{
    bunzip_data *bd = (bunzip_data *)kzalloc(sizeof(*bd), GFP_KERNEL);
    unsigned int i;

    *bdp = bd;
    if (!bd)
        return RETVAL_OUT_OF_MEMORY;
    bd->inbuf = inbuf;
    bd->inbuf_count = len > 0 ? len : 0;
    bd->fill = fill ? fill : nofill;

    // CRC-32, most significant bit first, polynomial 0x04c11db7
    for (i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int k = 0; k < 8; k++)
            c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
        bd->crc32_table[i] = c;
    }

    i = get_bits(bd, 32);
    const unsigned int bzh0 = ('B' << 24) + ('Z' << 16) + ('h' << 8) + '0';
    if (i - bzh0 - 1 >= 9)
        return RETVAL_NOT_BZIP_DATA;
    bd->dbuf_size = 100000 * (i - bzh0);
    bd->dbuf = (u32 *)kvmalloc(bd->dbuf_size * sizeof(u32), GFP_KERNEL);
    if (!bd->dbuf)
        return RETVAL_OUT_OF_MEMORY;
    return RETVAL_OK;
}

int __init bunzip2(unsigned char *buf, long len, decompress_fill_fn fill,
                   decompress_flush_fn flush, unsigned char *outbuf, long *pos,
                   decompress_error_fn error)
{
    bunzip_data *bd = nullptr;
    int i = -1;
    unsigned char *inbuf;

    if (flush)
        outbuf = (unsigned char *)kmalloc(BZIP_IOBUF_SIZE, GFP_KERNEL);
    if (!outbuf) {
        error("Could not allocate output buffer");
        return RETVAL_OUT_OF_MEMORY;
    }
    if (buf)
        inbuf = buf;
    else
        inbuf = (unsigned char *)kmalloc(BZIP_IOBUF_SIZE, GFP_KERNEL);
    if (!inbuf) {
        error("Could not allocate input buffer");
        i = RETVAL_OUT_OF_MEMORY;
        goto exit_0;
    }
    if (!buf)
        len = 0;

    i = start_bunzip(&bd, inbuf, len, fill);
    if (!i) {
        for (;;) {
            i = read_bunzip(bd, outbuf, BZIP_IOBUF_SIZE);
            if (i <= 0)
                break;
            if (!flush)
                outbuf += i;
            else if (i != flush(outbuf, i)) {
                i = RETVAL_UNEXPECTED_OUTPUT_EOF;
                break;
            }
        }
    }
    if (i == RETVAL_LAST_BLOCK) {
        if (bd->crc_failed || bd->stored_stream_crc != bd->total_crc)
            error("Data integrity error when decompressing.");
        else
            i = RETVAL_OK;
    } else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF || i == RETVAL_UNEXPECTED_INPUT_EOF) {
        error("Compressed file ends unexpectedly");
    }
    if (bd) {
        kvfree(bd->dbuf);
        if (pos)
            *pos = bd->consumed + bd->inbuf_pos;
        kfree(bd);
    }
    if (!buf)
        kfree(inbuf);
exit_0:
    if (flush)
        kfree(outbuf);
    return i;
}
