// Range faults for device mirroring over a simulated mirror: a table of
// CPU entries, a fault handler that fills them, and a notifier sequence
// that an invalidation moves. The walk below plays the page-table walker
// and leaves every decision to the rules under test.
#include <gtest/gtest.h>
#include <ovrel/hmm.h>
#include <vector>

namespace {

constexpr unsigned long P = 4096, BASE = 0x100000;

struct mirror {
    std::vector<hmm_entry_view> ptes;
    bool area_writable = true;
    unsigned long notifier_seq = 2;
    int faults = 0;
    bool invalidate_on_fault = false; // a concurrent munmap, say
    unsigned long next_pfn = 0x500;

    explicit mirror(unsigned long n) : ptes(n, hmm_entry_view{hmm_entry::none, 0, false, false, true}) {}

    bool fault(unsigned long addr, bool write)
    {
        hmm_entry_view &e = ptes[(addr - BASE) / P];
        if (e.kind == hmm_entry::other)
            return false;
        faults++;
        if (e.kind != hmm_entry::present)
            e = {hmm_entry::present, next_pfn++, write, false, true};
        e.protnone = false;
        if (write)
            e.writable = true;
        if (invalidate_on_fault)
            notifier_seq += 2;
        return true;
    }

    int walk(hmm_range *range, unsigned long *last, unsigned long start, unsigned long end)
    {
        for (unsigned long addr = start; addr < end; addr += P) {
            unsigned long i = (addr - range->start) / P;
            bool write = false;
            switch (hmm_pte_step(range, &range->page_words[i], ptes[(addr - BASE) / P], &write)) {
            case hmm_step::filled:
                continue;
            case hmm_step::fail:
                return -EFAULT;
            case hmm_step::wait_busy:
                ptes[(addr - BASE) / P].kind = hmm_entry::present; // the migration ends
                return -EBUSY;
            case hmm_step::fault:
                *last = addr;
                return hmm_fault_run(addr, addr + P, write, area_writable,
                                     [&](unsigned long a, bool w) { return fault(a, w); });
            }
        }
        *last = end;
        return 0;
    }

    int range_fault(hmm_range *range)
    {
        unsigned long last;
        unsigned long seq = range->sequence;
        return hmm_range_fault_loop(
            range, &last, [&] { return notifier_seq != seq; },
            [&](unsigned long s, unsigned long e) { return walk(range, &last, s, e); });
    }
};

hmm_range range_over(std::vector<u64> &words, unsigned long seq, u64 default_request, u64 mask = 0)
{
    return hmm_range{nullptr, seq, BASE, BASE + words.size() * P, words.data(), default_request, mask, nullptr};
}

} // namespace

TEST(HmmRangeFault, DefaultRequestsOverUntouchedMemory)
{
    const struct {
        u64 request;
        bool area_writable;
        int want_ret;
        int want_faults;
        u64 want_flags; // of every word
    } cases[] = {
        {0, true, 0, 0, 0},                                               // nothing faulted, words 0
        {HMM_PFN_REQ_FAULT, true, 0, 4, HMM_PFN_VALID},                   // read faults: valid only
        {HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE, true, 0, 4, HMM_PFN_VALID | HMM_PFN_WRITE},
        {HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE, false, -EPERM, 0, 0},      // read-only area
    };
    for (const auto &c : cases) {
        mirror m(4);
        m.area_writable = c.area_writable;
        std::vector<u64> words(4, 0);
        hmm_range r = range_over(words, m.notifier_seq, c.request);
        EXPECT_EQ(m.range_fault(&r), c.want_ret) << c.request;
        EXPECT_EQ(m.faults, c.want_faults) << c.request;
        if (c.want_ret)
            continue;
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(words[i] & (HMM_PFN_VALID | HMM_PFN_WRITE | HMM_PFN_ERROR), c.want_flags) << i;
            if (c.want_flags)
                EXPECT_EQ(words[i] & 0xffffffffUL, 0x500 + i);
        }
    }
}

TEST(HmmRangeFault, PerPageRequestsHonourTheMask)
{
    mirror m(4);
    m.ptes[0] = {hmm_entry::present, 0x10, false, false, true};
    std::vector<u64> words = {HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE, 0, HMM_PFN_REQ_FAULT, 0};

    // with the write bit masked out, page 0 is present enough and only
    // page 2 is faulted in
    hmm_range r = range_over(words, m.notifier_seq, 0, HMM_PFN_REQ_FAULT);
    EXPECT_EQ(m.range_fault(&r), 0);
    EXPECT_EQ(m.faults, 1);
    EXPECT_EQ(words[0], 0x10 | HMM_PFN_VALID);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x500 | HMM_PFN_VALID);

    // honoured, the write request makes page 0 fault for writing
    words = {HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE, 0, 0, 0};
    r = range_over(words, m.notifier_seq, 0, HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE);
    EXPECT_EQ(m.range_fault(&r), 0);
    EXPECT_EQ(words[0], 0x10 | HMM_PFN_VALID | HMM_PFN_WRITE);
}

TEST(HmmRangeFault, SpecialEntries)
{
    const struct {
        hmm_entry_view e;
        u64 request;
        int want_ret;
        u64 want_word;
    } cases[] = {
        // a raw frame without a page descriptor cannot be mirrored
        {{hmm_entry::present, 0x42, true, false, false}, 0, 0, HMM_PFN_ERROR},
        {{hmm_entry::present, 0x42, true, false, false}, HMM_PFN_REQ_FAULT, -EFAULT, 0},
        // made inaccessible for NUMA hinting: no flags, so a request faults
        {{hmm_entry::present, 0x42, true, true, true}, 0, 0, 0x42},
        {{hmm_entry::present, 0x42, true, true, true}, HMM_PFN_REQ_FAULT, 0, 0x42 | HMM_PFN_VALID | HMM_PFN_WRITE},
        // swapped out: faulted back in when asked, else 0
        {{hmm_entry::swap, 0, false, false, true}, 0, 0, 0},
        {{hmm_entry::swap, 0, false, false, true}, HMM_PFN_REQ_FAULT, 0, 0x500 | HMM_PFN_VALID},
        {{hmm_entry::other, 0, false, false, true}, HMM_PFN_REQ_FAULT, -EFAULT, 0},
        // under migration: wait, then walk again and find it present
        {{hmm_entry::migration, 0x77, true, false, true}, HMM_PFN_REQ_FAULT, 0,
         0x77 | HMM_PFN_VALID | HMM_PFN_WRITE},
        {{hmm_entry::migration, 0x77, true, false, true}, 0, 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        mirror m(1);
        m.ptes[0] = c.e;
        std::vector<u64> words(1, 0);
        hmm_range r = range_over(words, m.notifier_seq, c.request);
        EXPECT_EQ(m.range_fault(&r), c.want_ret) << n;
        if (!c.want_ret)
            EXPECT_EQ(words[0], c.want_word) << n;
        n++;
    }
}

TEST(HmmRangeFault, MovedSequenceAsksForARetry)
{
    mirror m(4);
    std::vector<u64> words(4, 0);
    hmm_range r = range_over(words, m.notifier_seq, HMM_PFN_REQ_FAULT);
    m.invalidate_on_fault = true;
    EXPECT_EQ(m.range_fault(&r), -EBUSY);

    // the driver reads the sequence again and retries: all present now
    m.invalidate_on_fault = false;
    r.sequence = m.notifier_seq;
    EXPECT_EQ(m.range_fault(&r), 0);
    EXPECT_EQ(words[3] & HMM_PFN_VALID, HMM_PFN_VALID);

    // a stale sequence fails before any walk
    words.assign(4, HMM_PFN_REQ_FAULT);
    r.sequence = m.notifier_seq - 2;
    m.faults = 0;
    EXPECT_EQ(m.range_fault(&r), -EBUSY);
    EXPECT_EQ(m.faults, 0);
}

TEST(HmmRangeFault, HolesAreasAndBlocks)
{
    std::vector<u64> words(8, 0);
    hmm_range r = range_over(words, 0, 0);
    bool write = false;
    // a hole outside any area: error words, or a failure when asked to fault
    EXPECT_EQ(hmm_hole_step(&r, words.data(), 8, false, &write), hmm_step::filled);
    EXPECT_EQ(words[7], HMM_PFN_ERROR);
    words.assign(8, 0);
    EXPECT_EQ(hmm_hole_step(&r, words.data(), 8, true, &write), hmm_step::filled);
    EXPECT_EQ(words[7], 0u);
    words[5] = HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE;
    r.request_mask = HMM_PFN_REQ_FAULT | HMM_PFN_REQ_WRITE;
    EXPECT_EQ(hmm_hole_step(&r, words.data(), 8, false, &write), hmm_step::fail);
    EXPECT_EQ(hmm_hole_step(&r, words.data(), 8, true, &write), hmm_step::fault);
    EXPECT_TRUE(write);
    // an I/O area: error words, or a failure when asked to fault
    EXPECT_EQ(hmm_skip_area_step(&r, words.data(), 8), hmm_step::fail);
    words[5] = 0;
    EXPECT_EQ(hmm_skip_area_step(&r, words.data(), 8), hmm_step::filled);
    EXPECT_EQ(words[0], HMM_PFN_ERROR);

    // a 2 MB block: order 9 in every word, consecutive frames
    std::vector<u64> big(512, 0);
    hmm_range rb = range_over(big, 0, HMM_PFN_REQ_FAULT);
    EXPECT_EQ(hmm_block_step(&rb, big.data(), 512, 0x40000, true, true, false, 9, &write), hmm_step::filled);
    bool ok = true;
    for (unsigned long i = 0; i < 512; i++)
        ok &= big[i] == ((0x40000 + i) | HMM_PFN_VALID | HMM_PFN_WRITE | hmm_pfn_flags_order(9));
    EXPECT_TRUE(ok);
    // a write request on a read-only block faults
    rb.default_request |= HMM_PFN_REQ_WRITE;
    write = false;
    EXPECT_EQ(hmm_block_step(&rb, big.data(), 512, 0x40000, true, false, false, 9, &write), hmm_step::fault);
    EXPECT_TRUE(write);
}
