#pragma once
// The plain-value rules of a kernfs tree: the sibling hash and order of
// names. Compiled for the host as well.
#include <ovrel/types.h>

// Readdir positions that no sibling hash takes: ".", ".." and the end.
constexpr unsigned int KERNFS_POS_DOT = 0;
constexpr unsigned int KERNFS_POS_DOTDOT = 1;
constexpr unsigned int KERNFS_POS_END = 0x7fffffff;

// The 31-bit hash of a name under a namespace tag: never 0, 1 or
// 0x7FFFFFFF.
unsigned int kernfs_name_hash(const char *name, const void *ns);
// Sibling order: by hash (unsigned), then tag (pointer value), then name
// (bytes); <0 when (hash, ns, name) sorts before (khash, kns, kname).
int kernfs_sibling_cmp(unsigned int hash, const void *ns, const char *name, unsigned int khash,
                       const void *kns, const char *kname);
