/*
 * Checks the vmalloc allocator's own bookkeeping around every test. The helpers copy its lists and
 * trees into vectors of start and end pairs, so that two views of the same ranges can be compared
 * directly. check_invariants() does this for the busy, purge and free sets together, and TearDown
 * calls it after forcing the lazy purge and checking that all pages came back.
 */
#pragma once
// Shared set-up of the vmalloc host tests: one vmalloc_init for the
// program, and after every test the check that everything was given back
// and the trees are consistent.
#include "../../../mm/vmalloc_internal.h"
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <host/support.h>
#include <host/vmalloc.h>
#include <host/pages.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <utility>
#include <vector>

using range = std::pair<unsigned long, unsigned long>;

static inline std::vector<range> ranges(list_head *head)
{
    std::vector<range> out;
    vmap_area *va;
    list_for_each_entry(va, head, list)
        out.emplace_back(va->va_start, va->va_end);
    return out;
}

// Largest free size below node, recomputed from scratch; checks that every
// node's stored summary agrees.
static inline unsigned long check_subtree(rb_node *n, int *bad)
{
    if (!n)
        return 0;
    vmap_area *va = rb_entry(n, vmap_area, rb_node);
    unsigned long l = check_subtree(n->rb_left, bad), r = check_subtree(n->rb_right, bad);
    // A node of size 0x3000 whose children give 0x1000 and 0x5000 must store 0x5000. The
    // recomputed value is returned, not the stored one, so a wrong child cannot hide a wrong
    // parent.
    unsigned long m = std::max(va->va_end - va->va_start, std::max(l, r));
    if (m != va->subtree_max_size)
        (*bad)++;
    return m;
}

static inline std::vector<range> inorder(rb_root *root)
{
    std::vector<range> out;
    for (rb_node *n = rb_first(root); n; n = rb_next(n)) {
        vmap_area *va = rb_entry(n, vmap_area, rb_node);
        out.emplace_back(va->va_start, va->va_end);
    }
    return out;
}

static inline void check_invariants()
{
    // All three locks are held while the sets are copied, so a range moving from one set to
    // another is neither missed nor seen twice.
    spin_lock(&vmap_area_lock);
    spin_lock(&purge_vmap_area_lock);
    spin_lock(&free_vmap_area_lock);
    std::vector<range> busy = ranges(&vmap_area_list), purge = ranges(&purge_vmap_area_list),
                       free_ = ranges(&free_vmap_area_list);
    EXPECT_EQ(inorder(&vmap_area_root), busy);
    EXPECT_EQ(inorder(&free_vmap_area_root), free_);
    int bad = 0;
    check_subtree(free_vmap_area_root.rb_node, &bad);
    EXPECT_EQ(bad, 0) << "stale subtree_max_size";
    // The comparison is strict because adjacent free ranges must have been merged: {1,5} followed
    // by {5,9} fails, {1,5} followed by {6,9} passes.
    for (size_t i = 1; i < free_.size(); i++)
        EXPECT_LT(free_[i - 1].second, free_[i].first) << "free ranges touch or overlap";
    std::vector<range> all = busy;
    all.insert(all.end(), purge.begin(), purge.end());
    all.insert(all.end(), free_.begin(), free_.end());
    std::stable_sort(all.begin(), all.end());
    // Across the sets, touching is normal, since a busy range may end where a free one begins;
    // only overlap is an error.
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_LE(all[i - 1].second, all[i].first) << "ranges overlap";
    spin_unlock(&free_vmap_area_lock);
    spin_unlock(&purge_vmap_area_lock);
    spin_unlock(&vmap_area_lock);
}

class VmallocTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool initialised;
        if (!initialised) {
            vmalloc_init();
            initialised = true;
        }
    }
    void SetUp() override
    {
        host_log_take();
        host_tlb = {};
        pages_before = host_pages_allocated();
    }
    void TearDown() override
    {
        // Lazily freed ranges stay out of the free list until they are purged, so the checks below
        // would fail without this call.
        purge_vmap_area_lazy();
        // everything handed out was given back: one free range, no pages
        EXPECT_TRUE(list_empty(&vmap_area_list));
        EXPECT_EQ(ranges(&free_vmap_area_list), (std::vector<range>{{1UL, ULONG_MAX}}));
        EXPECT_EQ(host_vmap_mapped_pages(), 0u);
        EXPECT_EQ(host_pages_allocated(), pages_before);
        check_invariants();
        // Injected failures are switched off here so that they do not carry over into the next
        // test.
        host_stop_failing_allocations();
        host_pages_fail_after(-1);
        host_vmap_fail_after(-1);
    }
    long pages_before = 0;
};
