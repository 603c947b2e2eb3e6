#pragma once
// LZO1X-1 compression and safe decompression, plus the run-length variant
// "lzo-rle" (a version header and an instruction for runs of zero bytes).
#include <ovrel/types.h>

#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS
// Worst-case output size of the compressor for x input bytes.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

// Result codes.
#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

// Plain forms: the caller guarantees lzo1x_worst_compress(in_len) bytes of
// output. `wrkmem` is LZO1X_1_MEM_COMPRESS bytes. Always answer 0.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                     size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                        size_t *dst_len, void *wrkmem);
// Bounded forms: *dst_len is the capacity on entry; -5 when it would not fit.
int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                             size_t *dst_len, void *wrkmem);
// *dst_len is the capacity on entry and the produced length on return (also
// on failure).
int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len);
