// Choice of the boot-time decompressor by the magic bytes of the data.
#include <ovrel/decompress/generic.h>
#include <ovrel/printk.h>

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

// Checked in order; the first entry whose magic matches wins.
static const compress_format compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", gunzip},
    {{0x1f, 0x9e}, "gzip", gunzip},
    {{0x42, 0x5a}, "bzip2", bunzip2},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0xfd, 0x37}, "xz", unxz},
    {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},
    {{0x28, 0xb5}, "zstd", unzstd},
};

decompress_fn __init decompress_method(const unsigned char *input, long length, const char **name)
{
    if (length < 2) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    pr_debug("Compressed data magic: %#.2x %#.2x\n", input[0], input[1]);
    for (const compress_format &cf : compressed_formats) {
        if (input[0] == cf.magic[0] && input[1] == cf.magic[1]) {
            if (name)
                *name = cf.name;
            return cf.decompressor;
        }
    }
    if (name)
        *name = nullptr;
    return nullptr;
}
