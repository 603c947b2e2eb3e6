// Byte-level helpers the cryptographic code shares: a comparison whose time
// does not depend on the data, and buffer XOR in the widest natural words.
// Neither allocates, locks or branches on data.
#include <ovrel/crypto/utils.h>
#include <ovrel/unaligned.h>

namespace {
template <typename T> inline T load(const u8 *p) { return __get_unaligned<T>(p); }
template <typename T> inline void store(u8 *p, T v) { __put_unaligned(v, p); }

// Keeps the compiler from proving anything about the accumulator, so it
// cannot turn the loop into a comparison that stops at the first difference.
inline void hide(unsigned long &v) { __asm__("" : "+r"(v)); }
} // namespace

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    const u8 *pa = (const u8 *)a, *pb = (const u8 *)b;
    unsigned long neq = 0;

    if (size == 16) {
        // the usual MAC tag or key identifier: two words, no loop
        neq = (load<u64>(pa) ^ load<u64>(pb)) | (load<u64>(pa + 8) ^ load<u64>(pb + 8));
        hide(neq);
        return neq;
    }
    for (; size >= 8; size -= 8, pa += 8, pb += 8) {
        neq |= load<u64>(pa) ^ load<u64>(pb);
        hide(neq);
    }
    for (; size > 0; size--, pa++, pb++) {
        neq |= (unsigned long)(*pa ^ *pb);
        hide(neq);
    }
    return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
    for (; len >= 8; len -= 8, dst += 8, src1 += 8, src2 += 8)
        store<u64>(dst, load<u64>(src1) ^ load<u64>(src2));
    if (len >= 4) {
        store<u32>(dst, load<u32>(src1) ^ load<u32>(src2));
        len -= 4, dst += 4, src1 += 4, src2 += 4;
    }
    if (len >= 2) {
        store<u16>(dst, load<u16>(src1) ^ load<u16>(src2));
        len -= 2, dst += 2, src1 += 2, src2 += 2;
    }
    if (len)
        *dst = *src1 ^ *src2;
}
