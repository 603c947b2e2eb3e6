// liblzo2 wrapper; kept apart because its header defines the same macro
// names as the kernel's.
#include <lzo/lzo1x.h>
#include "decompress_oracle.h"

bytes oracle_lzo1x_1_compress(const bytes &in)
{
    static bool ready = lzo_init() == LZO_E_OK;
    (void)ready;
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    bytes out(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint len = out.size();
    lzo1x_1_compress(in.data(), in.size(), out.data(), &len, wrk.data());
    out.resize(len);
    return out;
}

int oracle_lzo1x_decompress_safe(const bytes &in, bytes &out, size_t cap)
{
    out.assign(cap, 0);
    lzo_uint len = cap;
    int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len, nullptr);
    out.resize(len);
    return r;
}
