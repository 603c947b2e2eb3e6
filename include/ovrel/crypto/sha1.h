#pragma once
// The bare SHA-1 compression function: callers pad and append the length
// themselves.
#include <ovrel/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_WORDS (SHA1_DIGEST_SIZE / 4)
#define SHA1_WORKSPACE_WORDS 16

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

void sha1_init(u32 *digest);
// One 64-byte block into digest; the 16-word workspace keeps the rolling
// schedule and is the caller's to wipe.
void sha1_transform(u32 *digest, const u8 *data, u32 *workspace);
