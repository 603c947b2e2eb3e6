#pragma once
// SHA-224 and SHA-256 as an incremental library hash.
#include <ovrel/types.h>

#define SHA224_DIGEST_SIZE 28
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

#define SHA224_H0 0xc1059ed8UL
#define SHA224_H1 0x367cd507UL
#define SHA224_H2 0x3070dd17UL
#define SHA224_H3 0xf70e5939UL
#define SHA224_H4 0xffc00b31UL
#define SHA224_H5 0x68581511UL
#define SHA224_H6 0x64f98fa7UL
#define SHA224_H7 0xbefa4fa4UL

#define SHA256_H0 0x6a09e667UL
#define SHA256_H1 0xbb67ae85UL
#define SHA256_H2 0x3c6ef372UL
#define SHA256_H3 0xa54ff53aUL
#define SHA256_H4 0x510e527fUL
#define SHA256_H5 0x9b05688cUL
#define SHA256_H6 0x1f83d9abUL
#define SHA256_H7 0x5be0cd19UL

// Shared by SHA-224 and SHA-256; `buf` holds count % 64 valid bytes.
struct sha256_hash_state {
    u32 state[8];
    u64 count;
    u8 buf[SHA256_BLOCK_SIZE];
};

static inline void sha256_state_init(sha256_hash_state *s)
{
    const u32 iv[8] = {SHA256_H0, SHA256_H1, SHA256_H2, SHA256_H3, SHA256_H4, SHA256_H5, SHA256_H6, SHA256_H7};
    for (int i = 0; i < 8; i++)
        s->state[i] = iv[i];
    s->count = 0;
}

static inline void sha224_state_init(sha256_hash_state *s)
{
    const u32 iv[8] = {SHA224_H0, SHA224_H1, SHA224_H2, SHA224_H3, SHA224_H4, SHA224_H5, SHA224_H6, SHA224_H7};
    for (int i = 0; i < 8; i++)
        s->state[i] = iv[i];
    s->count = 0;
}

void sha256_update(sha256_hash_state *s, const u8 *data, unsigned int len);
void sha224_update(sha256_hash_state *s, const u8 *data, unsigned int len);
// The finals write the digest and wipe the whole state.
void sha256_final(sha256_hash_state *s, u8 *out);
void sha224_final(sha256_hash_state *s, u8 *out);
// One-shot SHA-256 on a state of its own, wiped afterwards.
void sha256(const u8 *data, unsigned int len, u8 *out);
