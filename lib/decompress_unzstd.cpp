// zstd front end over libzstd: one-shot decoding into a given buffer, or
// streaming through fill and flush with a workspace sized for the frame's
// window.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#include <ovrel/decompress/generic.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include "deps/deps.h"

#define ZSTD_IOBUF_SIZE (1 << 17)

static int __init handle_zstd_error(size_t ret, decompress_error_fn error)
{
    const ZSTD_ErrorCode err = ZSTD_getErrorCode(ret);

    switch (err) {
    case ZSTD_error_prefix_unknown:
        error("Input is not in the ZSTD format (wrong magic bytes)");
        break;
    case ZSTD_error_dstSize_tooSmall:
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
        error("ZSTD-compressed data is corrupt");
        break;
    case ZSTD_error_dictionary_corrupted:
    case ZSTD_error_dictionary_wrong:
        error("ZSTD-compressed data is corrupt");
        break;
    case ZSTD_error_memory_allocation:
        error("ZSTD decompressor ran out of memory");
        break;
    default:
        error("ZSTD-compressed data is probably corrupt");
        break;
    }
    return -1;
}

// Decodes the one frame at in_buf straight into out_buf.
static int __init decompress_single(const u8 *in_buf, long in_len, u8 *out_buf, long out_len,
                                    long *in_pos, decompress_error_fn error)
{
    const size_t wksp_size = dep_call([] { return ZSTD_estimateDCtxSize(); });
    void *wksp = kvmalloc(wksp_size, GFP_KERNEL);
    size_t ret;
    int err = -1;

    if (!wksp) {
        error("Out of memory while allocating zstd_dctx");
        return -1;
    }
    ZSTD_DCtx *dctx = dep_call([&] { return ZSTD_initStaticDCtx(wksp, wksp_size); });
    if (!dctx) {
        error("Out of memory while allocating zstd_dctx");
        goto out;
    }
    ret = dep_call([&] { return ZSTD_findFrameCompressedSize(in_buf, in_len); });
    if (ZSTD_isError(ret)) {
        err = handle_zstd_error(ret, error);
        goto out;
    }
    in_len = (long)ret;
    ret = dep_call([&] { return ZSTD_decompressDCtx(dctx, out_buf, out_len, in_buf, in_len); });
    if (ZSTD_isError(ret)) {
        err = handle_zstd_error(ret, error);
        goto out;
    }
    if (in_pos)
        *in_pos = in_len;
    err = 0;
out:
    kvfree(wksp);
    return err;
}

int __init unzstd(unsigned char *in_buf, long in_len, decompress_fill_fn fill,
                  decompress_flush_fn flush, unsigned char *out_buf, long *in_pos,
                  decompress_error_fn error)
{
    ZSTD_inBuffer in;
    ZSTD_outBuffer out;
    ZSTD_frameHeader header;
    void *in_allocated = nullptr;
    void *out_allocated = nullptr;
    void *wksp = nullptr;
    size_t wksp_size;
    ZSTD_DStream *dstream;
    unsigned long consumed = 0; // input before the current buffer
    long out_len = (long)((~0UL >> 1) - (unsigned long)out_buf);
    int err;
    size_t ret;
    bool out_full;

    if (in_pos)
        *in_pos = 0;
    // One shot when the frame says how much it holds: the library may use
    // all of the capacity it is given as scratch space, so the capacity is
    // exactly the content. Without a size the streaming path below writes
    // only what it produces.
    if (!fill && !flush) {
        unsigned long long size =
            dep_call([&] { return ZSTD_getFrameContentSize(in_buf, in_len); });
        if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR &&
            size <= (unsigned long long)out_len)
            return decompress_single(in_buf, in_len, out_buf, (long)size, in_pos, error);
    }

    if (!in_buf) {
        in_allocated = kmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
        if (!in_allocated) {
            error("Out of memory while allocating input buffer");
            err = -1;
            goto out;
        }
        in_buf = (unsigned char *)in_allocated;
        in_len = 0;
    }
    if (flush) {
        out_allocated = kmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
        if (!out_allocated) {
            error("Out of memory while allocating output buffer");
            err = -1;
            goto out;
        }
        out_buf = (unsigned char *)out_allocated;
        out_len = ZSTD_IOBUF_SIZE;
    }

    in.src = in_buf;
    in.pos = 0;
    in.size = in_len;
    out.dst = out_buf;
    out.pos = 0;
    out.size = out_len;

    if (fill) {
        in_len = fill(in_buf, ZSTD_IOBUF_SIZE);
        if (in_len < 0) {
            error("ZSTD-compressed data is truncated");
            err = -1;
            goto out;
        }
        in.size = in_len;
    }

    // the frame header tells the window size the workspace must hold
    ret = dep_call([&] { return ZSTD_getFrameHeader(&header, in.src, in.size); });
    if (ZSTD_isError(ret)) {
        err = handle_zstd_error(ret, error);
        goto out;
    }
    if (ret) {
        error("ZSTD-compressed data has an incomplete frame header");
        err = -1;
        goto out;
    }
    if (header.windowSize > 0xffffffff80000000ULL) {
        error("ZSTD-compressed data has too large a window size");
        err = -1;
        goto out;
    }

    wksp_size = dep_call([&] { return ZSTD_estimateDStreamSize(header.windowSize); });
    wksp = kvmalloc(wksp_size, GFP_KERNEL);
    dstream = wksp ? dep_call([&] { return ZSTD_initStaticDStream(wksp, wksp_size); }) : nullptr;
    if (!dstream) {
        error("Out of memory while allocating ZSTD_DStream");
        err = -1;
        goto out;
    }

    // A full output buffer may hide output the decoder still holds, so
    // input is only asked for when the last step left room in the output.
    out_full = false;
    do {
        if (in.pos == in.size && !out_full) {
            if (in_pos)
                *in_pos = consumed + in.pos;
            if (!fill) {
                error("ZSTD-compressed data is truncated");
                err = -1;
                goto out;
            }
            consumed += in.pos;
            in_len = fill(in_buf, ZSTD_IOBUF_SIZE);
            // no progress is possible without input
            if (in_len <= 0) {
                error("ZSTD-compressed data is truncated");
                err = -1;
                goto out;
            }
            in.pos = 0;
            in.size = in_len;
        }
        ret = dep_call([&] { return ZSTD_decompressStream(dstream, &out, &in); });
        if (ZSTD_isError(ret)) {
            err = handle_zstd_error(ret, error);
            goto out;
        }
        out_full = out.pos == out.size;
        if (flush != nullptr && out.pos > 0) {
            if (out.pos != (size_t)flush(out.dst, out.pos)) {
                error("Failed to flush()");
                err = -1;
                goto out;
            }
            out.pos = 0;
        }
    } while (ret != 0);

    if (in_pos)
        *in_pos = consumed + in.pos;
    err = 0;
out:
    kfree(in_allocated);
    kfree(out_allocated);
    kvfree(wksp);
    return err;
}
