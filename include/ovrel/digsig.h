#pragma once
// Compact RSA signatures over SHA-1: a 16-byte header, then the signature
// value as one MPI (two-byte bit count, then the bytes). The public key is
// a 7-byte header followed by the modulus and the public exponent in the
// same MPI form. The signed message is the PKCS#1 v1.5 type-1 padded SHA-1
// digest of the data followed by the signature header, without a
// DigestInfo prefix.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

#define DIGSIG_ALGO_RSA 0
#define DIGSIG_DESCRIPTION_MAX 17 // "%llX" of the key id and its terminator

struct digsig_signature_header {
    u8 version;   // not checked
    u32 timestamp; // not used
    u8 algo;      // DIGSIG_ALGO_RSA only
    u8 hash;      // not checked: SHA-1 is always used
    u8 keyid[8];  // big-endian
    u8 nmpi;      // not checked
} __packed;
static_assert(sizeof(digsig_signature_header) == 16);
static_assert(__builtin_offsetof(digsig_signature_header, algo) == 5);
static_assert(__builtin_offsetof(digsig_signature_header, keyid) == 7);

struct digsig_pubkey_header {
    u8 version;   // must be 1
    u32 timestamp; // not used
    u8 algo;      // DIGSIG_ALGO_RSA only
    u8 nmpi;      // must be 2: n, then e
} __packed;
static_assert(sizeof(digsig_pubkey_header) == 7);

// The checks made before the key is looked up: 0, -EINVAL for a signature
// of 17 bytes or less, -ENOTSUPP for an algorithm other than RSA.
[[nodiscard]] int digsig_check_header(const u8 *sig, int siglen);
// The description of the signature's key: its id as upper-case hexadecimal
// without leading zeros.
void digsig_key_description(const u8 *sig, char desc[DIGSIG_DESCRIPTION_MAX]);
// Checks sig (header and value, siglen bytes) against the 20-byte SHA-1
// digest of the data and the header, with the public key in payload
// (null for a revoked key). 0 when valid, else -EINVAL.
[[nodiscard]] int digsig_verify_rsa(const void *payload, unsigned int payload_len, const u8 *sig,
                                    int siglen, const u8 *digest);
