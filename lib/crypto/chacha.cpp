// The ChaCha block function over a 16-word state: 10 double rounds (column
// then diagonal quarter rounds) for ChaCha20, the input added back, the
// result serialised little-endian.
#include <ovrel/crypto/chacha.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/crypto/utils.h>

static inline void chacha_quarter(u32 *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32 *x, int nrounds)
{
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
    for (int i = 0; i < nrounds; i += 2) {
        chacha_quarter(x, 0, 4, 8, 12);
        chacha_quarter(x, 1, 5, 9, 13);
        chacha_quarter(x, 2, 6, 10, 14);
        chacha_quarter(x, 3, 7, 11, 15);
        chacha_quarter(x, 0, 5, 10, 15);
        chacha_quarter(x, 1, 6, 11, 12);
        chacha_quarter(x, 2, 7, 8, 13);
        chacha_quarter(x, 3, 4, 9, 14);
    }
}

void chacha_block_generic(u32 *state, u8 *out, int nrounds)
{
    u32 x[16];
    for (int i = 0; i < 16; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (int i = 0; i < 16; i++) {
        u32 v = x[i] + state[i];
        out[4 * i] = (u8)v;
        out[4 * i + 1] = (u8)(v >> 8);
        out[4 * i + 2] = (u8)(v >> 16);
        out[4 * i + 3] = (u8)(v >> 24);
        x[i] = 0;
    }
    // the working copy held key-derived words
    memzero_explicit(x, sizeof(x));
    state[12]++;
}

// HChaCha: the permuted state's first and last rows, without the input
// added back; the basis of extended-nonce constructions.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
    u32 x[16];
    for (int i = 0; i < 16; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (int i = 0; i < 4; i++) {
        out[i] = x[i];
        out[4 + i] = x[12 + i];
    }
    memzero_explicit(x, sizeof(x));
}
