#pragma once
// The POSIX scatter/gather element of readv, writev and friends.
#include <stddef.h>

// The base is a user address: checked as one in the kernel's builds, plain
// elsewhere.
#if defined(__KERNEL__) || defined(VMOVREL_HOST)
#include <ovrel/compiler.h>
#elif !defined(__user)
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
