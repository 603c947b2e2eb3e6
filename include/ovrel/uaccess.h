#pragma once
// Copying between kernel and user memory. Every user pointer passes the
// range check (access_ok) before the architecture's fault-tolerant
// primitives touch it; the copies answer the number of bytes NOT copied, the
// single-value accessors 0 or -14 (EFAULT).
//
// `__user` marks user pointers in declarations; the compiler refuses to
// dereference one or to mix it with kernel pointers (see compiler.h).
// user_ptr<T> is the typed form that system-call entry points take: built
// from the raw register value, it reaches user memory only through the
// copies and get/put functions here.
#include <ovrel/compiler.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <asm/uaccess.h>

// The whole range [addr, addr + size) lies below the user address limit
// (after removing an address tag where the task allows tags).
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    addr = __uaccess_check_addr(addr);
    return size <= UACCESS_LIMIT && addr <= UACCESS_LIMIT - size;
}
static inline bool access_ok(const void __user *addr, unsigned long size)
{
    return __access_ok((unsigned long)addr, size);
}

// User accesses that must not sleep (under spin locks): while disabled, a
// fault on user memory ends in the access's fix-up (-EFAULT) instead of
// being served. Nests.
static inline void pagefault_disable(void)
{
    current->pagefault_disabled++;
    __asm__ __volatile__("" ::: "memory");
}
static inline void pagefault_enable(void)
{
    __asm__ __volatile__("" ::: "memory");
    current->pagefault_disabled--;
}
static inline bool pagefault_disabled(void) { return current->pagefault_disabled != 0; }

// Raw forms: the caller has checked the range already.
static inline unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return __arch_copy_from_user(to, __uaccess_mask_ptr(from), n);
}
static inline unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return __arch_copy_to_user(__uaccess_mask_ptr(to), from, n);
}
// Copies with the range already checked; whatever was not copied in
// from user memory is zeroed in the kernel buffer.
static inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
    unsigned long left = raw_copy_from_user(to, from, n);
    if (unlikely(left))
        __builtin_memset((char *)to + (n - left), 0, left);
    return left;
}
static inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return raw_copy_to_user(to, from, n);
}

// Copies whose size is only known at run time first check that the kernel
// side is one sane object; a violation stops the task (mm/usercopy.cpp).
#ifdef VMOVREL_HOST
static inline void check_object_size(const void *ptr, unsigned long n, bool to_user) {}
#else
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
static __always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
    if (!__builtin_constant_p(n))
        __check_object_size(ptr, n, to_user);
}
#endif

[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void __user *from,
                                                         unsigned long n)
{
    check_object_size(to, n, false);
    if (unlikely(!access_ok(from, n))) {
        __builtin_memset(to, 0, n);
        return n;
    }
    return __copy_from_user(to, from, n);
}
[[nodiscard]] static inline unsigned long copy_to_user(void __user *to, const void *from,
                                                       unsigned long n)
{
    check_object_size(from, n, true);
    if (unlikely(!access_ok(to, n)))
        return n;
    return raw_copy_to_user(to, from, n);
}
// Out-of-line instances of the two copies.
[[nodiscard]] unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
[[nodiscard]] unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

static inline unsigned long __clear_user(void __user *to, unsigned long n)
{
    return __arch_clear_user(__uaccess_mask_ptr(to), n);
}
// Answers the number of bytes not cleared (n when the range is refused).
[[nodiscard]] static inline unsigned long clear_user(void __user *to, unsigned long n)
{
    if (unlikely(!access_ok(to, n)))
        return n;
    return __clear_user(to, n);
}

template <typename T> static inline int __get_user_checked(T *val, const T __user *ptr)
{
    if (unlikely(!access_ok(ptr, sizeof(T)))) {
        __builtin_memset((void *)val, 0, sizeof(T));
        return -EFAULT;
    }
    return __arch_get_user(val, __uaccess_mask_ptr(ptr));
}
template <typename T> static inline int __put_user_checked(const T *val, T __user *ptr)
{
    if (unlikely(!access_ok(ptr, sizeof(T))))
        return -EFAULT;
    return __arch_put_user(val, __uaccess_mask_ptr(ptr));
}

template <typename T> class user_ptr;

// get_user(x, ptr): loads *ptr (1, 2, 4 or 8 bytes) into x; 0 or -14, with
// x = 0 on failure. put_user(x, ptr): stores x as *ptr's type; 0 or -14.
// ptr is a `__user` pointer or a user_ptr (in the kernel build a kernel
// pointer matches neither). Functions rather than statement expressions, so
// that an unchecked result does not compile.
template <typename X, typename T>
[[nodiscard]] static inline int __get_user_to(X &x, const T __user *ptr)
{
    T val;
    int err = __get_user_checked(&val, ptr);
    x = val;
    return err;
}
template <typename X, typename T>
[[nodiscard]] static inline int __get_user_to(X &x, user_ptr<T> ptr)
{
    return __get_user_to(x, ptr.get());
}
template <typename X, typename T>
[[nodiscard]] static inline int __put_user_from(const X &x, T __user *ptr)
{
    T val = x;
    return __put_user_checked(&val, ptr);
}
template <typename X, typename T>
[[nodiscard]] static inline int __put_user_from(const X &x, user_ptr<T> ptr)
{
    return __put_user_from(x, ptr.get());
}
#define get_user(x, ptr) __get_user_to((x), (ptr))
#define put_user(x, ptr) __put_user_from((x), (ptr))

// The same without the range check (the caller did access_ok).
template <typename X, typename T>
[[nodiscard]] static inline int __get_user_unchecked(X &x, const T __user *ptr)
{
    T val;
    int err = __arch_get_user(&val, __uaccess_mask_ptr(ptr));
    x = val;
    return err;
}
template <typename X, typename T>
[[nodiscard]] static inline int __put_user_unchecked(const X &x, T __user *ptr)
{
    T val = x;
    return __arch_put_user(&val, __uaccess_mask_ptr(ptr));
}
#define __get_user(x, ptr) __get_user_unchecked((x), (ptr))
#define __put_user(x, ptr) __put_user_unchecked((x), (ptr))

// A typed user pointer: holds a user address, never dereferenced; data moves
// only through the copy and get/put functions below.
template <typename T> class user_ptr {
public:
    constexpr user_ptr() : addr_(0) {}
    constexpr explicit user_ptr(unsigned long addr) : addr_(addr) {}
    explicit user_ptr(T __user *p) : addr_((unsigned long)p) {}
    // The plain `__user` pointer, for interfaces that take one.
    T __user *get() const { return (T __user *)addr_; }
    unsigned long addr() const { return addr_; }
    explicit operator bool() const { return addr_ != 0; }
    user_ptr operator+(long n) const { return user_ptr(addr_ + n * (long)sizeof(T)); }
    bool operator==(const user_ptr &o) const { return addr_ == o.addr_; }

private:
    unsigned long addr_;
};

template <typename T> static inline bool access_ok(user_ptr<T> p, unsigned long size)
{
    return __access_ok(p.addr(), size);
}
template <typename T>
[[nodiscard]] static inline unsigned long copy_from_user(void *to, user_ptr<T> from, unsigned long n)
{
    return copy_from_user(to, (const void __user *)from.get(), n);
}
template <typename T>
[[nodiscard]] static inline unsigned long copy_to_user(user_ptr<T> to, const void *from, unsigned long n)
{
    return copy_to_user((void __user *)to.get(), from, n);
}

// Strings and zero checks in user memory (lib/usercopy_strings.cpp).
// strncpy_from_user: the string length, count when dst filled up without a
// terminator, or -14. strnlen_user: the length with its terminator, count + 1
// when there is none within count bytes, 0 on a fault. check_zeroed_user: 1
// when all bytes are zero, 0 when not, -14 on a fault.
[[nodiscard]] long strncpy_from_user(char *dst, const char __user *src, long count);
[[nodiscard]] long strnlen_user(const char __user *str, long count);
[[nodiscard]] int check_zeroed_user(const void __user *from, size_t size);

// Kernel memory that may not be mapped, or not writable: copied without an
// oops. Both answer 0 or -14 (EFAULT) when some byte could not be accessed.
[[nodiscard]] long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
[[nodiscard]] long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
// Whether a kernel source may be tried at all (-ERANGE otherwise).
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
// A kernel string of at most count bytes with its terminator: the bytes
// copied including the NUL (cut to count - 1 characters when longer), 0 for
// count <= 0, -ERANGE or -EFAULT (the destination then ends where it stopped).
[[nodiscard]] long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
// Warns of a copy of `count` bytes into an object of `size`; the caller refuses it.
void __copy_overflow(int size, unsigned long count);
