/*
 * Wraps out-of-line word loops in inline functions without the leading underscores, so callers use
 * bitmap_and and the like while __bitmap_and does the work. Clearing, filling, copying and the
 * empty and full tests are done here instead, on whole words or through the find helpers that
 * bitops.h brings in. A bitmap is a bare pointer with no stored size, so the caller must pass the
 * same bit count throughout and supply at least BITS_TO_LONGS(count) words. The inline functions
 * take no lock and do not use the atomic bit operations, so concurrent writers must be serialised
 * by the caller.
 */
#pragma once
// Bitmaps: sets of small integers kept as arrays of unsigned long, bit n in
// word n / 64. Every operation takes the number of meaningful bits; bits of
// the last word at or above it are not part of the set. Operations that
// answer a question ignore those tail bits; operations that write whole
// words (complement, or, xor, replace, shift left) may leave them set.
#include <ovrel/bitops.h>
#include <ovrel/gfp.h>
#include <ovrel/string.h>

// Rounds up to whole words: 65 bits give two longs. A local array declared this way starts with
// indeterminate contents, so zero or fill it before use.
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
// Keeps the bits from start upward within its word: start 70 gives 70 & 63 = 6, so bits 0 to 5 are
// masked off. A multiple of 64 keeps the whole word.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
// Keeps the bits below nbits in the last word: for 70, -70 & 63 is 58, and ~0UL >> 58 leaves the
// six low bits, 0x3f. A multiple of 64 gives all ones, which is right for a full last word; 0 also
// gives all ones, so an empty map needs its own check.
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
#define BITMAP_MEM_ALIGNMENT 8
// Works as a remainder mask only while the alignment is a power of two: x & 7 is zero exactly when
// x is a multiple of 8.
#define BITMAP_MEM_MASK (BITMAP_MEM_ALIGNMENT - 1)

// Only pointers to it are used below, so the declaration is enough and device.h need not be
// included.
struct device;

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits);
bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c,
                       unsigned int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                     unsigned int bits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *newp,
                      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits);
unsigned int __bitmap_weight(const unsigned long *map, unsigned int bits);
unsigned int __bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask, unsigned long align_offset);
static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask)
{
    // An offset of 0 applies align_mask to the bit positions of the map themselves. Use the _off
    // form when bit 0 stands for something that is not itself aligned.
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newp, int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *newp, unsigned int nbits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits);

// The two arrays differ in length: a 70-bit map takes two longs but three u32 values, so size buf
// with BITS_TO_U32.
void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits);
void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits);

// Takes a length in bytes, unlike the bitmap calls around it, which count bits.
size_t memweight(const void *ptr, size_t bytes);

[[nodiscard]] unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
[[nodiscard]] unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
[[nodiscard]] unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node);
[[nodiscard]] unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node);
void bitmap_free(const unsigned long *bitmap);
[[nodiscard]] unsigned long *devm_bitmap_alloc(device *dev, unsigned int nbits, gfp_t flags);
[[nodiscard]] unsigned long *devm_bitmap_zalloc(device *dev, unsigned int nbits, gfp_t flags);

// Text forms (lib/bitmap-str.cpp): a hexadecimal mask in 32-bit groups
// ("80,00000001") and a range list ("0-3,8,10-15:2/4").
[[nodiscard]] int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                               int nmaskbits);
[[nodiscard]] int bitmap_parse_user(const char __user *ubuf, unsigned int ulen,
                                    unsigned long *maskp, int nmaskbits);
// No length is passed, so buf must be a terminated string. In the list form, "10-15:2/4" takes the
// first 2 of every 4 numbers in the range, so it names 10, 11, 14 and 15.
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen,
                                        unsigned long *maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);
// The text of a large map can outgrow one buffer; off and count let a caller fetch it in pieces.
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                        size_t count);
int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                                size_t count);
int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
                             size_t count);
// Formats the map into buf (at most size bytes, always terminated) in mask
// or list form; answers the length the full text has.
int bitmap_format(char *buf, size_t size, bool list, const unsigned long *maskp, int nmaskbits);

// Clears the tail bits as well, since it writes whole words: 70 bits clear 16 bytes.
static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
// Sets the tail bits too: for 70 bits all 128 bits of the two words become ones. Code that reads
// the raw words must mask the last one with BITMAP_LAST_WORD_MASK.
static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
    memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
// Carries the tail bits of src along unchanged. It uses memcpy, so the two maps must not overlap.
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
// Copies and clears the tail bits of the last word.
static inline void bitmap_copy_clear_tail(unsigned long *dst, const unsigned long *src,
                                          unsigned int nbits)
{
    bitmap_copy(dst, src, nbits);
    // The test keeps the access inside the array: with 128 bits the index would be 2, one word
    // past the end, and there is no tail to clear. With 70 bits, word 1 is masked with 0x3f.
    if (nbits % BITS_PER_LONG)
        dst[nbits / BITS_PER_LONG] &= BITMAP_LAST_WORD_MASK(nbits);
}
static inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}
static inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                                 unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}
// A 70-bit map with a zero tail may come out with its 58 tail bits set, so do not compare or
// export the raw words of dst without masking them.
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}
// Prefer this to memcmp: a map filled for 70 bits and one with bits 0 to 69 set are equal here,
// although their last words differ in the tail.
static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}
static inline bool bitmap_or_equal(const unsigned long *a, const unsigned long *b,
                                   const unsigned long *c, unsigned int nbits)
{
    return __bitmap_or_equal(a, b, c, nbits);
}
static inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}
static inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}
static inline bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
    // The search answers nbits when it finds nothing, so a map of 0 bits counts as empty.
    return find_first_bit(src, nbits) == nbits;
}
static inline bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
    // Same convention with a search for a clear bit; a map of 0 bits is therefore both empty and
    // full.
    return find_first_zero_bit(src, nbits) == nbits;
}
static inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
    return __bitmap_weight(src, nbits);
}
// Needs no destination map, so callers who want only the count avoid a scratch bitmap.
static inline unsigned int bitmap_weight_and(const unsigned long *a, const unsigned long *b,
                                             unsigned int nbits)
{
    return __bitmap_weight_and(a, b, nbits);
}
// Here nbits is the length of the run, not the size of the map: start 60 with nbits 8 covers bits
// 60 to 67, across words 0 and 1. The map size is not passed, so the caller must keep start +
// nbits within it.
static inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
    // The length becomes an int, so a run longer than 0x7fffffff bits would turn negative.
    __bitmap_set(map, start, (int)nbits);
}
static inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
    __bitmap_clear(map, start, (int)nbits);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                      unsigned int nbits)
{
    __bitmap_shift_right(dst, src, shift, nbits);
}
// Bits near the top can move into the tail: in a 70-bit map, bit 69 shifted by 1 lands on position
// 70, outside the set.
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                                     unsigned int nbits)
{
    __bitmap_shift_left(dst, src, shift, nbits);
}
static inline void bitmap_replace(unsigned long *dst, const unsigned long *old,
                                  const unsigned long *newp, const unsigned long *mask,
                                  unsigned int nbits)
{
    __bitmap_replace(dst, old, newp, mask, nbits);
}
// Writes one word only, which holds the full mask because longs are 64 bits wide. In a longer map
// the later words keep their old contents, so zero it first.
static inline void bitmap_from_u64(unsigned long *dst, u64 mask) { dst[0] = mask; }
