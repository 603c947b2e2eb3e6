// Shared body of the decoder fuzzers: the input is decoded in memory and
// again through a fill callback that hands over small chunks; the decoder
// must fail or succeed without touching memory it does not own.
#pragma once
#include <ovrel/decompress/generic.h>
#include <cstring>

namespace decoder_fuzz {

inline const uint8_t *src;
inline size_t src_len, src_off;

inline long fill(void *buf, unsigned long len)
{
    size_t n = len < 61 ? len : 61;
    if (n > src_len - src_off)
        n = src_len - src_off;
    memcpy(buf, src + src_off, n);
    src_off += n;
    return n;
}
inline long flush(void *, unsigned long len) { return len; }
inline void error(const char *) {}

// `prepare` may adjust the private copy of the input before both runs.
template <typename Decoder, typename Prepare>
int run(Decoder decoder, const uint8_t *data, size_t size, Prepare prepare)
{
    unsigned char *copy = new unsigned char[size ? size : 1];
    memcpy(copy, data, size);
    prepare(copy, size);
    long pos = 0;
    decoder(copy, size, nullptr, flush, nullptr, &pos, error);
    src = copy;
    src_len = size;
    src_off = 0;
    decoder(nullptr, 0, fill, flush, nullptr, &pos, error);
    delete[] copy;
    return 0;
}

} // namespace decoder_fuzz
