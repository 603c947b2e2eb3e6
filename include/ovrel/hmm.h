#pragma once
// Range faults for drivers that mirror part of a process's address space in
// a device's own MMU: a snapshot of the CPU page tables over a range, one
// 64-bit word per page (frame number and flags), faulting pages in where
// the driver asks. The snapshot holds only while the interval notifier's
// sequence is unchanged; a change answers -EBUSY and the driver retries.
//
// The decisions of the walk are kept apart from the page tables and the
// notifier (the per-page request rules, what each kind of entry becomes,
// and the retry loop), so that they can be run over a simulated mirror.
#include <ovrel/types.h>
#include <ovrel/errno.h>

struct mmu_interval_notifier;

// Per-page word: output flags, and the same high bits as requests on input.
inline constexpr u64 HMM_PFN_VALID = 1UL << 63; // mapped by the CPU / fault it in
inline constexpr u64 HMM_PFN_WRITE = 1UL << 62; // writable / fault it in for writing
inline constexpr u64 HMM_PFN_ERROR = 1UL << 61; // cannot be mirrored
inline constexpr unsigned HMM_PFN_ORDER_SHIFT = 56; // bits 56..60: order of the CPU mapping
inline constexpr u64 HMM_PFN_REQ_FAULT = HMM_PFN_VALID;
inline constexpr u64 HMM_PFN_REQ_WRITE = HMM_PFN_WRITE;

struct hmm_range {
    mmu_interval_notifier *notifier; // covers the range, gives the address space
    unsigned long sequence;          // notifier sequence read before the call
    unsigned long start;             // page-aligned
    unsigned long end;
    u64 *page_words;                 // one per page: requests in, results out
    u64 default_request;             // requested for every page
    u64 request_mask;                // per-page request bits honoured
    void *device_owner;              // owner of device-private memory (none here)
};

// What a page or a run of pages needs.
inline constexpr unsigned HMM_NEED_FAULT = 1U << 0;
inline constexpr unsigned HMM_NEED_WRITE_FAULT = 1U << 1;

// The fault a page needs given the CPU's flags for it (valid, writable).
unsigned hmm_pte_need_fault(const hmm_range *range, u64 word, u64 cpu_flags);
// The union over n words.
unsigned hmm_range_need_fault(const hmm_range *range, const u64 *words, unsigned long n, u64 cpu_flags);

static inline u64 hmm_pfn_flags_order(unsigned order) { return (u64)order << HMM_PFN_ORDER_SHIFT; }

// What the walk met at one page-table slot.
enum class hmm_entry {
    none,      // empty slot
    present,   // maps a page (possibly made inaccessible: protnone)
    swap,      // an ordinary swap entry
    migration, // under migration
    other,     // any other non-present special entry
};

struct hmm_entry_view {
    hmm_entry kind;
    unsigned long pfn;
    bool writable;
    bool protnone;    // present but inaccessible: no flags
    bool normal_page; // backed by a page descriptor (or the zero page)
};

// Outcome of a step of the walk.
enum class hmm_step {
    filled,       // the words are written
    fault,        // fault [addr, end) in (write fault when *write is set), then restart
    wait_busy,    // wait for the migration to finish, then answer -EBUSY
    fail,         // -EFAULT
};

// One PTE-level slot: fills *word or says what to do.
hmm_step hmm_pte_step(const hmm_range *range, u64 *word, const hmm_entry_view &e, bool *write);
// A hole of n pages: inside an area it becomes 0 or is faulted in; outside
// any area it becomes error words, or -EFAULT when a fault is asked for.
hmm_step hmm_hole_step(const hmm_range *range, u64 *words, unsigned long n, bool in_area, bool *write);
// An area the walk may not look into (not readable, I/O or raw frames):
// error words, or -EFAULT when a fault is asked for.
hmm_step hmm_skip_area_step(const hmm_range *range, u64 *words, unsigned long n);
// A block (huge) mapping of n pages from base pfn with the given order.
hmm_step hmm_block_step(const hmm_range *range, u64 *words, unsigned long n, unsigned long pfn, bool present,
                        bool writable, bool protnone, unsigned order, bool *write);
// Faulting a run in: -EPERM when a write is needed but the area forbids
// writes, -EFAULT when a page's fault failed, else -EBUSY (walk again).
// fault_page answers whether the page at addr was faulted in.
template <class FaultPage>
int hmm_fault_run(unsigned long addr, unsigned long end, bool write, bool area_writable, FaultPage fault_page)
{
    if (write && !area_writable)
        return -EPERM;
    for (; addr < end; addr += 4096UL)
        if (!fault_page(addr, write))
            return -EFAULT;
    return -EBUSY; // the walk restarts and reads the new entries
}

// The retry loop: walk [*last, end) until the walk stops asking for a
// retry, answering -EBUSY as soon as the notifier's sequence moved. The walk
// advances *last past the pages whose words it has written for good.
template <class SeqChanged, class Walk>
int hmm_range_fault_loop(hmm_range *range, unsigned long *last, SeqChanged seq_changed, Walk walk)
{
    int ret;
    *last = range->start;
    do {
        if (seq_changed())
            return -EBUSY;
        ret = walk(*last, range->end);
    } while (ret == -EBUSY);
    return ret;
}
