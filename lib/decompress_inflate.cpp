// gzip front end over zlib's raw inflate.
#ifndef VMOVREL_HOST
#define Z_SOLO
#endif
#include <zlib.h>
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include "deps/deps.h"

#define GZIP_IOBUF_SIZE (16 * 1024)
#define GZIP_OUTBUF_SIZE (32 * 1024)

static long __init nofill(void *buffer, unsigned long len) { return -1; }

// zlib passes a count and an element size. A product that does not fit size_t is answered with
// Z_NULL, which zlib treats as an allocation failure, rather than with a block that is too small.
static voidpf gz_alloc(voidpf opaque, uInt items, uInt size)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)items, (size_t)size, &bytes))
        return Z_NULL;
    return dep_alloc(bytes);
}
static void gz_free(voidpf opaque, voidpf address) { dep_free(address); }

static inline u32 get_le32(const unsigned char *p)
{
    // The casts keep the shifts unsigned; p[3] << 24 as an int could run into the sign bit.
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// Produced bytes go to `flush` or stay in the caller's buffer; the CRC-32 and
// length of the gzip trailer are checked against them.
static int __init __gunzip(unsigned char *buf, long len, decompress_fill_fn fill,
                           decompress_flush_fn flush, unsigned char *out_buf, long out_len,
                           long *pos, decompress_error_fn error)
{
    z_stream *strm;
    unsigned char *zbuf;
    // Stays -1 until the trailer has been verified, so every jump to the labels below reports
    // failure.
    int rc = -1;
    int zrc;
    bool inflate_ready = false;
    unsigned long crc = 0;
    unsigned long consumed = 0; // input bytes before the current buffer
    // First output byte not yet included in crc; it moves up to next_out after each inflate call.
    unsigned char *out_start;

    // With flush the caller's out_buf is ignored and a private buffer takes its place, which is
    // freed at the end.
    if (flush) {
        out_len = GZIP_OUTBUF_SIZE;
        out_buf = (unsigned char *)kmalloc(out_len, GFP_KERNEL);
    } else if (!out_len) {
        // no limit: up to the end of the address space
        out_len = (long)((~0UL >> 1) - (unsigned long)out_buf);
        // An out_buf in the upper half of the address space makes the subtraction come out
        // negative; the limit then becomes the largest long.
        if (out_len < 0)
            out_len = ~0UL >> 1;
    }
    if (!out_buf) {
        error("Out of memory while allocating output buffer");
        goto gunzip_nomem1;
    }
    out_start = out_buf;

    // If both buf and fill are given, refills overwrite buf, so it must have room for
    // GZIP_IOBUF_SIZE bytes.
    if (buf) {
        zbuf = buf;
    } else {
        zbuf = (unsigned char *)kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
        len = 0;
    }
    if (!zbuf) {
        error("Out of memory while allocating input buffer");
        goto gunzip_nomem2;
    }

    strm = (z_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
    if (!strm) {
        error("Out of memory while allocating z_stream");
        goto gunzip_nomem3;
    }
    strm->zalloc = gz_alloc;
    strm->zfree = gz_free;
    // Negative window bits select raw deflate, where zlib neither parses a header nor checks a
    // checksum; both are done by hand here.
    zrc = dep_call([&] { return inflateInit2(strm, -MAX_WBITS); });
    if (zrc != Z_OK) {
        error("Out of memory while allocating workspace");
        goto gunzip_nomem4;
    }
    inflate_ready = true;

    if (!fill)
        fill = nofill;
    // Without a fill function nofill answers -1, so empty input fails the header check below.
    if (len == 0)
        len = fill(zbuf, GZIP_IOBUF_SIZE);

    // verify the gzip magic, deflate method
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
        if (pos)
            *pos = 0;
        error("Not a gzip file");
        goto gunzip_5;
    }

    // skip over the fixed header and, when flagged, the NUL-terminated name
    strm->next_in = zbuf + 10;
    strm->avail_in = len - 10;
    if (zbuf[3] & 0x8) {
        do {
            // The name has to end within the bytes already read, as this loop does not refill.
            if (strm->avail_in == 0) {
                error("header error");
                goto gunzip_5;
            }
            --strm->avail_in;
        } while (*strm->next_in++);
    }

    strm->next_out = out_buf;
    // avail_out is only a uInt, so a larger limit is handed out in stretches.
    strm->avail_out = (uInt)min<unsigned long>(out_len, UINT_MAX);

    for (;;) {
        if (strm->avail_in == 0) {
            consumed += strm->next_in - zbuf;
            len = fill(zbuf, GZIP_IOBUF_SIZE);
            // A fill result of 0 is let through, since inflate may still hold pending output. If
            // it can make no progress it returns Z_BUF_ERROR, which ends the loop as an error.
            if (len < 0) {
                error("read error");
                goto gunzip_5;
            }
            strm->next_in = zbuf;
            strm->avail_in = len;
        }
        zrc = dep_call([&] { return inflate(strm, Z_NO_FLUSH); });

        // hand produced bytes on and reuse the buffer
        if (strm->next_out > out_start) {
            unsigned long l = strm->next_out - out_start;
            // The checksum must be taken before flush and the reset of next_out, after which these
            // bytes may be overwritten.
            crc = crc32(crc, out_start, l);
            if (flush) {
                if ((long)l != flush(out_buf, l)) {
                    error("write error");
                    goto gunzip_5;
                }
                strm->next_out = out_buf;
                strm->avail_out = out_len;
            }
            out_start = strm->next_out;
        }
        // For an out_len of 0x180000000 the first stretch is 0xffffffff bytes and the second the
        // remaining 0x80000001.
        if (!flush && strm->avail_out == 0) {
            // past 4 GB of output: give zlib the next stretch
            unsigned long done = strm->next_out - out_buf;
            if (done >= (unsigned long)out_len) {
                error("uncompression error");
                goto gunzip_5;
            }
            strm->avail_out = (uInt)min<unsigned long>(out_len - done, UINT_MAX);
        }

        // Tested only after the output was handed on, so the final piece is also checksummed and
        // flushed.
        if (zrc == Z_STREAM_END)
            break;
        if (zrc != Z_OK) {
            error("uncompression error");
            goto gunzip_5;
        }
    }

    {
        // the trailer: CRC-32 and length modulo 2^32 of the uncompressed data
        unsigned char trailer[8];
        // Read byte by byte because the trailer may straddle two input buffers. Running out of
        // input is an error here, even when fill answers 0.
        for (int i = 0; i < 8; i++) {
            if (strm->avail_in == 0) {
                consumed += strm->next_in - zbuf;
                len = fill(zbuf, GZIP_IOBUF_SIZE);
                if (len <= 0) {
                    error("uncompression error");
                    goto gunzip_5;
                }
                strm->next_in = zbuf;
                strm->avail_in = len;
            }
            trailer[i] = *strm->next_in++;
            strm->avail_in--;
        }
        if (get_le32(trailer) != (u32)crc) {
            error("crc error");
            goto gunzip_5;
        }
        // For 4 GB plus 5 bytes of output the stored length is 5, hence the truncation to 32 bits.
        if (get_le32(trailer + 4) != (u32)strm->total_out) {
            error("length error");
            goto gunzip_5;
        }
    }
    rc = 0;
    // Position just past the trailer; input that follows the gzip member is not counted.
    if (pos)
        *pos = consumed + (strm->next_in - zbuf);

// The labels release in reverse order of acquisition. inflateEnd comes before kfree(strm) because
// it frees zlib's state through strm->zfree.
gunzip_5:
    if (inflate_ready)
        dep_call([&] { return inflateEnd(strm); });
gunzip_nomem4:
    kfree(strm);
gunzip_nomem3:
    if (!buf)
        kfree(zbuf);
gunzip_nomem2:
    if (flush)
        kfree(out_buf);
gunzip_nomem1:
    return rc;
}

// Passes 0 as the output limit, so without flush the caller must supply an out_buf large enough
// for the whole result.
int __init gunzip(unsigned char *buf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                  unsigned char *out_buf, long *pos, decompress_error_fn error)
{
    return __gunzip(buf, len, fill, flush, out_buf, 0, pos, error);
}
