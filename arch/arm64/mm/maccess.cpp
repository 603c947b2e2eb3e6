// Kernel memory access that survives faults: a fault ends the copy with
// -EFAULT through the exception table. Copies go in the largest unit both
// addresses are aligned to, so that an aligned word (an instruction being
// patched) is written with one single-copy-atomic store.
#include <ovrel/kernel.h>
#include <ovrel/uaccess.h>
#include <asm/asm-extable.h>

#define NOFAULT_LOAD(insn, reg, addr, val, err)                                                \
    __asm__ __volatile__("1:   " insn " %" reg "1, [%2]\n"                                      \
                         "2:\n" _ASM_EXTABLE_KACCESS_ERR_ZERO(1b, 2b, %w0, %w1)         \
                         : "+r"(err), "=&r"(val)                                               \
                         : "r"(addr)                                                           \
                         : "memory")
#define NOFAULT_STORE(insn, reg, addr, val, err)                                               \
    __asm__ __volatile__("1:   " insn " %" reg "1, [%2]\n"                                      \
                         "2:\n" _ASM_EXTABLE_KACCESS_ERR_ZERO(1b, 2b, %w0, wzr)               \
                         : "+r"(err)                                                           \
                         : "r"(val), "r"(addr)                                                 \
                         : "memory")

// The unit for the next step: the largest of 8, 4, 2, 1 that both addresses
// are aligned to and that the remaining size holds.
static size_t nofault_unit(const void *dst, const void *src, size_t left)
{
    unsigned long both = (unsigned long)dst | (unsigned long)src;
    for (size_t unit = 8; unit > 1; unit >>= 1)
        if (left >= unit && !(both & (unit - 1)))
            return unit;
    return 1;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    for (size_t off = 0, unit; off < size; off += unit) {
        const u8 *from = (const u8 *)src + off;
        u8 *to = (u8 *)dst + off;
        int err = 0;
        u64 v;
        unit = nofault_unit(to, from, size - off);
        switch (unit) {
        case 8: NOFAULT_LOAD("ldr", "x", from, v, err); break;
        case 4: NOFAULT_LOAD("ldr", "w", from, v, err); break;
        case 2: NOFAULT_LOAD("ldrh", "w", from, v, err); break;
        default: NOFAULT_LOAD("ldrb", "w", from, v, err); break;
        }
        if (err)
            return -EFAULT;
        memcpy(to, &v, unit); // little-endian: the low bytes hold the value
    }
    return 0;
}
long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
    for (size_t off = 0, unit; off < size; off += unit) {
        const u8 *from = (const u8 *)src + off;
        u8 *to = (u8 *)dst + off;
        int err = 0;
        u64 v = 0;
        unit = nofault_unit(to, from, size - off);
        memcpy(&v, from, unit);
        switch (unit) {
        case 8: NOFAULT_STORE("str", "x", to, v, err); break;
        case 4: NOFAULT_STORE("str", "w", to, v, err); break;
        case 2: NOFAULT_STORE("strh", "w", to, v, err); break;
        default: NOFAULT_STORE("strb", "w", to, v, err); break;
        }
        if (err)
            return -EFAULT;
    }
    return 0;
}
#undef NOFAULT_LOAD
#undef NOFAULT_STORE

