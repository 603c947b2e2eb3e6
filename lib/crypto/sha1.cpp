// The SHA-1 compression function over one 64-byte block, with the message
// schedule rolled through a 16-word workspace.
#include <ovrel/crypto/sha1.h>
#include <ovrel/unaligned.h>

// s must stay within 1 to 31, since a shift by 32 would be undefined; the callers pass 1, 5 and
// 30.
static inline u32 rol32(u32 w, int s) { return (w << s) | (w >> (32 - s)); }

void sha1_init(u32 *digest)
{
    digest[0] = SHA1_H0;
    digest[1] = SHA1_H1;
    digest[2] = SHA1_H2;
    digest[3] = SHA1_H3;
    digest[4] = SHA1_H4;
}

// digest must hold sha1_init's values or the result of the previous block. w needs no setup,
// because rounds 0 to 15 fill all 16 words before any is read back.
void sha1_transform(u32 *digest, const u8 *data, u32 *w)
{
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

    for (int t = 0; t < 80; t++) {
        u32 wt;
        if (t < 16) {
            wt = get_unaligned_be32(data + 4 * t);
        } else {
            // word t replaces word t - 16 in the circular schedule
            wt = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        }
        // At t = 16 the words read are w[13], w[8], w[2] and w[0]; only then may w[0] be
        // overwritten.
        w[t & 15] = wt;

        u32 f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 tmp = rol32(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = tmp;
    }
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}
