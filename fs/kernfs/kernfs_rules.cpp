// The sibling hash and order of kernfs names.
#include "kernfs_rules.h"
#include <ovrel/string.h>

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    u64 hash = (u64)(uintptr_t)ns;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        u64 c = *p;
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    // mix the bits and fold to 32, then keep 31 bits clear of the reserved
    // readdir positions
    u32 h = (u32)((hash * 0x61C8864680B583EBull) >> 32);
    h &= 0x7fffffffU;
    if (h < 2)
        h += 2;
    if (h >= KERNFS_POS_END)
        h = KERNFS_POS_END - 1;
    return h;
}

int kernfs_sibling_cmp(unsigned int hash, const void *ns, const char *name, unsigned int khash,
                       const void *kns, const char *kname)
{
    if (hash < khash)
        return -1;
    if (hash > khash)
        return 1;
    if ((uintptr_t)ns < (uintptr_t)kns)
        return -1;
    if ((uintptr_t)ns > (uintptr_t)kns)
        return 1;
    return strcmp(name, kname);
}
