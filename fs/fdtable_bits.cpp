// The bitmap rules of descriptor tables: sizes, the lowest-free search
// through full_fds_bits and open_fds, and copying between generations.
// Plain memory only, so the rules are also tested on the host.
#include <ovrel/fdtable.h>
#include <ovrel/bitops.h>
#include <ovrel/find.h>
#include <ovrel/log2.h>
#include <ovrel/string.h>

// Pointers of a table must stay addressable by a signed int byte count.
static constexpr unsigned int FDTABLE_MAX_SLOTS = 0x7fffffffU / sizeof(void *);

// Returns a power of two of at least NR_OPEN_DEFAULT, unless nr_open forces less; 0 means that
// wanted does not fit. With nr_open 1000 and 64-bit words, 300 gives 512, 600 gives 960 (1024 cut
// to whole words) and 970 gives 0.
unsigned int fdtable_size_for(unsigned int wanted, unsigned int nr_open)
{
    unsigned long nr = roundup_pow_of_two(wanted ? wanted : 1);
    if (nr < NR_OPEN_DEFAULT)
        nr = NR_OPEN_DEFAULT;
    if (nr > nr_open) {
        nr = nr_open & ~(BITS_PER_FD_WORD - 1);
        if (nr < wanted)
            return 0;
    }
    if (nr > FDTABLE_MAX_SLOTS)
        return 0;
    return (unsigned int)nr;
}

unsigned int fdtable_find_free(const fdtable *fdt, unsigned int start)
{
    unsigned int max = fdt->max_fds;
    if (start >= max)
        return start;
    // Each bit of full_fds_bits stands for a full word of open_fds, so full words are skipped
    // whole. From 70, a full word 1 moves the search to 128; with room in word 1 the bit is 64 and
    // is raised back to 70.
    unsigned long word = find_next_zero_bit(fdt->full_fds_bits, max / BITS_PER_FD_WORD,
                                            start / BITS_PER_FD_WORD);
    unsigned long bit = word * BITS_PER_FD_WORD;
    if (bit >= max)
        return max;
    if (bit < start)
        bit = start;
    return (unsigned int)find_next_zero_bit(fdt->open_fds, max, bit);
}

void fdtable_set_open(fdtable *fdt, unsigned int fd)
{
    __set_bit(fd, fdt->open_fds);
    unsigned int word = fd / BITS_PER_FD_WORD;
    if (!~fdt->open_fds[word])
        __set_bit(word, fdt->full_fds_bits);
}

void fdtable_clear_open(fdtable *fdt, unsigned int fd)
{
    __clear_bit(fd, fdt->open_fds);
    // Cleared without a test: a word that has just lost a bit cannot be full.
    __clear_bit(fd / BITS_PER_FD_WORD, fdt->full_fds_bits);
}

void fdtable_copy_bits(fdtable *nfdt, const fdtable *ofdt, unsigned int nr_old)
{
    // Byte counts, so nr_old must be a whole number of words. Copying 64 slots into 256 copies 8
    // bytes and clears 24.
    size_t cpy = nr_old / 8, set = nfdt->max_fds / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set - cpy);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set - cpy);
    // rebuilt rather than copied: words past nr_old start empty
    unsigned int words = nfdt->max_fds / BITS_PER_FD_WORD;
    memset(nfdt->full_fds_bits, 0, (words + 63) / 64 * 8);
    for (unsigned int w = 0; w < nr_old / BITS_PER_FD_WORD; w++)
        if (!~nfdt->open_fds[w])
            __set_bit(w, nfdt->full_fds_bits);
}

// Leaving out the hole shrinks the copy just when the highest open descriptor lies in it. With 0
// to 2 and 300 open, the hole 200..400 makes 2 the last one to keep; the empty hole (1, 0) gives
// 320, which is 301 rounded up to words.
unsigned int fdtable_sane_size(const fdtable *fdt, unsigned int hole_first, unsigned int hole_last)
{
    unsigned int max = fdt->max_fds;
    unsigned long last = find_last_bit(fdt->open_fds, max);
    if (hole_first <= hole_last && last < max && last >= hole_first && last <= hole_last)
        last = hole_first ? find_last_bit(fdt->open_fds, hole_first) : hole_first;
    if (last >= max || (hole_first <= hole_last && last >= hole_first && last <= hole_last))
        return NR_OPEN_DEFAULT;
    unsigned long n = (last + 1 + BITS_PER_FD_WORD - 1) & ~(unsigned long)(BITS_PER_FD_WORD - 1);
    return n < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : (unsigned int)n;
}
