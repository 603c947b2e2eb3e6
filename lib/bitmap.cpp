// Out-of-line bitmap operations and the bit-search family.
#include <ovrel/bitmap.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>

// --- whole-map logic --------------------------------------------------------

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    // Whole words are compared directly. After the loop k indexes the partial last word, if there
    // is one, where only the bits below the width count, so stray bits above it cannot cause a
    // mismatch.
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (a[k] != b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                       unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if ((a[k] | b[k]) != c[k])
            return false;
    // Without a partial word, k is already past the end of the maps and must not be used to read
    // them.
    if (!(bits % BITS_PER_LONG))
        return true;
    return !(((a[k] | b[k]) ^ c[k]) & BITMAP_LAST_WORD_MASK(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
    // Works on whole words, so the bits above the width in the last word are inverted too. Readers
    // have to mask them, as the comparisons and weights here do.
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    // Collects every result word, so the return value tells whether any bit survived without a
    // second pass.
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    // Unlike or and xor, this also clears the destination bits above the width, which keeps them
    // out of the result.
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    // Bits above the width are combined as they stand, not cleared.
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                     unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *newp,
                      const unsigned long *mask, unsigned int nbits)
{
    // Takes the bit from newp where mask is set and from old where it is clear: old 1100, newp
    // 1010 and mask 0110 give 1010.
    for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
        dst[k] = (old[k] & ~mask[k]) | (newp[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (a[k] & b[k])
            return true;
    if (bits % BITS_PER_LONG)
        if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return true;
    return false;
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    // A bit set in a but not in b disproves the subset; an empty a is a subset of anything.
    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

unsigned int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
    unsigned int k, w = 0, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        w += hweight_long(map[k]);
    // Masking here lets callers count the bits below an arbitrary position, as bitmap_pos_to_ord
    // does.
    if (bits % BITS_PER_LONG)
        w += hweight_long(map[k] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}

unsigned int __bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, w = 0, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        w += hweight_long(a[k] & b[k]);
    if (bits % BITS_PER_LONG)
        w += hweight_long(a[k] & b[k] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}

// Sets (or clears) bits start..start+len-1 a word at a time: a partial
// first word, whole words, then a partial last word.
template <bool set> static void bitmap_write_range(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

    // Runs while the range reaches the end of the current word. For start 60 and len 10, the first
    // pass writes bits 60-63, leaving len at 6 and a full mask for the next word.
    while (len - bits_in_word >= 0) {
        if constexpr (set)
            *p |= mask;
        else
            *p &= ~mask;
        len -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    // The range ends inside this word. In the example the mask shrinks to its low six bits, 64-69.
    // If the range never left its first word, mask still excludes the bits below start. A zero len
    // writes nothing.
    if (len) {
        mask &= BITMAP_LAST_WORD_MASK(size);
        if constexpr (set)
            *p |= mask;
        else
            *p &= ~mask;
    }
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
    bitmap_write_range<true>(map, start, len);
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    bitmap_write_range<false>(map, start, len);
}

// --- searches ---------------------------------------------------------------

// One search skeleton: FETCH(idx) yields the (combined, possibly inverted)
// word; the first word has the bits below `start` masked off.
#define FIND_NEXT_BIT(FETCH, size, start)                                        \
    ({                                                                           \
        unsigned long __idx, __w, __r;                                           \
        if ((start) >= (size)) {                                                 \
            __r = (size);                                                        \
        } else {                                                                 \
            __idx = (start) / BITS_PER_LONG;                                     \
            __w = (FETCH) & BITMAP_FIRST_WORD_MASK(start);                       \
            for (;;) {                                                           \
                if (__w) {                                                       \
                    __r = min<unsigned long>(__idx * BITS_PER_LONG + __ffs(__w), (size)); \
                    break;                                                       \
                }                                                                \
                if ((__idx + 1) * BITS_PER_LONG >= (size)) {                     \
                    __r = (size);                                                \
                    break;                                                       \
                }                                                                \
                __idx++;                                                         \
                __w = (FETCH);                                                   \
            }                                                                    \
        }                                                                        \
        __r;                                                                     \
    })

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
    // The fetch expression is evaluated inside the macro for each word, with __idx as the macro's
    // own counter. With no match, size is returned; a match above size in the last word is clamped
    // to size as well, so callers test for a result below size.
    return FIND_NEXT_BIT(addr[__idx], size, 0UL);
}

unsigned long _find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
    return FIND_NEXT_BIT(a[__idx] & b[__idx], size, 0UL);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    // Inverting the word turns the search for a clear bit into one for a set bit. Inverted bits
    // above the width look like matches, and the clamp to size hides them.
    return FIND_NEXT_BIT(~addr[__idx], size, 0UL);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start)
{
    // Bits below start are masked off in the first word only. A start at or beyond size returns
    // size without reading memory.
    return FIND_NEXT_BIT(addr[__idx], size, start);
}

unsigned long _find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long start)
{
    return FIND_NEXT_BIT(a[__idx] & b[__idx], size, start);
}

unsigned long _find_next_andnot_bit(const unsigned long *a, const unsigned long *b,
                                    unsigned long size, unsigned long start)
{
    // Finds bits set in a and clear in b without building a temporary map.
    return FIND_NEXT_BIT(a[__idx] & ~b[__idx], size, start);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long start)
{
    return FIND_NEXT_BIT(~addr[__idx], size, start);
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (size) {
        // Hides the bits above size in the top word; the lower words are then searched in full.
        unsigned long val = BITMAP_LAST_WORD_MASK(size);
        unsigned long idx = (size - 1) / BITS_PER_LONG;
        do {
            val &= addr[idx];
            if (val)
                return idx * BITS_PER_LONG + __fls(val);
            // The test in the loop condition sees idx before the decrement, so word 0 is still
            // examined and the loop ends after it.
            val = ~0UL;
        } while (idx--);
    }
    // Reached when no bit is set or size is 0.
    return size;
}

// Counts set bits word by word, taking each word's weight off the remaining rank until the wanted
// bit lies in the current word. It then clears the lowest set bit that many times and takes the
// next one. For word 101100 and rank 1, one clearing leaves 101000, so the answer is bit 3. Ranks
// start at 0, and size is the answer when there are too few set bits. The fetch expression uses
// the macro's __idx.
#define FIND_NTH_BIT(FETCH, size, num)                                           \
    ({                                                                           \
        unsigned long __sz = (size), __nr = (num), __idx, __w, __tmp;            \
        unsigned long __r = __sz;                                                \
        for (__idx = 0; (__idx + 1) * BITS_PER_LONG <= __sz; __idx++) {          \
            if (__idx * BITS_PER_LONG + __nr >= __sz)                            \
                goto __out;                                                      \
            __tmp = (FETCH);                                                     \
            __w = hweight_long(__tmp);                                           \
            if (__w > __nr)                                                      \
                goto __found;                                                    \
            __nr -= __w;                                                         \
        }                                                                        \
        if (__sz % BITS_PER_LONG) {                                              \
            __tmp = (FETCH) & BITMAP_LAST_WORD_MASK(__sz);                       \
            if (hweight_long(__tmp) > __nr)                                      \
                goto __found;                                                    \
        }                                                                        \
        goto __out;                                                              \
    __found:                                                                     \
        while (__nr--)                                                           \
            __tmp &= __tmp - 1;                                                  \
        __r = min<unsigned long>(__idx * BITS_PER_LONG + __ffs(__tmp), __sz);    \
    __out:                                                                       \
        __r;                                                                     \
    })

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
    return FIND_NTH_BIT(addr[__idx], size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                 unsigned long n)
{
    return FIND_NTH_BIT(a[__idx] & b[__idx], size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *a, const unsigned long *b,
                                    unsigned long size, unsigned long n)
{
    return FIND_NTH_BIT(a[__idx] & ~b[__idx], size, n);
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
                               unsigned long offset)
{
    offset = find_next_bit(addr, size, offset);
    // With no set bit left, *clump is not written.
    if (offset == size)
        return size;
    // Moves back to the start of the byte holding the bit, so the result can be below the offset
    // passed in: a bit found at 13 gives 8 and the value of bits 8-15.
    offset = round_down(offset, 8UL);
    *clump = (addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG)) & 0xff;
    return offset;
}

// --- areas and regions --------------------------------------------------------

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask, unsigned long align_offset)
{
    unsigned long index, end, i;
again:
    index = find_next_zero_bit(map, size, start);
    // Rounds up so that index + align_offset is a multiple of align_mask + 1. With mask 7 and
    // offset 3, index 6 becomes 16 - 3 = 13. The mask must be a power of two minus one.
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    end = index + nr;
    // Failure is reported as a value above size, so callers compare the result with size.
    if (end > size)
        return end;
    i = find_next_bit(map, end, index);
    if (i < end) {
        // A set bit inside the window rules out every start up to and including it, so the search
        // resumes just after it.
        start = i + 1;
        goto again;
    }
    return index;
}

enum { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// Tests, sets or clears the aligned region of 2^order bits at pos.
static int __reg_op(unsigned long *bitmap, unsigned int pos, int order, int reg_op)
{
    int nbits_reg = 1 << order;
    int index = pos / BITS_PER_LONG;
    int offset = pos - index * BITS_PER_LONG;
    // Orders up to 5 touch part of one word; order 6 and above cover 2^order / 64 whole words.
    int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    int nbitsinlong = min(nbits_reg, BITS_PER_LONG);
    // shifting by 64 is undefined: a whole-word region takes all ones
    unsigned long mask = nbitsinlong == BITS_PER_LONG ? ~0UL : (1UL << nbitsinlong) - 1;
    // pos has to be a multiple of 2^order. Then a small region never crosses a word boundary, and
    // a large one has offset 0 and keeps its full mask.
    mask <<= offset;

    switch (reg_op) {
    case REG_OP_ISFREE:
        for (int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return 0;
        return 1;
    case REG_OP_ALLOC:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        break;
    case REG_OP_RELEASE:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        break;
    }
    return 0;
}

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
    // Tries aligned positions in ascending order and takes the first free one, so for order 2 it
    // looks at 0, 4, 8 and so on. A region that would run past bits is not considered.
    for (unsigned int pos = 0; pos + (1U << order) <= bits; pos += 1U << order) {
        if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
            continue;
        // Testing and setting are separate, non-atomic steps, so users sharing a bitmap must
        // serialise these calls.
        __reg_op(bitmap, pos, order, REG_OP_ALLOC);
        return (int)pos;
    }
    return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
    __reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
    // An overlap with even one set bit refuses the region and leaves the map unchanged.
    if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    __reg_op(bitmap, pos, order, REG_OP_ALLOC);
    return 0;
}

// --- remapping ------------------------------------------------------------------

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
    if (pos >= nbits || !test_bit(pos, buf))
        return -1;
    // The rank of a set bit is the number of set bits below it: with bits 4-7 set, position 6 has
    // rank 2.
    return (int)__bitmap_weight(buf, pos);
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newp, int bits)
{
    int w = (int)bitmap_weight(newp, bits);
    int n = bitmap_pos_to_ord(old, oldbit, bits);
    // A bit that is not in old, or an empty newp, maps to itself. The zero test also protects the
    // modulo below.
    if (n < 0 || w == 0)
        return oldbit;
    // Ranks wrap when newp has fewer bits than old. With old 4-7 and newp 12-13, bit 6 has rank 2,
    // and 2 % 2 = 0 gives bit 12.
    return (int)find_nth_bit(newp, bits, n % w);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *newp, unsigned int nbits)
{
    unsigned int oldbit, w;
    // dst is cleared before src is read, so remapping in place is not supported: the call returns
    // with the map unchanged.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);
    w = bitmap_weight(newp, nbits);
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, oldbit, nbits);
        if (n < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(find_nth_bit(newp, nbits, n % w), dst);
    }
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits)
{
    unsigned int n, m = 0;
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    // m is the rank of n within relmap, and bit m of orig decides whether n is set. With relmap
    // {2, 5, 9} and orig {0, 2}, the result is {2, 9}. Bits of orig at or above the weight of
    // relmap have no counterpart and are dropped.
    for_each_set_bit(n, relmap, bits) {
        if (test_bit(m, orig))
            set_bit(n, dst);
        m++;
    }
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
    unsigned int oldbit;
    // As in bitmap_remap, dst is cleared before orig is read, so a call with the same map does
    // nothing.
    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);
    // With sz 4, bits 1 and 6 become 1 and 2, and bits 2 and 6 merge into one. A zero sz leaves
    // positions unchanged and avoids a division by zero.
    for_each_set_bit(oldbit, orig, nbits)
        set_bit(sz ? oldbit % sz : oldbit, dst);
}

// --- shifts and cuts --------------------------------------------------------------

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits)
{
    unsigned int k, lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

    // Ascending order lets dst be the same map as src: each word is built from its own or higher
    // words, which have not been overwritten yet.
    for (k = 0; off + k < lim; k++) {
        unsigned long upper, lower;
        // With rem 0 there is nothing to borrow, and a shift by 64 would be undefined; past the
        // last word there is nothing to borrow from.
        if (!rem || off + k + 1 >= lim) {
            upper = 0;
        } else {
            upper = src[off + k + 1];
            // Bits above the width in the last source word must be masked before shifting, or they
            // would move down into the valid part.
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (BITS_PER_LONG - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits)
{
    int k;
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

    // Runs from the top down so an in-place shift reads each source word before overwriting it. A
    // shift of 70 has off 1 and rem 6, so word k goes to k + 1 and its top six bits go to the word
    // after that.
    for (k = (int)lim - (int)off - 1; k >= 0; --k) {
        unsigned long upper, lower;
        // Skipping this for rem 0 avoids an undefined shift by 64; word 0 has no lower neighbour
        // to borrow from.
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        // Bits shifted above the width in the last word are not cleared.
        dst[k + off] = lower | upper;
    }
    // Clears the words vacated at the bottom, but not beyond the map when the shift exceeds its
    // length.
    if (off)
        memset(dst, 0, min(off, lim) * sizeof(unsigned long));
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits)
{
    unsigned int len = BITS_TO_LONGS(nbits);
    unsigned long keep = 0, carry;
    unsigned int i;

    // Saves the bits below first in its word, since the shifts below move the whole word. It must
    // happen before the copy, because dst may overlap src. A first on a word boundary has nothing
    // to save.
    if (first % BITS_PER_LONG)
        keep = src[first / BITS_PER_LONG] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));

    memmove(dst, src, len * sizeof(*dst));

    while (cut--) {
        // Each pass shifts everything from first's word upwards down by one bit, carrying the
        // lowest bit of the next word into the top. The cost therefore grows with cut times the
        // number of words.
        for (i = first / BITS_PER_LONG; i < len; i++) {
            if (i < len - 1)
                carry = dst[i + 1] & 1UL;
            else
                carry = 0;
            dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
        }
    }

    // Puts the saved low bits back. For 11001 with first 2 and cut 1, keep is 01, the shift gives
    // 1100, and the result is 1101: bits 3 and 4 moved down while bits 0-1 stayed.
    dst[first / BITS_PER_LONG] &= ~0UL << (first % BITS_PER_LONG);
    dst[first / BITS_PER_LONG] |= keep;
}

// --- 32-bit arrays ------------------------------------------------------------------

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
    unsigned int i, halfwords = BITS_TO_U32(nbits);
    for (i = 0; i < halfwords; i++) {
        // Assigning the low half also clears the high half, so an odd element count leaves the top
        // of the last word zero.
        bitmap[i / 2] = (unsigned long)buf[i];
        // i advances a second time here, so each round takes two elements: the even one fills the
        // low half and the odd one the high half. The test stops at the end of an odd-length
        // array.
        if (++i < halfwords)
            bitmap[i / 2] |= ((unsigned long)buf[i]) << 32;
    }
    // Drops input bits above the width. For 70 bits, three elements fill words 0 and 1, and word 1
    // keeps its low six bits.
    if (nbits % BITS_PER_LONG)
        bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
    unsigned int i, halfwords = BITS_TO_U32(nbits);
    for (i = 0; i < halfwords; i++) {
        buf[i] = (u32)(bitmap[i / 2] & UINT_MAX);
        // i / 2 still names the same word after the increment, now for its upper half.
        if (++i < halfwords)
            buf[i] = (u32)(bitmap[i / 2] >> 32);
    }
    // Clears bits above the width in the last element: for 40 bits, -40 & 31 is 24, leaving the
    // mask 0xff. A multiple of 32 shifts by 0 and keeps the whole element.
    if (nbits % BITS_PER_LONG)
        buf[halfwords - 1] &= (u32)(UINT_MAX >> ((-nbits) & 31));
}

// --- byte ranges ------------------------------------------------------------------

size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0, longs;
    const unsigned char *bitmap = (const unsigned char *)ptr;

    // Counts single bytes until the pointer is aligned, so the middle part can be read as longs.
    for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
        ret += hweight8(*bitmap);

    longs = bytes / sizeof(long);
    if (longs) {
        // The bit count passed on has to fit in the unsigned int width of __bitmap_weight.
        BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
        ret += __bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    // Counts the bytes left after the last whole long.
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}

// --- allocation ---------------------------------------------------------------------

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    // Rounds the size up to whole words. The contents are uninitialised unless flags ask for
    // zeroing, and the caller frees the map with bitmap_free.
    return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// Memory nodes: one node here, so the node forms allocate as the plain ones.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
    // node is ignored.
    return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
    kfree(bitmap);
}

// Device-managed bitmaps, freed with the device's managed resources.
static void devm_bitmap_free(void *data) { bitmap_free((unsigned long *)data); }

unsigned long *devm_bitmap_alloc(device *dev, unsigned int nbits, gfp_t flags)
{
    unsigned long *bitmap = bitmap_alloc(nbits, flags);
    if (!bitmap)
        return nullptr;
    // If the action cannot be registered, this call has already run it and freed the bitmap, so
    // freeing it again here would be a double free.
    if (devm_add_action_or_reset(dev, devm_bitmap_free, bitmap))
        return nullptr;
    // The device now owns the bitmap, so the caller does not pass it to bitmap_free.
    return bitmap;
}

unsigned long *devm_bitmap_zalloc(device *dev, unsigned int nbits, gfp_t flags)
{
    return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}
