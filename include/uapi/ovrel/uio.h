#pragma once
// The POSIX scatter/gather element of readv, writev and friends.
#include <stddef.h>

struct iovec {
    void *iov_base;
    size_t iov_len;
};
static_assert(sizeof(iovec) == 16);
static_assert(__builtin_offsetof(iovec, iov_len) == 8);

// The most segments one vectored call accepts.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
