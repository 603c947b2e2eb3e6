#pragma once
// The name hash of the file-name layer: a 32-bit hash of a name under a salt
// (the parent dentry), eight bytes per step. Hash and length travel together
// as one 64-bit word, the hash in the low half and the length in the high half.
#include <ovrel/types.h>

#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

// The hash of len characters of name under salt.
[[nodiscard]] unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
// The hash-and-length word of the NUL-terminated string under salt.
[[nodiscard]] u64 hashlen_string(const void *salt, const char *name);
// The hash-and-length word of the path component at name, which ends at the
// first '/' or NUL (not counted); the walk's per-component step.
[[nodiscard]] u64 hash_name(const void *salt, const char *name);

