/*
 * Splits a bit number into a word index and a mask, then updates that word either with an atomic
 * builtin or with a plain load and store. Ordering differs among the atomic forms: the ones
 * without a result are relaxed, test_and_* are sequentially consistent, and the lock pair is
 * acquire and release. Concurrent writers must not mix atomic and plain forms on one word, even
 * for different bits. The scans, counts and rotations work on values alone and touch no shared
 * memory.
 */
#pragma once
// Single-bit operations on arrays of unsigned long and the bit-scan helpers.
// Bit n lives in word n / 64 at position n % 64. The plain forms (set_bit,
// clear_bit, change_bit, test_and_*) are atomic; the __ forms are not and
// need the caller to serialise writers of the word.
#include <ovrel/compiler.h>
#include <ovrel/atomic.h>

#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP_BITS(nr, BITS_PER_LONG)
// The sum is formed before the division, so an n within d - 1 of its type's maximum can wrap and
// give a far too small result.
#define DIV_ROUND_UP_BITS(n, d) (((n) + (d) - 1) / (d))
#define BITS_TO_U32(nr) DIV_ROUND_UP_BITS(nr, 32)
#define BITS_TO_BYTES(nr) DIV_ROUND_UP_BITS(nr, 8)
// The remainder keeps the shift below 64, where it is defined. Bit 70 gives mask 0x40, to be used
// with word 1 from BIT_WORD.
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)

// Atomic but relaxed: other processors may see the bit before earlier writes to other data, so it
// cannot publish that data by itself.
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and((unsigned long *)addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long m = BIT_MASK(nr);
    // The bool result matters: for bit 40 the masked word is 1UL << 40, which converts to true but
    // would be cut to 0 in an int.
    return __atomic_fetch_or((unsigned long *)addr + BIT_WORD(nr), m, __ATOMIC_SEQ_CST) & m;
}
static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long m = BIT_MASK(nr);
    return __atomic_fetch_and((unsigned long *)addr + BIT_WORD(nr), ~m, __ATOMIC_SEQ_CST) & m;
}
static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long m = BIT_MASK(nr);
    return __atomic_fetch_xor((unsigned long *)addr + BIT_WORD(nr), m, __ATOMIC_SEQ_CST) & m;
}
// Lock-style forms: acquire on taking the bit, release on dropping it.
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long m = BIT_MASK(nr);
    return __atomic_fetch_or((unsigned long *)addr + BIT_WORD(nr), m, __ATOMIC_ACQUIRE) & m;
}
// Makes the holder's writes visible to whoever next takes the bit with test_and_set_bit_lock, so
// call it after the last protected access.
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and((unsigned long *)addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

// If two processors set bits 3 and 5 of one word at once, both may load the same old value and the
// later store drops the other's bit.
static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
    ((unsigned long *)addr)[BIT_WORD(nr)] |= BIT_MASK(nr);
}
static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    ((unsigned long *)addr)[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
    ((unsigned long *)addr)[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
static __always_inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    // One load supplies both the stored value and the answer, so they agree with each other.
    unsigned long m = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | m;
    return old & m;
}
static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long m = BIT_MASK(nr), old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~m;
    return old & m;
}
static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
    return 1UL & (addr[BIT_WORD(nr)] >> (nr & (BITS_PER_LONG - 1)));
}
// Once it sees a value stored by a release such as clear_bit_unlock, later reads also see the
// writes made before that release.
static __always_inline bool test_bit_acquire(unsigned long nr, const volatile unsigned long *addr)
{
    return 1UL & (__atomic_load_n((unsigned long *)addr + BIT_WORD(nr), __ATOMIC_ACQUIRE) >>
                  (nr & (BITS_PER_LONG - 1)));
}

// Bit scans. __ffs/__fls/ffz are undefined for a zero (all-ones for ffz)
// word; fls/fls64 answer 0 for it and count from 1.
static __always_inline unsigned long __ffs(unsigned long w) { return __builtin_ctzl(w); }
// Counts from 0, unlike fls64: 0x10 has 59 leading zeros, so this answers 4 and fls64 answers 5.
static __always_inline unsigned long __fls(unsigned long w) { return 63 - __builtin_clzl(w); }
static __always_inline unsigned long ffz(unsigned long w) { return __ffs(~w); }
// The zero test is required because __builtin_clz is undefined for 0.
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static __always_inline int fls_long(unsigned long x) { return fls64(x); }

// The mask drops higher bits, so 0x1ff counts as 8, not 9.
static __always_inline unsigned int hweight8(unsigned int w) { return __builtin_popcount(w & 0xff); }
static __always_inline unsigned int hweight16(unsigned int w) { return __builtin_popcount(w & 0xffff); }
static __always_inline unsigned int hweight32(unsigned int w) { return __builtin_popcount(w); }
static __always_inline unsigned int hweight64(u64 w) { return __builtin_popcountll(w); }
static __always_inline unsigned long hweight_long(unsigned long w) { return __builtin_popcountl(w); }

// Masking the negated count avoids an undefined shift by 32 when s is 0. For s = 8 the right shift
// is 24, turning 0x12345678 into 0x34567812.
static __always_inline u32 rol32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
static __always_inline u32 ror32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
static __always_inline u64 rol64(u64 w, unsigned int s) { return (w << (s & 63)) | (w >> ((-s) & 63)); }
static __always_inline u64 ror64(u64 w, unsigned int s) { return (w >> (s & 63)) | (w << ((-s) & 63)); }

#include <ovrel/find.h>

// Population counts without the processor's instruction (pairwise sums).
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
