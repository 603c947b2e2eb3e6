// LZO1X: arbitrary bytes through the safe decoder into a bounded buffer, and
// through both compressors and back.
#include <ovrel/lzo.h>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Arbitrary input may expand beyond this, so an error is an accepted result here. len passes
    // the capacity in.
    std::vector<unsigned char> out(size * 4 + 64);
    size_t len = out.size();
    lzo1x_decompress_safe(data, size, out.data(), &len);

    static std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    // Sized for the worst case, so neither compressor can fail for lack of room and a nonzero
    // result is a bug.
    std::vector<unsigned char> packed(lzo1x_worst_compress(size));
    for (int rle = 0; rle < 2; rle++) {
        size_t plen = packed.size();
        int r = rle ? lzorle1x_1_compress_safe(data, size, packed.data(), &plen, wrk.data())
                    : lzo1x_1_compress_safe(data, size, packed.data(), &plen, wrk.data());
        if (r)
            abort();
        // The spare byte lets output that is one byte too long show up as a wrong length.
        std::vector<unsigned char> back(size + 1);
        size_t blen = back.size();
        if (lzo1x_decompress_safe(packed.data(), plen, back.data(), &blen) || blen != size ||
            memcmp(back.data(), data, size))
            abort();
    }
    return 0;
}
