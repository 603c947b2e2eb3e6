#pragma once
// The header every namespace record starts its namespace part with: its
// operations, its /proc inode number and its reference count.
#include <ovrel/refcount.h>

struct proc_ns_operations;

struct ns_common {
    void *stashed;
    const proc_ns_operations *ops;
    unsigned int inum;
    refcount_t count;
};
