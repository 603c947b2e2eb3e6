#pragma once
// The ChaCha block function: 16 32-bit words of state (four constants, the
// 256-bit key, a 64-bit block counter in words 12-13 and a 64-bit nonce)
// turned into one 64-byte block of key stream.
#include <ovrel/types.h>

#define CHACHA_KEY_SIZE 32
#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS 16
#define CHACHA_KEY_WORDS 8

// "expand 32-byte k" as four little-endian words
static inline void chacha_init_consts(u32 *state)
{
    state[0] = 0x61707865;
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
}

// Lays out a state from a key of eight words and a 16-byte counter/nonce
// block given as four words (counter low, counter high or nonce, nonce...).
static inline void chacha_init(u32 *state, const u32 *key, const u32 *iv)
{
    chacha_init_consts(state);
    for (int i = 0; i < 8; i++)
        state[4 + i] = key[i];
    for (int i = 0; i < 4; i++)
        state[12 + i] = iv[i];
}

// One block of `nrounds` rounds (20 for ChaCha20) into `out`; advances word
// 12 of the state by one (the caller carries into word 13 when it wraps).
void chacha_block_generic(u32 *state, u8 *out, int nrounds);
// Eight words (permuted words 0-3 and 12-15) for extended-nonce schemes.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);
// The shared double-round permutation, in place; nrounds is 20 or 12.
void chacha_permute(u32 *x, int nrounds);
