// Bitmaps, bit searches and their text forms.
#include <ovrel/bitmap.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <host/uaccess.h>

namespace {

// A bitset model to check the searches against.
std::vector<bool> to_bits(const unsigned long *m, unsigned n)
{
    std::vector<bool> b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = test_bit(i, m);
    return b;
}

TEST(Bitmap, EqualAndWeightIgnoreTailBits)
{
    // Both maps have bits 0, 2 and 64-69. b adds bits 70 and 127, so 70 bits compare equal while
    // 71 bits already differ.
    unsigned long a[2] = {5, 0x3f}, b[2] = {5, 0x3f | (1UL << 6) | (1UL << 63)};
    EXPECT_TRUE(__bitmap_equal(a, b, 70));
    EXPECT_FALSE(__bitmap_equal(a, b, 71));
    EXPECT_EQ(__bitmap_weight(b, 70), 2u + 6u);
    EXPECT_TRUE(__bitmap_subset(b, a, 70));
    EXPECT_FALSE(__bitmap_subset(b, a, 128));
    // The one bit of c is bit 74, which counts only once the length is at least 75.
    unsigned long c[2] = {0, 1UL << 10};
    EXPECT_FALSE(__bitmap_intersects(c, b, 70));
    EXPECT_FALSE(__bitmap_intersects(c, c, 74));
    EXPECT_TRUE(__bitmap_intersects(c, c, 75));
    unsigned long d[2];
    EXPECT_FALSE(__bitmap_and(d, b, c, 70)); // and masks the tail
    EXPECT_EQ(d[1], 0u);
    // Within 70 bits c adds nothing to a, and the extra bits of b lie beyond the end, so a | c
    // equals b.
    EXPECT_TRUE(__bitmap_or_equal(a, c, b, 70));
}

TEST(Bitmap, SetAndClearRanges)
{
    unsigned long m[3] = {};
    // Bits 62-65 cross a word boundary, two in each word.
    __bitmap_set(m, 62, 4);
    EXPECT_EQ(m[0], 3UL << 62);
    EXPECT_EQ(m[1], 3UL);
    // A zero length must leave the map alone.
    __bitmap_set(m, 10, 0);
    EXPECT_EQ(m[0], 3UL << 62);
    __bitmap_set(m, 0, 192);
    // Clearing bits 1-190 leaves only the two ends, bit 0 and bit 191, which is bit 63 of the last
    // word.
    __bitmap_clear(m, 1, 190);
    EXPECT_EQ(m[0], 1UL);
    EXPECT_EQ(m[1], 0UL);
    EXPECT_EQ(m[2], 1UL << 63);
}

TEST(Bitmap, SearchesAgreeWithModel)
{
    std::mt19937_64 rng(7);
    for (unsigned size : {1u, 63u, 64u, 65u, 130u, 200u}) {
        for (int round = 0; round < 50; round++) {
            unsigned long a[4], b[4];
            for (int i = 0; i < 4; i++) {
                // The AND leaves about a quarter of the bits set and the OR about three quarters,
                // so runs of both kinds occur.
                a[i] = rng() & rng();
                b[i] = rng() | rng();
            }
            auto ba = to_bits(a, size), bb = to_bits(b, size);
            // A plain linear search as the reference. Like the functions under test, it answers
            // the size when nothing matches.
            auto next = [&](auto pred, unsigned long start) {
                for (unsigned long i = start; i < size; i++)
                    if (pred(i))
                        return i;
                return (unsigned long)size;
            };
            // Steps of 7 start the search at varying places within a word; for size 63 the last
            // start is the size itself.
            for (unsigned long s = 0; s <= size; s += 7) {
                ASSERT_EQ(_find_next_bit(a, size, s), next([&](unsigned long i) { return ba[i]; }, s));
                ASSERT_EQ(_find_next_zero_bit(a, size, s), next([&](unsigned long i) { return !ba[i]; }, s));
                ASSERT_EQ(_find_next_and_bit(a, b, size, s), next([&](unsigned long i) { return ba[i] && bb[i]; }, s));
                ASSERT_EQ(_find_next_andnot_bit(a, b, size, s), next([&](unsigned long i) { return ba[i] && !bb[i]; }, s));
            }
            // Stays at the size when no bit is set, which is what the search for the last bit must
            // return then.
            unsigned long last = size;
            for (unsigned i = 0; i < size; i++)
                if (ba[i])
                    last = i;
            ASSERT_EQ(_find_last_bit(a, size), last);
            unsigned w = __bitmap_weight(a, size);
            // n counts from zero, so n == w asks for one bit more than there are and expects the
            // size.
            for (unsigned n = 0; n <= w; n++) {
                unsigned long want = size;
                // k counts the set bits passed so far; it moves only when ba[i] is true.
                for (unsigned i = 0, k = 0; i < size; i++)
                    if (ba[i] && k++ == n) {
                        want = i;
                        break;
                    }
                ASSERT_EQ(__find_nth_bit(a, size, n), want) << size << " " << n;
            }
            ASSERT_EQ(__find_nth_and_bit(a, b, size, __bitmap_weight_and(a, b, size)), size);
        }
    }
    // a start at the size answers the size without reading the map
    EXPECT_EQ(_find_next_bit(nullptr, 100, 100), 100u);
    // Bits 12 and 13 lie in the second byte, so the clump starts at 8 and holds 0x30.
    unsigned long c = 0x3000, clump = 0;
    EXPECT_EQ(find_next_clump8(&clump, &c, 64, 0), 8u);
    EXPECT_EQ(clump, 0x30u);
}

TEST(Bitmap, Regions)
{
    unsigned long m[2] = {};
    // An order-3 region is 8 bits aligned to 8, and finding it also sets it.
    EXPECT_EQ(bitmap_find_free_region(m, 10, 3), 0);
    EXPECT_EQ(m[0], 0xffUL);
    // only position 0 fits an order-3 region in 10 bits
    EXPECT_EQ(bitmap_find_free_region(m, 10, 3), -ENOMEM);
    // Order 6 covers 64 bits, here exactly the second word.
    EXPECT_EQ(bitmap_allocate_region(m, 64, 6), 0);
    EXPECT_EQ(m[1], ~0UL);
    // Bits 4-7 belong to the region taken at the start, so the claim is refused.
    EXPECT_EQ(bitmap_allocate_region(m, 4, 2), -EBUSY);
    bitmap_release_region(m, 0, 3);
    EXPECT_EQ(m[0], 0UL);
    // Order 7 needs all 128 bits, but the second word is still taken.
    EXPECT_EQ(bitmap_find_free_region(m, 128, 7), -ENOMEM);

    // Bits 4-7 and 12-15 are set, so gaps of four lie at 0 and 8, and five free bits begin only at
    // 16.
    unsigned long z[2] = {0xf0f0UL, 0};
    EXPECT_EQ(bitmap_find_next_zero_area_off(z, 128, 0, 4, 0, 0), 0u);
    EXPECT_EQ(bitmap_find_next_zero_area_off(z, 128, 0, 5, 0, 0), 16u);
    // Align mask 7 rounds the start from 1 up to 8, where four bits are free.
    EXPECT_EQ(bitmap_find_next_zero_area_off(z, 128, 1, 4, 7, 0), 8u);
    // With offset 2 the index plus 2 must be a multiple of 8. The candidates 6 and 14 run into set
    // bits, so 22 is the first to fit.
    EXPECT_EQ(bitmap_find_next_zero_area_off(z, 128, 1, 4, 7, 2), 22u);
    // cannot fit: the end of the last attempt, beyond the size
    EXPECT_GT(bitmap_find_next_zero_area_off(z, 20, 0, 8, 0, 0), 20u);
}

TEST(Bitmap, ShiftCutAndRemap)
{
    unsigned long s[3] = {0x8000000000000001UL, 0x1UL, 0xffUL}, d[3];
    // The lowest bit of each higher word moves into bit 63 of the word below, while 0xff in the
    // last word becomes 0x7f.
    __bitmap_shift_right(d, s, 1, 136);
    EXPECT_EQ(d[0], 0x4000000000000000UL | (1UL << 63));
    EXPECT_EQ(d[1], 1UL << 63);
    EXPECT_EQ(d[2], 0x7fUL);
    // 130 bits leave two in the last word, so 0xff counts as 3. Its low bit lands in bit 63 of
    // d[0] and its high bit in bit 0 of d[1].
    __bitmap_shift_right(d, s, 65, 130); // the last word is masked first
    EXPECT_EQ(d[0], 0x8000000000000000UL);
    EXPECT_EQ(d[1], 0x1UL);
    EXPECT_EQ(d[2], 0UL);
    // A shift by a whole word moves words up unchanged and fills the lowest with zero.
    __bitmap_shift_left(d, s, 64, 192);
    EXPECT_EQ(d[0], 0UL);
    EXPECT_EQ(d[1], s[0]);
    EXPECT_EQ(d[2], s[1]);

    unsigned long c[2] = {0, 1};
    // Source and destination are the same map. Removing bit 0 must carry bit 64 down across the
    // word boundary to bit 63.
    bitmap_cut(c, c, 0, 1, 128);
    EXPECT_EQ(c[0], 1UL << 63);
    EXPECT_EQ(c[1], 0UL);
    unsigned long e[1] = {0b1101101};
    bitmap_cut(e, e, 2, 2, 64); // bits 2 and 3 go, the rest moves down
    EXPECT_EQ(e[0], 0b11001UL);

    // Mapping goes by rank among the set bits: old has bits 1 and 3, new has 4 and 5, so 1 goes to
    // 4 and 3 to 5.
    unsigned long old = 0b1010, nw = 0b110000;
    EXPECT_EQ(bitmap_bitremap(1, &old, &nw, 64), 4);
    EXPECT_EQ(bitmap_bitremap(3, &old, &nw, 64), 5);
    EXPECT_EQ(bitmap_bitremap(2, &old, &nw, 64), 2); // clear in old: unchanged
    // Bits 1, 2 and 3 become 4, 2 and 5; bit 2 is not in old and stays.
    unsigned long src = 0b1110, dst;
    bitmap_remap(&dst, &src, &old, &nw, 64);
    EXPECT_EQ(dst, 0b110100UL);
    // Bit n of orig selects the nth set bit of rel, counted from zero. rel has bits 2, 3 and 5, so
    // bits 0 and 2 become 2 and 5.
    unsigned long rel = 0b101100, orig = 0b101;
    bitmap_onto(&dst, &orig, &rel, 64);
    EXPECT_EQ(dst, 0b100100UL);
    unsigned long big[2] = {1UL << 3, 1UL << 1};
    unsigned long f[2];
    // Positions are taken modulo 10, so bit 3 stays and bit 65 becomes 5.
    bitmap_fold(f, big, 10, 128);
    EXPECT_EQ(f[0], (1UL << 3) | (1UL << (65 % 10)));
}

TEST(Bitmap, Arr32AndMemweight)
{
    u32 in[3] = {0x11111111, 0x22222222, 0xffffffff};
    unsigned long m[2];
    // The first 32-bit value fills the low half of the first word. Of the third, only 70 - 64 = 6
    // bits are kept.
    bitmap_from_arr32(m, in, 70);
    EXPECT_EQ(m[0], 0x2222222211111111UL);
    EXPECT_EQ(m[1], 0x3fUL);
    u32 out[3] = {};
    // Bits beyond 70 are set on purpose, so the export has to mask them to give 0x3f.
    m[1] = ~0UL;
    bitmap_to_arr32(out, m, 70);
    EXPECT_EQ(out[2], 0x3fu);

    unsigned char bytes[40];
    for (int i = 0; i < 40; i++)
        bytes[i] = (unsigned char)i;
    size_t want = 0;
    for (int i = 3; i < 37; i++)
        want += __builtin_popcount(bytes[i]);
    // 34 is not a multiple of 8, so at least one end of the range falls inside a word.
    EXPECT_EQ(memweight(bytes + 3, 34), want);
}

TEST(Bitmap, AllocationFailure)
{
    host_fail_allocations_after(0);
    EXPECT_EQ(bitmap_zalloc(100, GFP_KERNEL), nullptr);
    host_stop_failing_allocations();
    unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(bitmap_empty(m, 100));
    bitmap_free(m);
}

// --- text forms ---------------------------------------------------------------

std::string format(bool list, const unsigned long *m, int bits)
{
    char buf[256];
    bitmap_format(buf, sizeof(buf), list, m, bits);
    return buf;
}

TEST(BitmapText, PrintsMaskAndList)
{
    // The mask is printed in comma-separated groups of 32 bits, highest first. The top group has
    // only the digits its bits need: 8 bits give two digits, 3 bits give one.
    unsigned long m[2] = {1UL | (1UL << 39), 0};
    EXPECT_EQ(format(false, m, 40), "80,00000001");
    EXPECT_EQ(format(false, m, 64), "00000080,00000001");
    EXPECT_EQ(format(false, m, 3), "1");
    // Bits 0, 4, 5, 7, 8 and 9 are set; neighbours join into ranges and a lone bit stands by
    // itself.
    m[0] = 0b1110110001UL;
    EXPECT_EQ(format(true, m, 64), "0,4-5,7-9");
    m[0] = 0;
    EXPECT_EQ(format(true, m, 64), "");
}

TEST(BitmapText, ParseList)
{
    // "0-15:2/4" takes the first 2 of each 4 bits, giving 0x3333. In "3-N:2/3" with 8 bits N is 7,
    // so 3, 4, 6 and 7 are set. A newline ends the list, so the 5 after it has no effect.
    struct {
        const char *text;
        int bits;
        int ret;
        unsigned long want;
    } cases[] = {
        {"0-15:2/4", 16, 0, 0x3333},
        {"N", 16, 0, 0x8000},
        {"all", 8, 0, 0xff},
        {"ALL:1/2", 8, 0, 0x55},
        {"1,, 2 \n5", 8, 0, 0x6},
        {"3-N:2/3", 8, 0, 0b11011000},
        {"  ", 8, 0, 0},
        {"3-1", 8, -EINVAL, 0},
        {"0-64", 64, -ERANGE, 0},
        {"4294967296", 64, -EOVERFLOW, 0},
        {"99999999999999999999999", 64, -EOVERFLOW, 0},
        {"1-", 8, -EINVAL, 0},
        {"1x", 8, -EINVAL, 0},
        {"0-7:0/0", 8, -EINVAL, 0},
        {"0-7:3/2", 8, -EINVAL, 0},
        {"0-7:1/2x", 8, -EINVAL, 0},
        {"2,x", 8, -EINVAL, 0x4}, // earlier regions stay set
    };
    for (auto &c : cases) {
        // Starting from all ones shows that the parser clears the map itself.
        unsigned long m[2] = {~0UL, ~0UL};
        EXPECT_EQ(bitmap_parselist(c.text, m, c.bits), c.ret) << c.text;
        // After an error the map is compared only where the case names a nonzero result.
        if (c.ret == 0 || c.want)
            EXPECT_EQ(m[0], c.want) << c.text;
    }
}

TEST(BitmapText, ParseMask)
{
    // Each comma-separated group stands for 32 bits, so "dead,BEEF" puts 0xdead above bit 32. Nine
    // digits overflow one group, and a value with bits beyond the map is refused as well.
    struct {
        const char *text;
        int bits;
        int ret;
        unsigned long want0, want1;
    } cases[] = {
        {"1,00000000", 64, 0, 1UL << 32, 0},
        {"1,00000000", 32, -EOVERFLOW, 0, 0},
        {"123456789", 64, -EOVERFLOW, 0, 0},
        {"12g", 64, -EINVAL, 0, 0},
        {"  dead,BEEF  \nzz", 64, 0, 0xdead0000beefUL, 0},
        {"ff", 4, -EOVERFLOW, 0, 0},
        {"f", 4, 0, 0xf, 0},
        {"1,2,3", 96, 0, 0x200000003UL, 1},
        {"", 64, 0, 0, 0},
    };
    for (auto &c : cases) {
        unsigned long m[2] = {~0UL, ~0UL};
        EXPECT_EQ(bitmap_parse(c.text, strlen(c.text), m, c.bits), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(m[0], c.want0) << c.text;
            // The second word matters only above 64 bits and is masked to the valid ones, the low
            // 32 for a length of 96.
            if (c.bits > 64)
                EXPECT_EQ(m[1] & BITMAP_LAST_WORD_MASK(c.bits), c.want1) << c.text;
        }
    }
    // the length limit cuts the text
    unsigned long m = 0;
    EXPECT_EQ(bitmap_parse("ff00", 2, &m, 64), 0);
    EXPECT_EQ(m, 0xffUL);
}

TEST(BitmapText, RoundTrip)
{
    std::mt19937_64 rng(3);
    // The sizes lie on both sides of the 32-bit group boundary and reach into the second word.
    for (int bits : {1, 31, 32, 33, 100, 128}) {
        unsigned long m[2] = {rng(), rng()}, back[2];
        bitmap_copy_clear_tail(m, m, bits);
        char text[300];
        bitmap_format(text, sizeof(text), false, m, bits);
        ASSERT_EQ(bitmap_parse(text, strlen(text), back, bits), 0) << text;
        EXPECT_TRUE(bitmap_equal(m, back, bits)) << text;
        bitmap_format(text, sizeof(text), true, m, bits);
        ASSERT_EQ(bitmap_parselist(text, back, bits), 0) << text;
        EXPECT_TRUE(bitmap_equal(m, back, bits)) << text;
    }
}

TEST(BitmapText, PageBufferAndWindow)
{
    unsigned long m[16];
    bitmap_fill(m, 1024);
    // the buffer ends the page 100 bytes further on: at most 100 bytes written
    char *page = (char *)aligned_alloc(4096, 8192);
    memset(page, 'x', 8192);
    // The full text would take 288 characters: 32 groups of 8 digits, 31 commas and a newline. It
    // is cut to 99 plus the NUL, which lands on the last byte of the page.
    int n = bitmap_print_to_pagebuf(false, page + 4096 - 100, m, 1024);
    EXPECT_EQ(n, 99);
    EXPECT_EQ(page[4095], 0);
    EXPECT_EQ(page[4096], 'x');
    // At the start of a page there is room for the whole text, and the returned length leaves out
    // the NUL.
    n = bitmap_print_to_pagebuf(true, page, m, 1024);
    EXPECT_EQ(std::string(page, n), "0-1023\n");
    free(page);

    char buf[16];
    bitmap_zero(m, 1024);
    m[0] = 0x5;
    EXPECT_EQ(bitmap_print_list_to_buf(buf, m, 8, 0, sizeof(buf)), 5); // "0,2\n" and NUL
    EXPECT_STREQ(buf, "0,2\n");
    // The text is "00000000,00000005" and a newline, so offset 13 begins at the last four digits.
    // An offset past the end copies nothing.
    EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m, 64, 13, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0005");
    EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m, 64, 100, 4), 0);
    host_fail_allocations_after(0);
    // Printing to a buffer first builds the text in allocated memory, so it can fail even for a
    // tiny map.
    EXPECT_EQ(bitmap_print_list_to_buf(buf, m, 8, 0, sizeof(buf)), -ENOMEM);
    host_stop_failing_allocations();
}

TEST(BitmapText, UserCopies)
{
    host_user_buffer ub(4096);
    strcpy(ub.data, "0-3,9");
    unsigned long m = 0;
    // The length 5 covers just the text without its NUL; bits 0-3 and 9 make 0x20f.
    EXPECT_EQ(bitmap_parselist_user(ub.data, 5, &m, 64), 0);
    EXPECT_EQ(m, 0x20fUL);
    strcpy(ub.data, "ff");
    EXPECT_EQ(bitmap_parse_user(ub.data, 2, &m, 64), 0);
    EXPECT_EQ(m, 0xffUL);
    // Only the first two bytes stay readable, so asking for five must give -EFAULT.
    host_user_unmap(ub.data + 2, 4094);
    EXPECT_EQ(bitmap_parse_user(ub.data, 5, &m, 64), -EFAULT);
    // Maps the range again so that the buffer is whole when ub is destroyed.
    host_user_map(ub.data + 2, 4094);
}

} // namespace
