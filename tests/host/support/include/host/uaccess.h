#pragma once
// Fake user address space for host tests. Host memory becomes "user memory"
// by registering it; user addresses are then the host addresses themselves
// (all below 2^48). The kernel's raw user-copy primitives
// (__arch_copy_from_user, __arch_copy_to_user, __arch_clear_user) copy over
// registered bytes only: an access that reaches an unregistered byte faults
// there, and the primitive answers the number of bytes not copied, as in the
// kernel. The top address byte is ignored by the primitives, as the
// processor's top-byte-ignore does.
#include <cstddef>

// Makes [p, p + len) user memory / removes it (later accesses fault).
void host_user_map(const void *p, size_t len);
void host_user_unmap(const void *p, size_t len);
// Forgets every registered range and resets the task settings below.
void host_user_reset();
// Whether the "current task" uses tagged addresses (default false).
void host_user_set_tags_ignored(bool on);
// Whether system calls come from a 32-bit task (in_compat_syscall).
void host_user_set_compat(bool on);
// Number of user bytes the primitives have accessed since the last reset.
size_t host_user_bytes_accessed();

// Casts a host pointer to a user pointer of the same type.
template <typename T> static inline T *host_user(T *p) { return p; }

// RAII helper: a heap buffer of `len` bytes (page aligned, zeroed) mapped as
// user memory for the lifetime of the object.
struct host_user_buffer {
    explicit host_user_buffer(size_t len);
    ~host_user_buffer();
    host_user_buffer(const host_user_buffer &) = delete;
    host_user_buffer &operator=(const host_user_buffer &) = delete;
    char *data;
    size_t len;
};
