// Arbitrary bytes into the bunzip2 decoder.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decoder_fuzz::run(bunzip2, data, size, [](unsigned char *, size_t) {});
}
