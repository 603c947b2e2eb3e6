// The portable side of copies that must not fault: kernel strings copied
// through the architecture's fault-tolerant copy, and the refusal report
// of a copy larger than its destination.
#include <ovrel/kernel.h>
#include <ovrel/uaccess.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>

// Every kernel address may be tried on this architecture: a fault is
// caught by the exception table.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size) { return true; }

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
    const char *src = (const char *)unsafe_addr;
    if (count <= 0)
        return 0;
    if (!copy_from_kernel_nofault_allowed(unsafe_addr, (size_t)count))
        return -ERANGE;
    long n = 0;
    do {
        char c;
        if (copy_from_kernel_nofault(&c, src + n, 1)) {
            dst[n] = '\0';
            return -EFAULT;
        }
        dst[n++] = c;
        if (!c)
            return n;
    } while (n < count);
    // cut a string of count bytes or more to count - 1 characters
    dst[n - 1] = '\0';
    return n;
}

void __copy_overflow(int size, unsigned long count)
{
    WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}
