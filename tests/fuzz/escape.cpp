// Fuzzes escaping and unescaping: bounded output at every size, the needed
// length independent of the room given, and the reversible class
// combinations giving the input back.
#include <ovrel/string_helpers.h>
#include <ovrel/slab.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    unsigned int flags = data[0] | (data[1] & 0x01) << 8;
    unsigned int uflags = data[2] & 0x0f;
    std::string in((const char *)data + 3, size - 3);
    // a short, NUL-free character set taken from the input's first bytes
    std::string only;
    for (size_t i = 0; i < in.size() && only.size() < (size_t)(data[1] >> 5); i++)
        if (in[i])
            only += in[i];
    const char *only_p = (data[1] & 0x02) ? only.c_str() : nullptr;

    // escaping: the answer is the full length whatever the room, and the
    // text written is a prefix of the full text
    int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only_p);
    if (need < 0 || (size_t)need > 4 * in.size())
        __builtin_trap();
    std::string full(need + 1, '\xa5');
    if (string_escape_mem(in.data(), in.size(), full.data(), need, flags, only_p) != need)
        __builtin_trap();
    if (full[need] != '\xa5')
        __builtin_trap();
    size_t cut = data[1] % (need + 1);
    std::string part(cut + 1, '\xa5');
    if (string_escape_mem(in.data(), in.size(), part.data(), cut, flags, only_p) != need)
        __builtin_trap();
    if (part[cut] != '\xa5' || memcmp(part.data(), full.data(), cut))
        __builtin_trap();

    // every byte escaped (octal or hex after the named classes) reads back
    for (unsigned int f : {(unsigned)ESCAPE_ANY, (unsigned)ESCAPE_HEX, (unsigned)ESCAPE_OCTAL}) {
        int n = string_escape_mem(in.data(), in.size(), nullptr, 0, f, nullptr);
        std::string esc(n + 1, '\0');
        string_escape_mem(in.data(), in.size(), esc.data(), n, f, nullptr);
        std::string back(n + 1, '\xa5');
        int m = string_unescape(esc.data(), back.data(), back.size(), UNESCAPE_ANY);
        if ((size_t)m != in.size() || memcmp(back.data(), in.data(), in.size()))
            __builtin_trap();
    }

    // unescaping arbitrary text: bounded by size, NUL-terminated, in place
    // the same as into another buffer
    std::string src(in.c_str()); // up to the first NUL
    for (size_t room : {(size_t)1, (size_t)2, (size_t)5, src.size() + 1}) {
        std::string copy = src;
        std::string dst(room + 1, '\xa5');
        int n = string_unescape(copy.data(), dst.data(), room, uflags);
        if (n < 0 || (size_t)n >= room || dst[n] != '\0' || dst[room] != '\xa5')
            __builtin_trap();
        if (room == src.size() + 1) {
            std::string inplace = src;
            int k = string_unescape_inplace(inplace.data(), uflags);
            if (k != n || memcmp(inplace.data(), dst.data(), n + 1))
                __builtin_trap();
        }
    }
    return 0;
}
