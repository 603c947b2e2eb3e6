// The decisions of a range fault, apart from the page tables: which pages
// need a fault, and what each kind of entry becomes in the driver's words.
#include <ovrel/hmm.h>

// The answer is a set of bits: 0, HMM_NEED_FAULT alone, or HMM_NEED_FAULT with
// HMM_NEED_WRITE_FAULT.
unsigned hmm_pte_need_fault(const hmm_range *range, u64 word, u64 cpu_flags)
{
    // The page's own word counts only through request_mask, while default_request applies to each
    // page. With a zero mask, whatever the word held before is ignored.
    u64 req = (word & range->request_mask) | range->default_request;
    if (!(req & HMM_PFN_REQ_FAULT))
        return 0;
    // This test comes first because flags of 0 also lack HMM_PFN_WRITE, so a write request for an
    // absent page gets both bits and is not taken for a read.
    if ((req & HMM_PFN_REQ_WRITE) && !(cpu_flags & HMM_PFN_WRITE))
        return HMM_NEED_FAULT | HMM_NEED_WRITE_FAULT;
    if (!(cpu_flags & HMM_PFN_VALID))
        return HMM_NEED_FAULT;
    return 0;
}

unsigned hmm_range_need_fault(const hmm_range *range, const u64 *words, unsigned long n, u64 cpu_flags)
{
    // nothing can be asked for: no need to look at the words
    if (!((range->default_request | range->request_mask) & HMM_PFN_REQ_FAULT))
        return 0;
    unsigned need = 0;
    for (unsigned long i = 0; i < n; i++) {
        need |= hmm_pte_need_fault(range, words[i], cpu_flags);
        // A write fault brings HMM_NEED_FAULT with it, so later words can add nothing.
        if (need & HMM_NEED_WRITE_FAULT)
            break;
    }
    return need;
}

static void fill(u64 *words, unsigned long n, u64 value)
{
    for (unsigned long i = 0; i < n; i++)
        words[i] = value;
}

hmm_step hmm_hole_step(const hmm_range *range, u64 *words, unsigned long n, bool in_area, bool *write)
{
    unsigned need = hmm_range_need_fault(range, words, n, 0);
    if (need) {
        if (!in_area)
            return hmm_step::fail;
        *write = (need & HMM_NEED_WRITE_FAULT) != 0;
        return hmm_step::fault;
    }
    // A hole inside an area reads as 0, a range outside any area as HMM_PFN_ERROR.
    fill(words, n, in_area ? 0 : HMM_PFN_ERROR);
    return hmm_step::filled;
}

hmm_step hmm_skip_area_step(const hmm_range *range, u64 *words, unsigned long n)
{
    if (hmm_range_need_fault(range, words, n, 0))
        return hmm_step::fail;
    fill(words, n, HMM_PFN_ERROR);
    return hmm_step::filled;
}

static u64 cpu_flags_of(bool writable, bool protnone)
{
    // With no flags the page looks unmapped, so a request for it leads to a fault.
    if (protnone)
        return 0;
    return HMM_PFN_VALID | (writable ? HMM_PFN_WRITE : 0);
}

// Stores to *write only together with hmm_step::fault. On fault, wait_busy and fail the word is
// left alone, so its request is still there for another pass.
hmm_step hmm_pte_step(const hmm_range *range, u64 *word, const hmm_entry_view &e, bool *write)
{
    unsigned need;
    switch (e.kind) {
    case hmm_entry::none:
        need = hmm_pte_need_fault(range, *word, 0);
        if (need)
            break;
        *word = 0;
        return hmm_step::filled;
    case hmm_entry::swap:
    case hmm_entry::migration:
    case hmm_entry::other:
        need = hmm_pte_need_fault(range, *word, 0);
        if (!need) {
            *word = 0;
            return hmm_step::filled;
        }
        // Only a wanted page is waited for; without a request the word became 0 above.
        if (e.kind == hmm_entry::migration)
            return hmm_step::wait_busy;
        if (e.kind == hmm_entry::other)
            return hmm_step::fail;
        break; // swapped out: fault it back in
    case hmm_entry::present: {
        u64 flags = cpu_flags_of(e.writable, e.protnone);
        need = hmm_pte_need_fault(range, *word, flags);
        if (need)
            break;
        // The page's real flags satisfied the request, so asking again with flags of 0 tells
        // whether a fault was requested at all. If so the step fails, otherwise the word is marked
        // as an error.
        if (!e.normal_page) {
            if (hmm_pte_need_fault(range, *word, 0))
                return hmm_step::fail;
            *word = HMM_PFN_ERROR;
            return hmm_step::filled;
        }
        *word = (u64)e.pfn | flags;
        return hmm_step::filled;
    }
    default:
        return hmm_step::fail;
    }
    *write = (need & HMM_NEED_WRITE_FAULT) != 0;
    return hmm_step::fault;
}

hmm_step hmm_block_step(const hmm_range *range, u64 *words, unsigned long n, unsigned long pfn, bool present,
                        bool writable, bool protnone, unsigned order, bool *write)
{
    u64 flags = present ? cpu_flags_of(writable, protnone) : 0;
    // The order is added only to non-zero flags, so that 0 still means "not mapped" in the loop
    // below.
    if (flags)
        flags |= hmm_pfn_flags_order(order);
    unsigned need = hmm_range_need_fault(range, words, n, flags);
    if (need) {
        *write = (need & HMM_NEED_WRITE_FAULT) != 0;
        return hmm_step::fault;
    }
    // pfn belongs to words[0]: with pfn 512, words[3] gets frame 515.
    for (unsigned long i = 0; i < n; i++)
        words[i] = flags ? (u64)(pfn + i) | flags : 0;
    return hmm_step::filled;
}
