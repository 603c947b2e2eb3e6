// Strings and zero checks in user memory. Reads go a word at a time where
// they can; a string that ends just before an unmapped page is still read
// correctly because a faulting word load falls back to single bytes (copy)
// or because loads stay aligned and so never leave the string's pages
// (length and zero checks).
#include <ovrel/uaccess.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>

// User addresses are valid below 2^48 once the top-byte tag is removed.
#define USER_ADDR_LIMIT (1UL << 48)

static inline unsigned long untagged_user_addr(const void __user *p)
{
    // bits 56-63 become the sign extension of bit 55
    return (unsigned long)((long)((unsigned long)p << 8) >> 8);
}

static constexpr unsigned long ONE_BYTES = 0x0101010101010101UL;
static constexpr unsigned long HIGH_BITS = 0x8080808080808080UL;

// Non-zero when the word holds a zero byte; the lowest set bit marks the
// first one (bytes are in memory order on this little-endian machine).
static inline unsigned long zero_bytes_mask(unsigned long w) { return (w - ONE_BYTES) & ~w & HIGH_BITS; }
static inline unsigned int first_zero_index(unsigned long mask) { return __builtin_ctzl(mask) / 8; }
// The low n bytes of a word.
static inline unsigned long low_bytes_mask(unsigned int n) { return n >= 8 ? ~0UL : (1UL << (8 * n)) - 1; }

static inline bool get_user_word(unsigned long *w, unsigned long addr)
{
    return raw_copy_from_user(w, (const void __user *)addr, sizeof(*w)) == 0;
}
static inline bool get_user_byte(unsigned char *c, unsigned long addr)
{
    return raw_copy_from_user(c, (const void __user *)addr, 1) == 0;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    unsigned long addr, max;
    long res = 0;

    if (count <= 0)
        return 0;
    addr = untagged_user_addr(src);
    if (addr >= USER_ADDR_LIMIT)
        return -EFAULT;
    // FIXME: the hardened-copy check of the destination is not wired up yet.
    max = min<unsigned long>(count, USER_ADDR_LIMIT - addr);
    // the copy reads from the caller's (possibly tagged) pointer
    addr = (unsigned long)src;

    while (max - res >= sizeof(unsigned long)) {
        unsigned long c, mask;

        if (!get_user_word(&c, addr + res))
            break; // finish byte by byte from here
        mask = zero_bytes_mask(c);
        if (mask) {
            unsigned int idx = first_zero_index(mask);
            c &= low_bytes_mask(idx);
            memcpy(dst + res, &c, sizeof(c));
            return res + idx;
        }
        memcpy(dst + res, &c, sizeof(c));
        res += sizeof(unsigned long);
    }
    while ((unsigned long)res < max) {
        unsigned char c;

        if (!get_user_byte(&c, addr + res))
            return -EFAULT;
        dst[res] = c;
        if (!c)
            return res;
        res++;
    }
    // the destination is full and unterminated, or the address limit came first
    if ((unsigned long)res >= (unsigned long)count)
        return count;
    return -EFAULT;
}

long strnlen_user(const char __user *str, long count)
{
    unsigned long addr, max, src, align, c;
    unsigned long res = 0;

    if (count <= 0)
        return 0;
    addr = untagged_user_addr(str);
    if (addr >= USER_ADDR_LIMIT)
        return 0;
    max = min<unsigned long>(count, USER_ADDR_LIMIT - addr);

    align = addr & (sizeof(unsigned long) - 1);
    src = (unsigned long)str - align;
    max += align;
    if (!get_user_word(&c, src))
        return 0;
    // the bytes before the string's start count as non-zero
    c |= low_bytes_mask(align);

    for (;;) {
        unsigned long mask = zero_bytes_mask(c);

        if (mask) {
            unsigned long len = res + first_zero_index(mask) + 1 - align;
            // a terminator in the last word but past count is not in range
            return len > (unsigned long)count ? count + 1 : (long)len;
        }
        res += sizeof(unsigned long);
        if (max <= sizeof(unsigned long))
            break;
        max -= sizeof(unsigned long);
        if (!get_user_word(&c, src + res))
            return 0;
    }
    res -= align;
    if (res >= (unsigned long)count)
        return count + 1;
    return 0;
}

int check_zeroed_user(const void __user *from, size_t size)
{
    unsigned long addr, align, val, src;

    if (size == 0)
        return 1;
    addr = untagged_user_addr(from);
    if (addr >= USER_ADDR_LIMIT || size > USER_ADDR_LIMIT - addr)
        return -EFAULT;

    align = addr & (sizeof(unsigned long) - 1);
    src = (unsigned long)from - align;
    size += align;

    if (!get_user_word(&val, src))
        return -EFAULT;
    if (align)
        val &= ~low_bytes_mask(align);
    while (size > sizeof(unsigned long)) {
        if (val)
            return 0;
        src += sizeof(unsigned long);
        size -= sizeof(unsigned long);
        if (!get_user_word(&val, src))
            return -EFAULT;
    }
    if (size < sizeof(unsigned long))
        val &= low_bytes_mask(size);
    return val == 0;
}
