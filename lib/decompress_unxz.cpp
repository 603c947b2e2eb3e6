// xz front end over liblzma's stream decoder.
#include <lzma.h>
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "deps/deps.h"

// Runs liblzma's stream decoder in a loop, refilling the input when it is used up and flushing the
// output when it is full or decoding stops. Buffers are allocated here for a null input and
// whenever flush is given; in the latter case the caller's out is not used. The last liblzma
// status, or a data error set for a failed fill or short flush, decides the message and the
// result.
#define XZ_IOBUF_SIZE 4096

static void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
    size_t bytes;
    // A product that overflows counts as a failed allocation, which liblzma reports as a memory
    // error.
    if (__builtin_mul_overflow(nmemb, size, &bytes))
        return nullptr;
    return dep_alloc(bytes ? bytes : 1);
}
static void xz_free(void *opaque, void *ptr) { dep_free(ptr); }

static const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

int __init unxz(unsigned char *in, long in_size, decompress_fill_fn fill, decompress_flush_fn flush,
                unsigned char *out, long *in_used, decompress_error_fn error)
{
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret ret;
    bool must_free_in = false;
    unsigned long total_in = 0; // input before the current buffer

    if (in_used)
        *in_used = 0;
    s.allocator = &xz_allocator;
    // UINT64_MAX sets no memory limit, and without flags decoding ends after one stream.
    ret = dep_call([&] { return lzma_stream_decoder(&s, UINT64_MAX, 0); });
    if (ret != LZMA_OK) {
        error("XZ decompressor ran out of memory");
        return -1;
    }

    if (flush) {
        out = (unsigned char *)kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL);
        if (!out) {
            // the output buffer is the only thing that can fail here
            error("XZ decompressor ran out of memory");
            // ret is still LZMA_OK here, not LZMA_STREAM_END, so the shared exit returns -1.
            goto error_alloc_state;
        }
        s.avail_out = XZ_IOBUF_SIZE;
    } else {
        // No capacity is passed in, so the caller's buffer must hold the whole decoded stream.
        s.avail_out = (~0UL >> 1) - (unsigned long)out;
    }
    s.next_out = out;

    if (in == nullptr) {
        must_free_in = true;
        in = (unsigned char *)kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL);
        if (!in) {
            error("XZ decompressor ran out of memory");
            goto error_alloc_in;
        }
        in_size = 0;
    }
    s.next_in = in;
    s.avail_in = in_size > 0 ? in_size : 0;

    do {
        if (s.avail_in == 0 && fill) {
            // Has to run before next_in is reset, as it adds the bytes used from the old buffer.
            total_in += s.next_in - in;
            long n = fill(in, XZ_IOBUF_SIZE);
            s.next_in = in;
            if (n < 0) {
                // a read failure counts as corrupt data
                ret = LZMA_DATA_ERROR;
                break;
            }
            s.avail_in = n;
        }
        // When no input is left, repeated calls without progress make liblzma return
        // LZMA_BUF_ERROR, so a truncated stream ends the loop and is reported as corrupt.
        ret = dep_call([&] { return lzma_code(&s, LZMA_RUN); });
        if (flush && s.next_out > out && (s.avail_out == 0 || ret != LZMA_OK)) {
            unsigned long n = s.next_out - out;
            // A short flush replaces even LZMA_STREAM_END, so lost output is not reported as
            // success.
            if (flush(out, n) != (long)n)
                ret = LZMA_DATA_ERROR;
            s.next_out = out;
            s.avail_out = XZ_IOBUF_SIZE;
        }
    } while (ret == LZMA_OK);

    if (in_used)
        *in_used = total_in + (s.next_in - in);

    switch (ret) {
    case LZMA_STREAM_END:
        break;
    case LZMA_MEM_ERROR:
        error("XZ decompressor ran out of memory");
        break;
    case LZMA_FORMAT_ERROR:
        error("Input is not in the XZ format (wrong magic bytes)");
        break;
    case LZMA_OPTIONS_ERROR:
        error("Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
        error("XZ-compressed data is corrupt");
        break;
    default:
        error("Bug in the XZ decompressor");
        break;
    }

    if (must_free_in)
        kfree(in);
error_alloc_in:
    if (flush)
        kfree(out);
error_alloc_state:
    // Reached on success as well; it frees the decoder state that liblzma took from xz_allocator.
    dep_call([&] {
        lzma_end(&s);
        return 0;
    });
    return ret == LZMA_STREAM_END ? 0 : -1;
}
