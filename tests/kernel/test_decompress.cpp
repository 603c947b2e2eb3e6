// Decompression inside the booted image: one small stream of each format,
// made by the real tools (tools/gen-decompress-samples.sh), through the
// library front ends and the system's own decoders, plus an LZO round trip.
#include <ovrel/decompress/generic.h>
#include <ovrel/ktest.h>
#include <ovrel/lzo.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

#include "decompress_samples.inc"

// The decoder callbacks take no context argument, so decodes() and ktest_flush() share the output
// buffer and its fill level through these statics. decodes() sets them up afresh for each stream,
// so one decode has to finish before the next begins.
static unsigned char *ktest_out;
static unsigned long ktest_out_len;
static const char *ktest_msg;

static long ktest_flush(void *buf, unsigned long len)
{
    // The buffer is twice the size of the expected text, so moderate excess output is stored and
    // shows up in decodes() as a wrong length. Past that limit -1 reports a failed write instead
    // of overrunning the buffer.
    if (ktest_out_len + len > 2 * sizeof(sample_plain))
        return -1;
    memcpy(ktest_out + ktest_out_len, buf, len);
    ktest_out_len += len;
    return len;
}
static void ktest_error(const char *msg) { ktest_msg = msg; }

static bool decodes(const unsigned char *packed, size_t size, const char *name)
{
    const char *found = nullptr;
    decompress_fn fn = decompress_method(packed, size, &found);
    if (!fn || strcmp(found, name))
        return false;
    unsigned char *copy = (unsigned char *)kmemdup(packed, size, GFP_KERNEL);
    ktest_out = (unsigned char *)kmalloc(2 * sizeof(sample_plain), GFP_KERNEL);
    ktest_out_len = 0;
    ktest_msg = nullptr;
    long pos = 0;
    // The order matters: a failed allocation ends the chain before the decoder runs. Besides
    // matching text, the input position must land exactly on the end of the stream, so leftover
    // input fails too.
    bool ok = copy && ktest_out &&
              fn(copy, size, nullptr, ktest_flush, nullptr, &pos, ktest_error) == 0 &&
              pos == (long)size && ktest_out_len == sizeof(sample_plain) &&
              !memcmp(ktest_out, sample_plain, sizeof(sample_plain));
    kfree(copy);
    kfree(ktest_out);
    return ok;
}

KTEST(decompress_library_formats)
{
    KEXPECT(decodes(sample_gzip, sizeof(sample_gzip), "gzip"));
    KEXPECT(decodes(sample_xz, sizeof(sample_xz), "xz"));
    KEXPECT(decodes(sample_zstd, sizeof(sample_zstd), "zstd"));
    KEXPECT(decodes(sample_lz4, sizeof(sample_lz4), "lz4"));
}

KTEST(decompress_own_decoders)
{
    KEXPECT(decodes(sample_bzip2, sizeof(sample_bzip2), "bzip2"));
    KEXPECT(decodes(sample_lzma, sizeof(sample_lzma), "lzma"));
    KEXPECT(decodes(sample_lzo, sizeof(sample_lzo), "lzo"));
}

KTEST(lzo_round_trip)
{
    size_t cap = lzo1x_worst_compress(sizeof(sample_plain));
    unsigned char *packed = (unsigned char *)kmalloc(cap, GFP_KERNEL);
    unsigned char *back = (unsigned char *)kmalloc(sizeof(sample_plain), GFP_KERNEL);
    void *wrk = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL);
    KASSERT(packed && back && wrk);
    for (int rle = 0; rle < 2; rle++) {
        // This length goes in as the buffer's capacity and comes back as the packed size, so it is
        // set again for each compressor; out below works the same way.
        size_t len = cap;
        KEXPECT((rle ? lzorle1x_1_compress_safe : lzo1x_1_compress_safe)(
                    sample_plain, sizeof(sample_plain), packed, &len, wrk) == 0);
        size_t out = sizeof(sample_plain);
        KEXPECT(lzo1x_decompress_safe(packed, len, back, &out) == 0);
        KEXPECT(out == sizeof(sample_plain) && !memcmp(back, sample_plain, out));
    }
    kfree(packed);
    kfree(back);
    kfree(wrk);
}
