#pragma once
// Kernel copies of path names (getname/putname): a reference-counted record
// that remembers the user address it came from, so the audit code can
// recognise a second copy of the same argument.
#include <ovrel/atomic.h>
#include <ovrel/compiler.h>
#include <ovrel/slab.h>
#include <ovrel/types.h>
#include <uapi/ovrel/limits.h>

struct audit_names;

struct filename {
    const char *name;          // the NUL-terminated text: iname or a whole names buffer
    const __user char *uptr;   // where it was copied from; null for kernel names
    atomic_t refcnt;           // 1 when made
    audit_names *aname;        // the audit entry naming it in this system call
    const char iname[];        // inline text, filling the rest of the allocation
};
static_assert(offsetof(filename, name) == 0);
static_assert(offsetof(filename, uptr) == 8);
static_assert(offsetof(filename, refcnt) == 16);
static_assert(offsetof(filename, aname) == 24);
static_assert(offsetof(filename, iname) == 32);

// Longest text (with its NUL) that fits in a names buffer behind the record.
#define EMBEDDED_NAME_MAX (PATH_MAX - offsetof(filename, iname))

// The slab cache of PATH_MAX-byte path-name buffers ("names_cache").
extern kmem_cache *names_cachep;
#define __getname() ((char *)kmem_cache_alloc(names_cachep, GFP_KERNEL))
#define __putname(name) kmem_cache_free(names_cachep, (void *)(name))

// Copies a user name. flags: only LOOKUP_EMPTY (accept an empty name) counts;
// empty, when given, is set to 1 for an empty name. A record or an error
// pointer: -ENOMEM, -EFAULT, -ENAMETOOLONG, -ENOENT (empty, not accepted).
[[nodiscard]] filename *getname_flags(const __user char *filename, int flags, int *empty);
[[nodiscard]] filename *getname(const __user char *filename);
// As getname, accepting an empty name when the at-flags hold AT_EMPTY_PATH.
[[nodiscard]] filename *getname_uflags(const __user char *filename, int uflags);
// Copies a kernel name: a record or -ENOMEM, -ENAMETOOLONG.
[[nodiscard]] filename *getname_kernel(const char *filename);
// Drops one reference (error pointers are ignored); the last frees the record.
void putname(filename *name);

// Creates names_cachep; stops the boot on failure.
void names_cache_init(void);
