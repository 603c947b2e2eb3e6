// Bulk copies between normal memory and device memory. Device memory may
// only take accesses it was designed for, so every access here is an
// explicit raw accessor of a fixed width: the compiler may neither merge,
// split nor reorder them.
#include <ovrel/io.h>
#include <ovrel/kernel.h>

// Copies, fills and compares device memory through raw accessors. The byte-counted functions go
// byte by byte until the device address is a multiple of 8, then in 64-bit words, then finish the
// tail in bytes. The 32-bit and 64-bit copies use one width throughout and count in words, not
// bytes.
void __memcpy_fromio(void *to, const volatile void __iomem *from, size_t count)
{
    u8 *dst = (u8 *)to;
    const volatile u8 *src = (const volatile u8 *)from;

    while (count && !IS_ALIGNED((unsigned long)src, 8)) {
        *dst++ = __raw_readb(src++);
        count--;
    }
    while (count >= 8) {
        u64 v = __raw_readq(src);
        __builtin_memcpy(dst, &v, 8);    // the normal-memory side may be unaligned
        src += 8;
        dst += 8;
        count -= 8;
    }
    while (count--)
        *dst++ = __raw_readb(src++);
}

void __memcpy_toio(volatile void __iomem *to, const void *from, size_t count)
{
    volatile u8 *dst = (volatile u8 *)to;
    const u8 *src = (const u8 *)from;

    // Aligns the device side, not the source: a destination ending in 5 takes three single bytes
    // first. A short count may run out here.
    while (count && !IS_ALIGNED((unsigned long)dst, 8)) {
        __raw_writeb(*src++, dst++);
        count--;
    }
    while (count >= 8) {
        u64 v;
        __builtin_memcpy(&v, src, 8);
        __raw_writeq(v, dst);
        src += 8;
        dst += 8;
        count -= 8;
    }
    while (count--)
        __raw_writeb(*src++, dst++);
}

void __memset_io(volatile void __iomem *dst, int c, size_t count)
{
    volatile u8 *p = (volatile u8 *)dst;
    u64 qc = (u8)c;

    // Spreads the byte over the word by doubling: 0xAB becomes 0xABAB, then 0xABABABAB, then all
    // eight bytes.
    qc |= qc << 8;
    qc |= qc << 16;
    qc |= qc << 32;

    while (count && !IS_ALIGNED((unsigned long)p, 8)) {
        __raw_writeb((u8)c, p++);
        count--;
    }
    while (count >= 8) {
        __raw_writeq(qc, p);
        p += 8;
        count -= 8;
    }
    while (count--)
        __raw_writeb((u8)c, p++);
}

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
    // Both pointers are indexed in 32-bit units, so the caller must pass suitably aligned
    // addresses and a count of words.
    volatile u32 *dst = (volatile u32 *)to;
    const u32 *src = (const u32 *)from;

    for (size_t i = 0; i < count; i++)
        __raw_writel(src[i], dst + i);
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
    u32 *dst = (u32 *)to;
    const volatile u32 *src = (const volatile u32 *)from;

    for (size_t i = 0; i < count; i++)
        dst[i] = __raw_readl(src + i);
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
    volatile u64 *dst = (volatile u64 *)to;
    const u64 *src = (const u64 *)from;

    for (size_t i = 0; i < count; i++)
        __raw_writeq(src[i], dst + i);
}

int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
                    int length)
{
    const volatile u8 *p = (const volatile u8 *)io_addr;

    // Reads one byte at a time and stops at the first mismatch. A length of zero or less matches
    // without any access.
    for (int i = 0; i < length; i++)
        if (readb(p + i) != signature[i])
            return 0;
    return 1;
}
