#pragma once
// AES (FIPS 197) on single 16-byte blocks, from the two 256-byte S-boxes
// alone; MixColumns is computed, not looked up.
#include <ovrel/types.h>

#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

// An expanded key; its owner wipes it. Words hold a column with its first
// byte in the least significant position.
struct aes_key_ctx {
    u32 enc_keys[AES_MAX_KEYLENGTH_U32];
    u32 dec_keys[AES_MAX_KEYLENGTH_U32];
    u32 key_len;
};

extern u8 crypto_aes_sbox[256];
extern u8 crypto_aes_inv_sbox[256];

// 0, or -EINVAL (ctx untouched) when key_len is not 16, 24 or 32.
[[nodiscard]] int aes_expandkey(aes_key_ctx *ctx, const u8 *in_key, unsigned int key_len);
// out may equal in; no alignment needed.
void aes_encrypt(const aes_key_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const aes_key_ctx *ctx, u8 *out, const u8 *in);

// InvMixColumns of one packed column (the decryption key schedule's step).
u32 inv_mix_columns(u32 x);

static inline int aes_rounds(unsigned int key_len) { return 6 + (int)key_len / 4; }
