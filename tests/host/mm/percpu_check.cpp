// Brute-force recomputation of chunk hints and counters.
#include "percpu_fixture.h"

namespace {
bool bit(const unsigned long *map, int i) { return test_bit(i, map); }

// Positions are relative to the start of the scanned range. With bits 0-1 and 5-7 free out of 8,
// largest is 3, left 2, right 3 and first 0.
struct runs {
    int largest = 0, left = 0, right = 0, first = -1;
};

// Calls fn(start, end) for each maximal free run of the map bits [from, to).
template <typename F> void for_each_run(const unsigned long *map, int from, int to, F fn)
{
    // Both searches return the limit when they find nothing, which ends the loop and gives a run
    // that reaches the end e == to.
    int i = (int)find_next_zero_bit(map, to, from);
    while (i < to) {
        int e = (int)find_next_bit(map, to, i);
        fn(i, e);
        i = (int)find_next_zero_bit(map, to, e);
    }
}

runs scan(const unsigned long *map, int from, int to)
{
    runs r;
    for_each_run(map, from, to, [&](int s, int e) {
        if (r.first < 0)
            r.first = s - from;
        r.largest = std::max(r.largest, e - s);
        if (s == from)
            r.left = e - s;
        if (e == to)
            r.right = e - s;
    });
    // With nothing free, first becomes the length of the range, one past its last bit.
    if (r.first < 0)
        r.first = to - from;
    return r;
}

// Whether [s, s + len) is a maximal free run of [from, to).
bool maximal_run(const unsigned long *map, int from, int to, int s, int len)
{
    if (s + len > to || (int)find_next_bit(map, s + len, s) < s + len)
        return false;
    // A neighbour is read only if it lies inside the range, so a run touching either edge counts
    // as maximal there.
    return (s == from || bit(map, s - 1)) && (s + len == to || bit(map, s + len));
}

bool free_run(const unsigned long *map, int s, int len)
{
    return (int)find_next_bit(map, s + len, s) >= s + len;
}
} // namespace

void pcpu_test_check_chunk(pcpu_chunk *chunk)
{
    const unsigned long *map = chunk->alloc_map;
    int map_bits = pcpu_chunk_map_bits(chunk);
    int free_bits = 0, empty_pages = 0;

    for (int b = 0; b < chunk->nr_pages; b++) {
        const pcpu_block_md *md = &chunk->md_blocks[b];
        int from = b * PCPU_BITMAP_BLOCK_BITS, to = from + PCPU_BITMAP_BLOCK_BITS;
        runs r = scan(map, from, to);
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_EQ(md->contig_hint, r.largest);
        if (md->contig_hint)
            EXPECT_TRUE(maximal_run(map, from, to, from + md->contig_hint_start, md->contig_hint));
        EXPECT_EQ(md->left_free, r.left);
        EXPECT_EQ(md->right_free, r.right);
        // A block's first_free need only be a lower bound; the chunk's own is compared exactly
        // below.
        EXPECT_LE(md->first_free, r.first);
        // A scan hint must be free throughout but may be part of a longer run, so maximal_run
        // would be too strict.
        if (md->scan_hint) {
            EXPECT_TRUE(free_run(map, from + md->scan_hint_start, md->scan_hint));
        }
        // The block number also indexes the populated bitmap, so one block stands for one page. A
        // wholly free block without a populated page is not counted.
        if (r.largest == PCPU_BITMAP_BLOCK_BITS && test_bit(b, chunk->populated))
            empty_pages++;
    }

    // Runs join across block edges here: 10 free bits ending one block and 6 starting the next
    // make a chunk run of 16.
    runs r = scan(map, 0, map_bits);
    const pcpu_block_md *md = &chunk->chunk_md;
    EXPECT_EQ(md->contig_hint, r.largest);
    if (md->contig_hint)
        EXPECT_TRUE(maximal_run(map, 0, map_bits, md->contig_hint_start, md->contig_hint));
    EXPECT_EQ(md->first_free, r.first);
    if (md->scan_hint) {
        EXPECT_TRUE(free_run(map, md->scan_hint_start, md->scan_hint));
    }
    for_each_run(map, 0, map_bits, [&](int s, int e) { free_bits += e - s; });
    // hidden head and tail bits are set in the map and not free
    EXPECT_EQ(chunk->free_bytes, free_bits * PCPU_MIN_ALLOC_SIZE);
    EXPECT_EQ(chunk->nr_empty_pop_pages, empty_pages);
    EXPECT_EQ(chunk->nr_populated, (int)bitmap_weight(chunk->populated, chunk->nr_pages));
}

void pcpu_test_check_all()
{
    int empty = 0;
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
        pcpu_chunk *chunk;
        list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            pcpu_test_check_chunk(chunk);
            // An isolated chunk is still checked, but its empty pages stay out of the global
            // count, as do those of the reserved chunk below.
            if (!chunk->isolated)
                empty += chunk->nr_empty_pop_pages;
        }
    }
    if (pcpu_reserved_chunk)
        pcpu_test_check_chunk(pcpu_reserved_chunk);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, empty);
}
