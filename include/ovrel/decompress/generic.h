#pragma once
// The common calling convention of the boot-time decompressors, so that the
// initramfs unpacker can pick one by the magic bytes of its input and stream
// the output through a callback.
//
// input:    the compressed data, or null when `fill` supplies it piecewise
// length:   bytes at `input` (ignored when `fill` is used without input)
// fill:     refills a decoder-owned buffer; answers bytes read, < 0 on error
// flush:    consumes output; answers the bytes it took. When given, the
//           decoder allocates its own output buffer.
// output:   destination when no flush callback is given
// position: receives the number of input bytes consumed (concatenated data
//           may follow)
// error:    receives the message of a failure
// Answers 0 on success, a negative number on failure.
#include <ovrel/types.h>

typedef long (*decompress_fill_fn)(void *buf, unsigned long size);
typedef long (*decompress_flush_fn)(void *buf, unsigned long size);
typedef void (*decompress_error_fn)(const char *msg);

typedef int (*decompress_fn)(unsigned char *input, long length, decompress_fill_fn fill,
                             decompress_flush_fn flush, unsigned char *output, long *position,
                             decompress_error_fn error);

// Picks the decompressor for `input` by its first two bytes; answers null
// (and a null name) when fewer than two bytes are given or nothing matches.
decompress_fn decompress_method(const unsigned char *input, long length, const char **name);

int gunzip(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *output, long *position, decompress_error_fn error);
int bunzip2(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
            unsigned char *output, long *position, decompress_error_fn error);
int unlzma(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *output, long *position, decompress_error_fn error);
int unxz(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
         unsigned char *output, long *position, decompress_error_fn error);
int unlzo(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char *output, long *position, decompress_error_fn error);
int unlz4(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
          unsigned char *output, long *position, decompress_error_fn error);
int unzstd(unsigned char *input, long length, decompress_fill_fn fill, decompress_flush_fn flush,
           unsigned char *output, long *position, decompress_error_fn error);

// bzip2 result codes (bunzip2 answers them instead of -1)
enum {
    RETVAL_OK = 0,
    RETVAL_LAST_BLOCK = -1,
    RETVAL_NOT_BZIP_DATA = -2,
    RETVAL_UNEXPECTED_INPUT_EOF = -3,
    RETVAL_UNEXPECTED_OUTPUT_EOF = -4,
    RETVAL_DATA_ERROR = -5,
    RETVAL_OUT_OF_MEMORY = -6,
    RETVAL_OBSOLETE_INPUT = -7,
};
