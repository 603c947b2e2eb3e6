#pragma once
// BLAKE2s: the 32-bit member of the BLAKE2 hash family, digests of 1 to 32
// bytes, optionally keyed with up to 32 bytes.
#include <ovrel/types.h>

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

struct blake2s_state {
    u32 h[8];
    u32 t[2];
    u32 f[2];
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};

// Starts a hash of `outlen` bytes; a key (keylen 1..32) is absorbed as a
// first block of its own, keylen 0 gives the plain hash.
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen);
static inline void blake2s_init(blake2s_state *state, size_t outlen)
{
    blake2s_init_key(state, outlen, nullptr, 0);
}
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
// Writes the digest and wipes the state.
void blake2s_final(blake2s_state *state, u8 *out);
// Compresses nblocks consecutive 64-byte blocks, adding inc to the byte
// counter before each.
void blake2s_compress(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
void blake2s_compress_generic(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
// The start-up self-test: true when every check passed.
bool blake2s_selftest(void);
// One-shot keyed or plain hash.
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen);
