// A minimal flattened-device-tree reader for the code that runs before the
// kernel is relocated (the regular device-tree library is not usable yet).
// It only finds properties of the top-level "chosen" node.
#include "pi.h"

// Walks the device tree's structure block token by token, assembling big-endian words from single
// bytes so that neither CPU byte order nor alignment matters. The bootargs lookup builds on the
// property lookup, which returns pointers into the blob itself, so results are valid only while
// the blob stays mapped. Nothing is kept between calls; each search restarts at the header.
static inline u32 be32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}

static bool pi_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

#define FDT_MAGIC 0xd00dfeed
#define FDT_BEGIN_NODE 1
#define FDT_END_NODE 2
#define FDT_PROP 3
#define FDT_NOP 4
#define FDT_END 9

const void *pi_fdt_chosen_prop(const void *fdt, const char *name, int *lenp)
{
    const u8 *base = (const u8 *)fdt;
    if (!fdt || be32(base) != FDT_MAGIC)
        return nullptr;
    u32 total = be32(base + 4), off_struct = be32(base + 8), off_strings = be32(base + 12);
    u32 size_struct = be32(base + 36);
    // off_struct is checked before the subtraction, so total - off_struct cannot wrap.
    if (total > (2u << 20) || off_struct >= total || off_strings >= total ||
        size_struct > total - off_struct)
        return nullptr;
    const u8 *p = base + off_struct, *end = p + size_struct;
    int depth = 0;
    bool in_chosen = false;
    while (p + 4 <= end) {
        u32 tag = be32(p);
        p += 4;
        switch (tag) {
        case FDT_BEGIN_NODE: {
            const char *nm = (const char *)p;
            u32 n = 0;
            while (p + n < end && p[n])
                n++;
            depth++;
            // The root node is depth 1, so a node named "chosen" further down does not match.
            in_chosen = depth == 2 && pi_streq(nm, "chosen");
            // Skips the name with its NUL, rounded up to a word: "chosen" has n = 6 and takes 8
            // bytes.
            p += (n + 4) & ~3u;
            break;
        }
        case FDT_END_NODE:
            if (in_chosen)
                return nullptr;
            depth--;
            break;
        case FDT_PROP: {
            if (p + 8 > end)
                return nullptr;
            u32 len = be32(p), nameoff = be32(p + 4);
            const u8 *val = p + 8;
            if (len > (u32)(end - val))
                return nullptr;
            if (in_chosen && off_strings + nameoff < total &&
                pi_streq((const char *)base + off_strings + nameoff, name)) {
                *lenp = (int)len;
                return val;
            }
            p = val + ((len + 3) & ~3u);
            break;
        }
        case FDT_NOP:
            break;
        // FDT_END lands here too, ending the search without a match.
        default:
            return nullptr;
        }
    }
    return nullptr;
}

// The command line of both early readers: /chosen/bootargs, else the
// built-in command line (empty).
const char *pi_fdt_bootargs(const void *fdt)
{
    int len = 0;
    const char *args = (const char *)pi_fdt_chosen_prop(fdt, "bootargs", &len);
    // The last byte must be NUL, so callers can scan the result as a string.
    if (!args || len <= 0 || !args[0] || args[len - 1])
        return "";
    return args;
}
