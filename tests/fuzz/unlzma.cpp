// Arbitrary bytes into the LZMA decoder.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The header may ask for a window of up to 4 GB, which the decoder
    // allocates before it reads any data; keep the window small here.
    return decoder_fuzz::run(unlzma, data, size, [](unsigned char *copy, size_t n) {
        if (n >= 5)
            copy[4] = 0;
    });
}
