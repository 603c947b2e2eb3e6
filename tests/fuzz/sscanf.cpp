// Fuzzes formatted scanning: the input's first bytes choose a format from
// pieces that cannot overrun their arguments, the rest is the text. The
// scanner must stay within its text and its arguments, and every "%n" it
// reaches must lie within the text.
#include <ovrel/sprintf.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // pieces that store into one argument first, then the others
    static const char pieces[][8] = {
        "%d", "%u", "%x", "%o", "%i", "%hhd", "%hu", "%ld", "%llu", "%zu", "%2d", "%5x", "%9i",
        "%s", "%7s", "%c", "%3c", "%4[abc]", "%3[^:]", "%n", "%[",
        "%*d", "%*s", "%%", " ", ":", ",", "x", "%0d", "%q",
    };
    const size_t with_arg = 21, n_pieces = sizeof(pieces) / sizeof(pieces[0]);
    static constexpr int SENTINEL = 0x5a5a5a5a;
    size_t i = 0;
    int nargs = 0, n_slot[8];
    std::string fmt;

    // the format: up to 8 pieces, ended early by a 0xff byte
    while (i < size && i < 8 && data[i] != 0xff) {
        size_t p = data[i] % n_pieces;
        fmt += pieces[p];
        if (p < with_arg)
            n_slot[nargs++] = p == 19; // "%n"
        i++;
    }
    if (i < size)
        i++;
    std::string text((const char *)data + i, size - i);
    const char *in = text.c_str();
    size_t in_len = strlen(in);
    // an unbounded "%s" copies at most the text: keep it below a slot
    if (in_len > 63)
        return 0;

    alignas(8) char slots[8][64];
    memset(slots, 0x5a, sizeof(slots));
    int n = sscanf(in, fmt.c_str(), slots[0], slots[1], slots[2], slots[3], slots[4], slots[5],
                   slots[6], slots[7]);
    if (n < 0 || n > nargs)
        __builtin_trap();
    for (int k = 0; k < nargs; k++) {
        int v;
        memcpy(&v, slots[k], sizeof(v));
        if (n_slot[k] && v != SENTINEL && (v < 0 || (size_t)v > in_len))
            __builtin_trap();
    }
    return 0;
}
