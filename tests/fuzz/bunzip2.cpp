// Feeds arbitrary bytes to the bunzip2 decoder, in memory and through a
// small-chunk fill; it must fail or succeed without touching memory it
// does not own.
#include <ovrel/decompress/generic.h>
#include <cstring>

static const uint8_t *src;
static size_t src_len, src_off;

static long fuzz_fill(void *buf, unsigned long len)
{
    size_t n = len < 61 ? len : 61;
    if (n > src_len - src_off)
        n = src_len - src_off;
    memcpy(buf, src + src_off, n);
    src_off += n;
    return n;
}
static long fuzz_flush(void *, unsigned long len) { return len; }
static void fuzz_error(const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char *copy = new unsigned char[size ? size : 1];
    memcpy(copy, data, size);
    long pos = 0;
    bunzip2(copy, size, nullptr, fuzz_flush, nullptr, &pos, fuzz_error);
    src = data;
    src_len = size;
    src_off = 0;
    bunzip2(nullptr, 0, fuzz_fill, fuzz_flush, nullptr, &pos, fuzz_error);
    delete[] copy;
    return 0;
}
