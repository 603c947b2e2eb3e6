// BLAKE2s: a 64-byte block compression over eight chaining words with a
// 64-bit byte counter and a final-block flag. The last block (possibly
// partial, zero-padded) is kept back until finalisation, so a message that
// fills whole blocks still ends with a flagged one.
#include <ovrel/crypto/blake2s.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>

static const u32 blake2s_iv[8] = {
    0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
    0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U,
};

// Row r is the order in which round r reads the message words; mix i of that round takes entries
// 2i and 2i + 1.
static const u8 blake2s_sigma[10][16] = {
    { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
    { 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3 },
    { 11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4 },
    { 7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8 },
    { 9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13 },
    { 2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9 },
    { 12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11 },
    { 13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10 },
    { 6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5 },
    { 10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0 },
};

static inline u32 load_le32(const u8 *p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static void blake2s_compress_one(blake2s_state *s, const u8 *block, u32 inc)
{
    u32 m[16], v[16];
    // The counter includes this block's bytes, so it must advance before it is mixed into v. With
    // t[0] at 0xffffffc0 and inc 64 the sum wraps to 0, which is below inc, and t[1] takes the
    // carry.
    s->t[0] += inc;
    s->t[1] += (s->t[0] < inc);
    for (int i = 0; i < 16; i++)
        m[i] = load_le32(block + 4 * i);
    for (int i = 0; i < 8; i++) {
        v[i] = s->h[i];
        v[i + 8] = blake2s_iv[i];
    }
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    v[14] ^= s->f[0];
    v[15] ^= s->f[1];
#define G(r, i, a, b, c, d)                                   \
    do {                                                      \
        a += b + m[blake2s_sigma[r][2 * (i)]];                \
        d = ror32(d ^ a, 16);                                 \
        c += d;                                               \
        b = ror32(b ^ c, 12);                                 \
        a += b + m[blake2s_sigma[r][2 * (i) + 1]];            \
        d = ror32(d ^ a, 8);                                  \
        c += d;                                               \
        b = ror32(b ^ c, 7);                                  \
    } while (0)
    for (int r = 0; r < 10; r++) {
        // Seen as a 4x4 matrix, v is mixed by columns in the first four calls and by diagonals in
        // the last four. The calls within each group touch separate words.
        G(r, 0, v[0], v[4], v[8], v[12]);
        G(r, 1, v[1], v[5], v[9], v[13]);
        G(r, 2, v[2], v[6], v[10], v[14]);
        G(r, 3, v[3], v[7], v[11], v[15]);
        G(r, 4, v[0], v[5], v[10], v[15]);
        G(r, 5, v[1], v[6], v[11], v[12]);
        G(r, 6, v[2], v[7], v[8], v[13]);
        G(r, 7, v[3], v[4], v[9], v[14]);
    }
#undef G
    for (int i = 0; i < 8; i++)
        s->h[i] ^= v[i] ^ v[i + 8];
    // Both arrays hold message- or key-dependent words; a plain memset of locals about to go out
    // of scope could be optimised away.
    memzero_explicit(m, sizeof(m));
    memzero_explicit(v, sizeof(v));
}

// inc is added to the counter once per block, so a call with several blocks is right only when
// each one counts for the same number of message bytes.
void blake2s_compress_generic(blake2s_state *s, const u8 *block, size_t nblocks, u32 inc)
{
    for (; nblocks; nblocks--, block += BLAKE2S_BLOCK_SIZE)
        blake2s_compress_one(s, block, inc);
}

// No processor-specific routine: the name the hash calls is the portable one.
void blake2s_compress(blake2s_state *s, const u8 *block, size_t nblocks, u32 inc)
{
    blake2s_compress_generic(s, block, nblocks, inc);
}

// Callers must keep outlen and keylen within the limits tested here, as the check warns and then
// carries on. An unkeyed 32-byte digest XORs 0x01010020 into h[0], turning 0x6A09E667 into
// 0x6B08E647, so digests of different lengths are not prefixes of one another.
void blake2s_init_key(blake2s_state *s, size_t outlen, const void *key, size_t keylen)
{
    WARN_ON(!outlen || outlen > BLAKE2S_HASH_SIZE || keylen > BLAKE2S_KEY_SIZE || (keylen && !key));
    memset(s, 0, sizeof(*s));
    for (int i = 0; i < 8; i++)
        s->h[i] = blake2s_iv[i];
    // parameter block: digest length, key length, fanout 1, depth 1
    s->h[0] ^= 0x01010000U ^ ((u32)keylen << 8) ^ (u32)outlen;
    s->outlen = (unsigned int)outlen;
    if (keylen) {
        // The memset above supplies the zero padding, so it has to come before this copy.
        memcpy(s->buf, key, keylen);
        s->buflen = BLAKE2S_BLOCK_SIZE; // the zero-padded key is the first block
    }
}

// Between calls buf holds up to one full block. From an empty buffer, 200 bytes compress 64
// through buf and 128 straight from the input, leaving 8 held.
void blake2s_update(blake2s_state *s, const u8 *in, size_t inlen)
{
    if (!inlen)
        return;
    size_t fill = BLAKE2S_BLOCK_SIZE - s->buflen;
    // Strictly greater: input that exactly fills the block leaves it held, with buflen 64. The
    // next non-empty call then sees fill 0 and compresses it first.
    if (inlen > fill) {
        // complete and compress the held block: more input follows it
        memcpy(s->buf + s->buflen, in, fill);
        blake2s_compress(s, s->buf, 1, BLAKE2S_BLOCK_SIZE);
        s->buflen = 0;
        in += fill;
        inlen -= fill;
    }
    if (inlen > BLAKE2S_BLOCK_SIZE) {
        // the last block stays buffered: only final knows it is the last
        size_t nblocks = (inlen + BLAKE2S_BLOCK_SIZE - 1) / BLAKE2S_BLOCK_SIZE - 1;
        // Rounding up and subtracting one always leaves 1 to 64 bytes: 130 gives 2 blocks and 2
        // bytes, 128 gives 1 block and 64 bytes.
        blake2s_compress(s, in, nblocks, BLAKE2S_BLOCK_SIZE);
        in += nblocks * BLAKE2S_BLOCK_SIZE;
        inlen -= nblocks * BLAKE2S_BLOCK_SIZE;
    }
    memcpy(s->buf + s->buflen, in, inlen);
    s->buflen += (unsigned int)inlen;
}

// Ends the hash and wipes the state, which needs blake2s_init_key before it can be used again. out
// must have room for the outlen given there.
void blake2s_final(blake2s_state *s, u8 *out)
{
    s->f[0] = 0xffffffffU; // last block
    memset(s->buf + s->buflen, 0, BLAKE2S_BLOCK_SIZE - s->buflen);
    // Adds only the held bytes to the counter, not the padding. An empty unkeyed message therefore
    // compresses one zero block with a count of 0.
    blake2s_compress(s, s->buf, 1, s->buflen);
    u8 digest[BLAKE2S_HASH_SIZE];
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = (u8)s->h[i];
        digest[4 * i + 1] = (u8)(s->h[i] >> 8);
        digest[4 * i + 2] = (u8)(s->h[i] >> 16);
        digest[4 * i + 3] = (u8)(s->h[i] >> 24);
    }
    // The whole digest is serialised little-endian first, so an outlen that is not a multiple of 4
    // simply cuts it short.
    memcpy(out, digest, s->outlen);
    memzero_explicit(digest, sizeof(digest));
    memzero_explicit(s, sizeof(*s));
}

// One-shot form; a keylen of 0 gives the unkeyed hash and leaves key unread.
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
    blake2s_state s;
    blake2s_init_key(&s, outlen, key, keylen);
    blake2s_update(&s, in, inlen);
    blake2s_final(&s, out);
}
