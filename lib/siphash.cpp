// SipHash: SipHash-2-4 for siphash and SipHash-1-3 (cut to 32 bits) for the
// half variant. Blocks are read as little-endian 64-bit words; the final block
// carries the 0-7 remaining bytes and the length modulo 256 in its top byte.
#include <ovrel/siphash.h>
#include <ovrel/compiler.h>

namespace {

// s must lie between 1 and 63, since 0 would shift right by the full 64 bits, which is undefined.
// The rounds use 13 to 32.
static inline u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

// Construct with the key, feed the blocks in order, then call finish() once, as it changes the
// state.
struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(u64 k0, u64 k1)
        : v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1),
          v2(0x6c7967656e657261ULL ^ k0), v3(0x7465646279746573ULL ^ k1)
    {
    }
    // Each step uses results of earlier ones, so reordering dependent lines would change the hash
    // values.
    __always_inline void round()
    {
        v0 += v1;
        v1 = rol64(v1, 13);
        v1 ^= v0;
        v0 = rol64(v0, 32);
        v2 += v3;
        v3 = rol64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rol64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rol64(v1, 17);
        v1 ^= v2;
        v2 = rol64(v2, 32);
    }
    template <int C> __always_inline void block(u64 m)
    {
        // The word enters v3 before the C rounds and v0 after them; both halves are needed.
        v3 ^= m;
        for (int i = 0; i < C; i++)
            round();
        v0 ^= m;
    }
    template <int D> __always_inline u64 finish()
    {
        // Sets the finishing rounds apart from those of an ordinary block.
        v2 ^= 0xff;
        for (int i = 0; i < D; i++)
            round();
        return (v0 ^ v1) ^ (v2 ^ v3);
    }
};

static inline u64 load_le64(const u8 *p)
{
    u64 v;
    // Copying avoids the alignment and aliasing rules that a cast to a u64 pointer would break.
    __builtin_memcpy(&v, p, 8); // the processor handles unaligned loads
    return v; // little-endian machine
}

// Bytes are read exactly as given: the last partial block is assembled byte
// by byte, so no load ever reaches past the end of the data.
template <int C, int D> static u64 sip_bytes(const void *data, size_t len, u64 k0, u64 k1)
{
    const u8 *p = (const u8 *)data;
    // Rounds down to whole words: len 13 puts end at p + 8 and leaves 5 tail bytes.
    const u8 *end = p + (len - len % 8);
    // The shift drops all but the low byte of the length, so 300 is stored as 44.
    u64 b = (u64)len << 56;
    sip_state s(k0, k1);

    for (; p != end; p += 8)
        s.block<C>(load_le64(p));
    // p has reached end here. At most 7 bytes follow, the last shifted by 48, so the length byte
    // stays untouched.
    for (unsigned int i = 0; i < len % 8; i++)
        b |= (u64)p[i] << (8 * i);
    // Runs even when no bytes remain, so empty input still hashes one block.
    s.block<C>(b);
    return s.finish<D>();
}

// tail must leave its top byte clear for the length. When len counts the bytes of the words and
// tail together, the result equals sip_bytes() over the same values laid out in memory.
template <int C, int D> static u64 sip_words(const u64 *w, int n, u64 tail, size_t len, u64 k0,
                                             u64 k1)
{
    sip_state s(k0, k1);
    for (int i = 0; i < n; i++)
        s.block<C>(w[i]);
    s.block<C>(((u64)len << 56) | tail);
    return s.finish<D>();
}

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
    return sip_bytes<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u64(u64 a, const siphash_key_t *key)
{
    u64 w[] = {a};
    return sip_words<2, 4>(w, 1, 0, 8, key->key[0], key->key[1]);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key)
{
    u64 w[] = {a, b};
    return sip_words<2, 4>(w, 2, 0, 16, key->key[0], key->key[1]);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key)
{
    u64 w[] = {a, b, c};
    return sip_words<2, 4>(w, 3, 0, 24, key->key[0], key->key[1]);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key)
{
    u64 w[] = {a, b, c, d};
    return sip_words<2, 4>(w, 4, 0, 32, key->key[0], key->key[1]);
}

u64 siphash_1u32(u32 a, const siphash_key_t *key)
{
    // Four bytes fill no whole word, so a travels in the final block and the null array is never
    // read.
    return sip_words<2, 4>(nullptr, 0, a, 4, key->key[0], key->key[1]);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key)
{
    // a takes the low half, as it would when three u32 values lie in a row in memory; c becomes
    // the tail, giving 8 + 4 = 12 bytes.
    u64 w[] = {(u64)b << 32 | a};
    return sip_words<2, 4>(w, 1, c, 12, key->key[0], key->key[1]);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
    // The cast keeps the low 32 bits of the 64-bit result.
    return (u32)sip_bytes<1, 3>(data, len, key->key[0], key->key[1]);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key)
{
    return (u32)sip_words<1, 3>(nullptr, 0, a, 4, key->key[0], key->key[1]);
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key)
{
    u64 w[] = {(u64)b << 32 | a};
    return (u32)sip_words<1, 3>(w, 1, 0, 8, key->key[0], key->key[1]);
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key)
{
    u64 w[] = {(u64)b << 32 | a};
    return (u32)sip_words<1, 3>(w, 1, c, 12, key->key[0], key->key[1]);
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key)
{
    // Both words are full, so the final block carries just the length, 16.
    u64 w[] = {(u64)b << 32 | a, (u64)d << 32 | c};
    return (u32)sip_words<1, 3>(w, 2, 0, 16, key->key[0], key->key[1]);
}
