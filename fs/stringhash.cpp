// The name hash: eight characters per mixing step, folded to 32 bits at the
// end. The walk's component hash, hashlen_string and full_name_hash agree on
// the same characters and salt, so a dentry hashed by one is found by another.
#include <ovrel/stringhash.h>
#include <asm/word-at-a-time.h>

namespace {

constexpr u64 GOLDEN_RATIO_64 = 0x61C8864680B583EBull; // 2^64 / golden ratio
constexpr u64 ONES = 0x0101010101010101ull;
constexpr u64 HIGHS = 0x8080808080808080ull;
constexpr u64 SLASHES = 0x2F2F2F2F2F2F2F2Full;

inline u64 rol64(u64 v, unsigned int k) { return (v << k) | (v >> (64 - k)); }

struct hash_state {
    u64 x = 0;
    u64 y;
    explicit hash_state(const void *salt) : y((u64)(unsigned long)salt) {}
    void mix(u64 w)
    {
        x ^= w;
        y ^= x;
        x = rol64(x, 12);
        x += y;
        y = rol64(y, 45);
        y *= 9;
    }
    u32 fold() const
    {
        u64 v = y ^ (x * GOLDEN_RATIO_64);
        v *= GOLDEN_RATIO_64;
        return (u32)(v >> 32);
    }
};

// Non-zero exactly when w holds a zero byte: the high bit of each byte that
// may be the first zero (only the lowest such bit is reliable).
inline u64 has_zero(u64 w) { return (w - ONES) & ~w & HIGHS; }

// For a non-zero has_zero result b: the mask of the bytes before the first
// terminator, and the terminator's index (0..7).
inline u64 bytes_before(u64 b) { return ((b - 1) & ~b) >> 7; }
inline unsigned int index_of(u64 mask) { return mask ? (64 - __builtin_clzll(mask)) / 8 : 0; }

// Hashes words of name until stop(w) finds a terminator; answers hash and length.
template <typename Stop> inline u64 hash_until(const void *salt, const char *name, Stop stop)
{
    hash_state h(salt);
    u64 len = 0;
    for (;;) {
        u64 w = load_unaligned_zeropad(name + len);
        u64 b = stop(w);
        if (b) {
            u64 mask = bytes_before(b);
            h.x ^= w & mask;
            return hashlen_create(h.fold(), len + index_of(mask));
        }
        h.mix(w);
        len += 8;
    }
}

} // namespace

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
    hash_state h(salt);
    for (; len >= 8; len -= 8, name += 8)
        h.mix(load_unaligned_zeropad(name));
    h.x ^= load_partial_word(name, len);
    return h.fold();
}

u64 hashlen_string(const void *salt, const char *name)
{
    return hash_until(salt, name, has_zero);
}

u64 hash_name(const void *salt, const char *name)
{
    return hash_until(salt, name, [](u64 w) { return has_zero(w) | has_zero(w ^ SLASHES); });
}
