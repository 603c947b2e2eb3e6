#pragma once
// The POSIX scatter/gather element of readv, writev and friends.
#include <stddef.h>

// Marks the base as a user address in the kernel's build; plain elsewhere.
#ifndef __user
#define __user
#endif

struct iovec {
    void __user *iov_base;
    size_t iov_len;
};
static_assert(sizeof(iovec) == 16);
static_assert(__builtin_offsetof(iovec, iov_len) == 8);

// The most segments one vectored call accepts.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
