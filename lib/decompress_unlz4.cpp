// LZ4 legacy-frame front end over liblz4's safe block decoder.
#include <lz4.h>
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "deps/deps.h"

#define LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE (8 << 20)
#define ARCHIVE_MAGICNUMBER 0x184C2102
// worst-case compressed size of one 8 MB block
#define LZ4_CHUNK_BOUND 0x808090

static inline u32 get_le32(const unsigned char *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// Reads exactly size bytes through fill unless the input ends first;
// answers the bytes read.
static long __init fill_exact(decompress_fill_fn fill, unsigned char *buf, long size)
{
    long got = 0;
    while (got < size) {
        long n = fill(buf + got, size - got);
        // An error from fill and the end of input both show up as a short count, so callers
        // compare the result with the size they asked for.
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

static int __init unlz4_inner(unsigned char *input, long in_len, decompress_fill_fn fill,
                              decompress_flush_fn flush, unsigned char *output, long *posp,
                              decompress_error_fn error)
{
    int ret = -1;
    size_t chunksize = 0;
    size_t uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
    unsigned char *inp;
    unsigned char *inp_start;
    unsigned char *outp;
    long size = in_len;
    long dest_len;

    // A given output takes precedence over a private buffer; blocks are then laid end to end in
    // it, and still passed to flush if there is one.
    if (output) {
        outp = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit_0;
    } else {
        outp = (unsigned char *)kvmalloc(uncomp_chunksize, GFP_KERNEL);
        if (!outp) {
            error("Could not allocate output buffer");
            goto exit_0;
        }
    }

    // Exactly one source is allowed: a complete image in input, or fill.
    if (input && fill) {
        error("Both input pointer and fill function provided,");
        goto exit_1;
    } else if (input) {
        inp = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        inp = (unsigned char *)kvmalloc(LZ4_CHUNK_BOUND, GFP_KERNEL);
        if (!inp) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    inp_start = inp;

    if (posp)
        *posp = 0;

    if (fill) {
        size = fill_exact(fill, inp, 4);
        if (size < 4) {
            error("data corrupted");
            goto exit_2;
        }
    }
    if (size < 4) {
        error("data corrupted");
        goto exit_2;
    }
    if (get_le32(inp) != ARCHIVE_MAGICNUMBER) {
        error("invalid header");
        goto exit_2;
    }
    if (posp)
        *posp += 4;
    // From memory, inp and size move along the image together. With fill, inp stays at the start
    // of the buffer and every read overwrites the previous one.
    if (!fill) {
        inp += 4;
        size -= 4;
    }

    for (;;) {
        if (fill) {
            size = fill_exact(fill, inp, 4);
            // With fill, the stream may end only between blocks: 0 bytes is the normal end, 1 to 3
            // bytes is corruption. From memory, a tail of fewer than 4 bytes is accepted as the
            // end.
            if (size == 0)
                break;
            if (size < 4) {
                error("data corrupted");
                goto exit_2;
            }
        } else if (size < 4) {
            // end of input
            ret = 0;
            goto exit_2;
        }
        chunksize = get_le32(inp);
        // The magic cannot be mistaken for a block length, as 0x184C2102 is far above
        // LZ4_CHUNK_BOUND.
        if (chunksize == ARCHIVE_MAGICNUMBER) {
            // a concatenated stream starts here
            if (!fill) {
                inp += 4;
                size -= 4;
            }
            if (posp)
                *posp += 4;
            continue;
        }
        // From memory, a zero length word also ends the data, and posp does not count it.
        if (!fill && chunksize == 0) {
            ret = 0;
            goto exit_2;
        }
        if (posp)
            *posp += 4;

        if (!fill) {
            inp += 4;
            size -= 4;
        } else {
            // The length comes from the input, so it is checked against the buffer's size before
            // fill writes there.
            if (chunksize > LZ4_CHUNK_BOUND) {
                error("chunk length is longer than allocated");
                goto exit_2;
            }
            size = fill_exact(fill, inp, chunksize);
            if (size < (long)chunksize) {
                error("data corrupted");
                goto exit_2;
            }
        }
        // The block must lie wholly inside the remaining image before the decoder reads it.
        if (!fill && (unsigned long)size < chunksize) {
            error("data corrupted");
            goto exit_2;
        }
        // The decoder takes an int length. With fill the tighter bound above already applies, so
        // this matters for input from memory.
        if (chunksize > (size_t)INT_MAX) {
            error("Decoding failed");
            goto exit_2;
        }
        // The capacity passed is 8 MB for each block, not the room left in output, so the caller
        // must size output for all the decoded data.
        dest_len = dep_call([&] {
            return LZ4_decompress_safe((const char *)inp, (char *)outp, (int)chunksize,
                                       (int)uncomp_chunksize);
        });
        if (dest_len < 0) {
            error("Decoding failed");
            goto exit_2;
        }

        ret = -1;
        // A short flush fails with -1 but without calling error.
        if (flush && flush(outp, dest_len) != dest_len)
            goto exit_2;
        // Without output, the next block reuses the same buffer, its contents having gone to
        // flush.
        if (output)
            outp += dest_len;
        // After the magic and one block of 100 compressed bytes, posp stands at 4 + 4 + 100 = 108.
        if (posp)
            *posp += chunksize;

        if (!fill) {
            size -= chunksize;
            // An image ending exactly after a block finishes here, with no further length word
            // needed.
            if (size == 0)
                break;
            else if (size < 0) {
                error("data corrupted");
                goto exit_2;
            }
            inp += chunksize;
        }
    }
    ret = 0;
// Each buffer is freed only if it was allocated here, which a null input or output pointer
// indicates.
exit_2:
    if (!input)
        kvfree(inp_start);
exit_1:
    if (!output)
        kvfree(outp);
exit_0:
    return ret;
}

int __init unlz4(unsigned char *input, long in_len, decompress_fill_fn fill,
                 decompress_flush_fn flush, unsigned char *output, long *posp,
                 decompress_error_fn error)
{
    return unlz4_inner(input, in_len, fill, flush, output, posp, error);
}
