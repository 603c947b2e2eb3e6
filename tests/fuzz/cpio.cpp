// The early cpio lookup over arbitrary bytes: it must stay inside them.
#include <ovrel/earlycpio.h>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char *copy = new unsigned char[size ? size : 1];
    memcpy(copy, data, size);
    long next = 0;
    size_t off = 0;
    for (int i = 0; i < 64 && off < size; i++) {
        cpio_data cd = find_cpio_data("", copy + off, size - off, &next);
        if (!cd.data || next <= 0)
            break;
        off += next;
    }
    delete[] copy;
    return 0;
}
