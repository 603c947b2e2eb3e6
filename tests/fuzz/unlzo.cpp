// Arbitrary bytes into the lzop archive reader.
#include "decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decoder_fuzz::run(unlzo, data, size, [](unsigned char *, size_t) {});
}
