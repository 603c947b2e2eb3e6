// SHA-224/256: whole blocks are compressed straight from the caller's
// buffer; the message schedule and every finished state are wiped.
#include <ovrel/crypto/sha2.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/string.h>
#include <ovrel/unaligned.h>

static const u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The remaining 63 bytes are zero by initialisation. __sha256_final takes between 1 and 64 bytes
// from here, so one block is enough.
static const u8 sha256_padding[SHA256_BLOCK_SIZE] = {0x80};

static inline u32 ror32(u32 w, int s) { return (w >> s) | (w << (32 - s)); }

// w is scratch space of 64 words, rewritten in full on every call. It is left holding data derived
// from the input, so the caller has to wipe it.
static void sha256_compress(u32 *state, const u8 *input, u32 *w)
{
    for (int i = 0; i < 16; i++)
        w[i] = get_unaligned_be32(input + 4 * i);
    for (int i = 16; i < 64; i++) {
        u32 s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        // t1 and t2 must be taken before the shift below, which overwrites h first and works
        // upwards so that each variable receives its neighbour's old value.
        u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
        u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void sha256_update(sha256_hash_state *s, const u8 *data, unsigned int len)
{
    // count still holds the bytes hashed before this call, so the remainder is the fill level of
    // buf; it has to be read before len is added.
    unsigned int partial = (unsigned int)(s->count % SHA256_BLOCK_SIZE);
    s->count += len;

    if (partial + len < SHA256_BLOCK_SIZE) {
        memcpy(s->buf + partial, data, len);
        return;
    }

    u32 w[64];
    // done counts from -partial so the first block read from data starts
    // right after the bytes that filled the buffer
    long done = -(long)partial;
    // With 60 bytes buffered and len = 100, done goes from -60 to 4: four bytes complete buf, the
    // loop compresses data[4..67], and the last 32 bytes are kept in buf.
    if (partial) {
        done += SHA256_BLOCK_SIZE;
        memcpy(s->buf + partial, data, (size_t)done);
        sha256_compress(s->state, s->buf, w);
    }
    for (; done + SHA256_BLOCK_SIZE <= (long)len; done += SHA256_BLOCK_SIZE)
        sha256_compress(s->state, data + done, w);
    // w is not read again, so a plain memset could be dropped as a dead store.
    memzero_explicit(w, sizeof(w));
    memcpy(s->buf, data + done, len - (size_t)done);
}

// SHA-224 shares the compression and buffering; in this code it differs from SHA-256 only in the
// number of words written out by the final step.
void sha224_update(sha256_hash_state *s, const u8 *data, unsigned int len) { sha256_update(s, data, len); }

static void __sha256_final(sha256_hash_state *s, u8 *out, int digest_words)
{
    u8 bits[8];
    // The bit length is saved before padding, because the sha256_update calls below advance count.
    put_unaligned_be64(s->count << 3, bits);

    unsigned int index = (unsigned int)(s->count % SHA256_BLOCK_SIZE);
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. An index of 60 leaves too
    // little room, so 60 bytes are added, reaching 120, and the length completes the second block
    // at 128.
    sha256_update(s, sha256_padding, index < 56 ? 56 - index : 120 - index);
    sha256_update(s, bits, sizeof(bits));

    for (int i = 0; i < digest_words; i++)
        put_unaligned_be32(s->state[i], out + 4 * i);
    // The state is gone after this, so it must be initialised again before another update.
    memzero_explicit(s, sizeof(*s));
}

void sha256_final(sha256_hash_state *s, u8 *out) { __sha256_final(s, out, 8); }
void sha224_final(sha256_hash_state *s, u8 *out) { __sha256_final(s, out, 7); }

void sha256(const u8 *data, unsigned int len, u8 *out)
{
    sha256_hash_state s;
    sha256_state_init(&s);
    sha256_update(&s, data, len);
    sha256_final(&s, out);
}
