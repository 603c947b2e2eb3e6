// Descriptor-table bitmap rules over plain memory: growth sizes under
// nr_open, the lowest-free search, full-word tracking and copies.
#include <ovrel/fdtable.h>
#include <ovrel/errno.h>

namespace {

// A table of n slots with its bitmaps in one zeroed block, laid out as the
// kernel allocates them.
struct test_table {
    fdtable t{};
    std::vector<unsigned long> bits;
    explicit test_table(unsigned int n)
    {
        bits.assign(fdtable_bitmap_bytes(n) / sizeof(unsigned long) + 1, 0);
        t.max_fds = n;
        t.open_fds = bits.data();
        t.close_on_exec = (unsigned long *)((char *)bits.data() + n / 8);
        t.full_fds_bits = (unsigned long *)((char *)bits.data() + 2 * (n / 8));
    }
};

TEST(FdtableSize, GrowsByPowersOfTwoUnderNrOpen)
{
    struct {
        unsigned int wanted, nr_open, slots;
    } cases[] = {
        {65, 1048576, 128},  // needing descriptor 64 doubles the embedded table
        {129, 1048576, 256},
        {1025, 1048576, 2048},
        {1, 1048576, 64},     // never below the embedded size
        {65, 100, 0},         // 100 rounds down to 64: too small
        {65, 200, 128},
        {190, 200, 192},      // nr_open rounded down to 64 still holds it
        {200, 200, 0},        // ... unless the wanted size is beyond that
        {0x7fffffc0, 0x7fffffc0, 0}, // beyond what pointers can address
    };
    for (auto &c : cases)
        EXPECT_EQ(fdtable_size_for(c.wanted, c.nr_open), c.slots) << c.wanted << " " << c.nr_open;
}

TEST(FdtableBits, LowestFreeSkipsFullWords)
{
    test_table tt(256);
    fdtable *t = &tt.t;
    EXPECT_EQ(fdtable_find_free(t, 0), 0u);
    for (unsigned int i = 0; i < 130; i++)
        fdtable_set_open(t, i);
    EXPECT_TRUE(test_bit(0, t->full_fds_bits));
    EXPECT_TRUE(test_bit(1, t->full_fds_bits));
    EXPECT_FALSE(test_bit(2, t->full_fds_bits));
    EXPECT_EQ(fdtable_find_free(t, 0), 130u);
    EXPECT_EQ(fdtable_find_free(t, 200), 200u);
    fdtable_clear_open(t, 70);
    EXPECT_FALSE(test_bit(1, t->full_fds_bits));
    EXPECT_EQ(fdtable_find_free(t, 0), 70u);
    EXPECT_EQ(fdtable_find_free(t, 71), 130u);
    // a full table answers max_fds; a start beyond it is answered as is
    for (unsigned int i = 0; i < 256; i++)
        fdtable_set_open(t, i);
    EXPECT_EQ(fdtable_find_free(t, 0), 256u);
    EXPECT_EQ(fdtable_find_free(t, 300), 300u);
}

TEST(FdtableBits, CopyKeepsBitsAndRebuildsFullWords)
{
    test_table small(64), big(256);
    for (unsigned int i = 0; i < 64; i++)
        fdtable_set_open(&small.t, i);
    __set_bit(5, small.t.close_on_exec);
    // stale bits in the target must not survive the copy
    big.t.open_fds[3] = ~0UL;
    __set_bit(3, big.t.full_fds_bits);
    fdtable_copy_bits(&big.t, &small.t, 64);
    EXPECT_EQ(big.t.open_fds[0], ~0UL);
    EXPECT_EQ(big.t.open_fds[3], 0UL);
    EXPECT_TRUE(test_bit(5, big.t.close_on_exec));
    EXPECT_TRUE(test_bit(0, big.t.full_fds_bits));
    EXPECT_FALSE(test_bit(3, big.t.full_fds_bits));
    EXPECT_EQ(fdtable_find_free(&big.t, 0), 64u);
}

TEST(FdtableBits, SaneSizeHonoursTheHole)
{
    test_table tt(1024);
    fdtable *t = &tt.t;
    EXPECT_EQ(fdtable_sane_size(t, 1, 0), 64u); // nothing open
    fdtable_set_open(t, 3);
    fdtable_set_open(t, 700);
    EXPECT_EQ(fdtable_sane_size(t, 1, 0), 704u);
    // the last open number inside the hole: the last one below it decides
    EXPECT_EQ(fdtable_sane_size(t, 500, ~0U), 64u);
    EXPECT_EQ(fdtable_sane_size(t, 0, ~0U), 64u);
    // a hole that does not reach the last open number changes nothing
    EXPECT_EQ(fdtable_sane_size(t, 3, 10), 704u);
    EXPECT_EQ(fdtable_bitmap_bytes(64), 64u);
    EXPECT_EQ(fdtable_bitmap_bytes(1024), 256u + 8u);
}

} // namespace
