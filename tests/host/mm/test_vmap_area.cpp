// The vmap address-space allocator over the (simulated) vmalloc range:
// placement, alignment, lazy freeing and purging, notifiers, failure paths,
// and the tree invariants under a random workload.
#include "vmalloc_fixture.h"
#include <ovrel/notifier.h>
#include <ovrel/err.h>
#include <random>
#include <vector>

TEST_F(VmallocTest, BackToBackAtLowestAddresses)
{
    vmap_area *a = alloc_vmap_area(8192, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    vmap_area *b = alloc_vmap_area(8192, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a->va_start, VMALLOC_START);
    EXPECT_EQ(b->va_start, VMALLOC_START + 8192);
    free_vmap_area_noflush(a);
    free_vmap_area_noflush(b);

    // areas carry a guard page: 12 KB apart
    purge_vmap_area_lazy();
    vm_struct *x = get_vm_area(8192, VM_ALLOC);
    vm_struct *y = get_vm_area(8192, VM_ALLOC);
    ASSERT_TRUE(x && y);
    EXPECT_EQ((unsigned long)x->addr, VMALLOC_START);
    EXPECT_EQ((unsigned long)y->addr, VMALLOC_START + 12288);
    EXPECT_EQ(x->size, 12288UL);
    free_vm_area(x);
    free_vm_area(y);
}

TEST_F(VmallocTest, AlignmentAndRangeLimits)
{
    const unsigned long two_mb = 2UL << 20, base = VMALLOC_START + (64UL << 20);
    struct Case {
        const char *what;
        unsigned long size, align, vstart, vend;
        long expect; // start address, or an error
    } cases[] = {
        {"plain page", 4096, 1, base, base + (1UL << 20), (long)base},
        {"2 MB aligned", 8192, two_mb, base + 4096, base + (8UL << 20), (long)(base + two_mb)},
        {"exact aligned range is not widened", two_mb, two_mb, base, base + two_mb, (long)base},
        {"exact unaligned range cannot hold it", two_mb, two_mb, base + 4096, base + 4096 + two_mb, -EBUSY},
        {"too large for the range", 3 * 4096, 4096, base, base + 2 * 4096, -EBUSY},
        {"last page of the address space", 4096, 4096, ULONG_MAX - 2 * 4096 + 1, ULONG_MAX, (long)(ULONG_MAX - 2 * 4096 + 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmap_area *va = alloc_vmap_area(c.size, c.align, c.vstart, c.vend, NUMA_NO_NODE,
                                        GFP_KERNEL | __GFP_NOWARN);
        if (IS_ERR_VALUE((unsigned long)c.expect)) {
            EXPECT_EQ(PTR_ERR(va), c.expect);
            continue;
        }
        ASSERT_FALSE(IS_ERR(va));
        EXPECT_EQ(va->va_start, (unsigned long)c.expect);
        EXPECT_EQ(va->va_end, (unsigned long)c.expect + c.size);
        EXPECT_EQ(find_vmap_area(va->va_start), va);
        EXPECT_EQ(find_vmap_area(va->va_end - 1), va);
        EXPECT_EQ(find_vmap_area(va->va_end), nullptr); // one past the end
        free_vmap_area_noflush(va);
        purge_vmap_area_lazy();
    }
    check_invariants();
}

TEST_F(VmallocTest, LowestFitReusesHoles)
{
    const unsigned long base = VMALLOC_START;
    vmap_area *v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = alloc_vmap_area((i + 1) * 4096UL, 4096, base, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(v[i]));
    }
    unsigned long hole = v[2]->va_start; // a 3-page hole once freed
    free_vmap_area_noflush(v[2]);
    purge_vmap_area_lazy();

    vmap_area *fits = alloc_vmap_area(2 * 4096, 4096, base, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    vmap_area *too_big = alloc_vmap_area(4 * 4096, 4096, base, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    vmap_area *rest = alloc_vmap_area(4096, 4096, base, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    EXPECT_EQ(fits->va_start, hole);
    EXPECT_EQ(too_big->va_start, v[3]->va_end);
    EXPECT_EQ(rest->va_start, hole + 2 * 4096);
    for (vmap_area *va : {v[0], v[1], v[3], fits, too_big, rest})
        free_vmap_area_noflush(va);
    check_invariants();
}

TEST_F(VmallocTest, LazyFreeMergesAndWaitsForPurge)
{
    vmap_area *a = alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    vmap_area *b = alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    unsigned long a_start = a->va_start, b_end = b->va_end;
    long lazy_before = atomic_long_read(&vmap_lazy_nr);
    free_vmap_area_noflush(a);
    free_vmap_area_noflush(b);

    // one purge entry for both, counted, not reused yet
    auto purge = ranges(&purge_vmap_area_list);
    ASSERT_EQ(purge.size(), 1u);
    EXPECT_EQ(purge[0], std::make_pair(a_start, b_end));
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy_before + 2);
    vmap_area *c = alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    EXPECT_EQ(c->va_start, b_end);

    // the purge flushes once, covering both, and gives the range back
    unsigned long flushes = host_tlb.flushes;
    purge_vmap_area_lazy();
    EXPECT_EQ(host_tlb.flushes, flushes + 1);
    EXPECT_EQ(host_tlb.start, a_start);
    EXPECT_EQ(host_tlb.end, b_end);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy_before);
    auto free_ranges = ranges(&free_vmap_area_list);
    ASSERT_FALSE(free_ranges.empty());
    // the free neighbours merged: [1, a_start + 2 pages) is one range
    EXPECT_EQ(free_ranges[0], std::make_pair(1UL, b_end));
    free_vmap_area_noflush(c);
}

TEST_F(VmallocTest, ExhaustionPurgesThenAsksNotifiers)
{
    const unsigned long s = VMALLOC_START + (128UL << 20), e = s + 4 * 4096;
    vmap_area *full = alloc_vmap_area(4 * 4096, 4096, s, e, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(full));
    free_vmap_area_noflush(full);
    // the lazily freed range is the only room: a purge makes it
    unsigned long flushes = host_tlb.flushes;
    full = alloc_vmap_area(4 * 4096, 4096, s, e, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(full));
    EXPECT_EQ(full->va_start, s);
    EXPECT_EQ(host_tlb.flushes, flushes + 1);

    // a notifier that gives the space back makes the allocator retry
    static vmap_area *blocker;
    static int calls;
    blocker = full;
    calls = 0;
    notifier_block nb = {};
    nb.notifier_call = [](notifier_block *, unsigned long, void *data) {
        calls++;
        if (blocker) {
            free_vmap_area_noflush(blocker);
            blocker = nullptr;
            *(unsigned long *)data += 1;
        }
        return NOTIFY_OK;
    };
    ASSERT_EQ(register_vmap_purge_notifier(&nb), 0);
    vmap_area *again = alloc_vmap_area(4 * 4096, 4096, s, e, NUMA_NO_NODE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(calls, 1);

    // nothing left to give: -EBUSY with the rate-limited report
    host_log_take();
    vmap_area *none = alloc_vmap_area(4096, 4096, s, e, NUMA_NO_NODE, GFP_KERNEL);
    EXPECT_EQ(PTR_ERR(none), -EBUSY);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(host_log_take().find("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size"),
              std::string::npos);
    none = alloc_vmap_area(4096, 4096, s, e, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN);
    EXPECT_EQ(PTR_ERR(none), -EBUSY);
    EXPECT_EQ(host_log_take().find("vmap allocation"), std::string::npos);
    EXPECT_EQ(unregister_vmap_purge_notifier(&nb), 0);
    free_vmap_area_noflush(again);
}

TEST_F(VmallocTest, RefusesBeforeInitAndWithoutRecords)
{
    vmap_initialized = false;
    vmap_area *va = alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    vmap_initialized = true;
    EXPECT_EQ(PTR_ERR(va), -EBUSY);

    host_fail_allocations_after(0);
    va = alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    host_stop_failing_allocations();
    EXPECT_EQ(PTR_ERR(va), -ENOMEM);
}

TEST_F(VmallocTest, OverlapOnMergeWarnsAndLinksNothing)
{
    vmap_area *a = alloc_vmap_area(2 * 4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
    // a record claiming part of a free range cannot be merged into the free tree
    vmap_area *bogus = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
    bogus->va_start = a->va_end;
    bogus->va_end = a->va_end + 4096;
    int warnings = host_warnings();
    spin_lock(&free_vmap_area_lock);
    EXPECT_EQ(merge_or_add_vmap_area_augment(bogus, &free_vmap_area_root, &free_vmap_area_list), nullptr);
    spin_unlock(&free_vmap_area_lock);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("vmalloc bug: 0x"), std::string::npos);
    kmem_cache_free(vmap_area_cachep, bogus);
    free_vmap_area_noflush(a);
    check_invariants();
}

// The lowest aligned start in the free list for the request, by brute
// force over every free range; 0 when none (then a purge may still help).
static unsigned long lowest_fit(unsigned long size, unsigned long align, unsigned long vstart,
                                unsigned long vend)
{
    spin_lock(&free_vmap_area_lock);
    std::vector<range> free_ranges = ranges(&free_vmap_area_list);
    spin_unlock(&free_vmap_area_lock);
    for (const range &f : free_ranges) {
        unsigned long n = ALIGN(std::max(f.first, vstart), align);
        if (n >= vstart && n + size >= n && n + size <= f.second && n + size <= vend)
            return n;
    }
    return 0;
}

// Random allocations and frees with all alignments, lazily freed and
// purged at random points: the trees stay consistent and nothing overlaps.
TEST_F(VmallocTest, RandomWorkloadKeepsInvariants)
{
    std::mt19937_64 rng(12345);
    std::vector<vmap_area *> live;
    const unsigned long s = VMALLOC_START, e = VMALLOC_START + (256UL << 20);
    for (int step = 0; step < 4000; step++) {
        unsigned r = rng() % 10;
        if (r < 6 || live.empty()) {
            unsigned long size = (1 + rng() % 64) * 4096;
            unsigned long align = 1UL << (rng() % 23);
            unsigned long lowest = lowest_fit(size, align, s, e);
            vmap_area *va = alloc_vmap_area(size, align, s, e, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN);
            if (IS_ERR(va)) {
                // (a widened search may pass over a range that fits only
                // by its alignment)
                if (align <= 4096)
                    EXPECT_EQ(lowest, 0UL) << "a free range could hold it";
                continue;
            }
            // never below the lowest fit; exactly there when the search
            // length is not widened by the alignment
            if (lowest && align <= 4096)
                EXPECT_EQ(va->va_start, lowest);
            else if (lowest)
                EXPECT_GE(va->va_start, lowest);
            EXPECT_TRUE(IS_ALIGNED(va->va_start, align));
            EXPECT_GE(va->va_start, s);
            EXPECT_LE(va->va_end, e);
            live.push_back(va);
        } else if (r < 9) {
            size_t i = rng() % live.size();
            free_vmap_area_noflush(live[i]);
            live[i] = live.back();
            live.pop_back();
        } else {
            purge_vmap_area_lazy();
        }
        if (step % 500 == 0)
            check_invariants();
    }
    check_invariants();
    for (vmap_area *va : live)
        free_vmap_area_noflush(va);
}
