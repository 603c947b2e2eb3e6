#pragma once
#include <ovrel/compiler.h>
#include <ovrel/errno.h>

// Error pointers: the last 4095 addresses encode -4095..-1 and are never
// valid objects, so one unsigned comparison tells them apart.
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

[[nodiscard]] static inline void *ERR_PTR(long error) { return (void *)error; }
[[nodiscard]] static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
[[nodiscard]] static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
[[nodiscard]] static inline bool IS_ERR_OR_NULL(const void *ptr)
{
    return !ptr || IS_ERR_VALUE((unsigned long)ptr);
}
static inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
template <typename T> static inline T *ERR_CAST(const void *ptr) { return (T *)ptr; }
