// The interval tree of a file's areas: overlap queries, insertion order of
// equal keys, removal, and agreement with a brute-force scan under a random
// workload.
#include <ovrel/mm.h>
#include <random>
#include <vector>
#include <set>

namespace {

// An area covering file pages [first, last].
vm_area_struct make_area(unsigned long first, unsigned long last)
{
    vm_area_struct v = {};
    v.vm_pgoff = first;
    v.vm_start = 0x100000;
    // The last page is inclusive, hence the + 1: pages 0 to 9 make ten pages.
    v.vm_end = v.vm_start + ((last - first + 1) << PAGE_SHIFT);
    return v;
}

std::vector<vm_area_struct *> query(rb_root_cached *root, unsigned long first, unsigned long last)
{
    std::vector<vm_area_struct *> out;
    vm_area_struct *v;
    vma_interval_tree_foreach(v, root, first, last) out.push_back(v);
    return out;
}

} // namespace

TEST(VmaIntervalTree, OverlapQueries)
{
    rb_root_cached root = RB_ROOT_CACHED;
    vm_area_struct a = make_area(0, 9), b = make_area(5, 14), c = make_area(20, 29);
    // The last area goes in first, so the order of the results below must come from the tree and
    // not from the calls.
    vma_interval_tree_insert(&c, &root);
    vma_interval_tree_insert(&a, &root);
    vma_interval_tree_insert(&b, &root);
    // Both ends are inclusive: a stops at page 9 and c starts at page 20, so both just miss the
    // query.
    EXPECT_EQ(query(&root, 10, 19), std::vector<vm_area_struct *>{&b});
    EXPECT_TRUE(query(&root, 30, 40).empty());
    EXPECT_EQ(query(&root, 0, 100), (std::vector<vm_area_struct *>{&a, &b, &c}));
    EXPECT_EQ(query(&root, 9, 9), (std::vector<vm_area_struct *>{&a, &b}));
    vma_interval_tree_remove(&c, &root);
    EXPECT_TRUE(query(&root, 20, 29).empty());
    vma_interval_tree_remove(&a, &root);
    vma_interval_tree_remove(&b, &root);
    EXPECT_TRUE(query(&root, 0, ~0UL).empty());
}

TEST(VmaIntervalTree, InsertAfterKeepsOrder)
{
    rb_root_cached root = RB_ROOT_CACHED;
    vm_area_struct areas[6];
    for (int i = 0; i < 4; i++) {
        // Gives [0, 4], [3, 7], [6, 10] and [9, 13], so page 3 lies in the first two only.
        areas[i] = make_area((unsigned long)i * 3, (unsigned long)i * 3 + 4);
        vma_interval_tree_insert(&areas[i], &root);
    }
    // copies of area 1, as fork makes them, follow it in order
    areas[4] = areas[1];
    vma_interval_tree_insert_after(&areas[4], &areas[1], &root);
    areas[5] = areas[1];
    // Placed after the first copy; after area 1 itself it would come out ahead of areas[4].
    vma_interval_tree_insert_after(&areas[5], &areas[4], &root);
    EXPECT_EQ(query(&root, 3, 3), (std::vector<vm_area_struct *>{&areas[0], &areas[1], &areas[4], &areas[5]}));
}

TEST(VmaIntervalTree, MatchesBruteForce)
{
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(7);
    rb_root_cached root = RB_ROOT_CACHED;
    // The tree keeps pointers to these elements, so the vector must not be resized while any are
    // inserted.
    std::vector<vm_area_struct> pool(300);
    std::vector<bool> in(pool.size());
    for (int step = 0; step < 3000; step++) {
        size_t i = rng() % pool.size();
        if (in[i]) {
            vma_interval_tree_remove(&pool[i], &root);
            in[i] = false;
        } else {
            unsigned long first = rng() % 1000;
            // The keys are rewritten only while the area is out of the tree; changing them in
            // place would break its order.
            pool[i] = make_area(first, first + rng() % 50);
            vma_interval_tree_insert(&pool[i], &root);
            in[i] = true;
        }
        unsigned long qf = rng() % 1100, ql = qf + rng() % 60;
        auto got = query(&root, qf, ql);
        std::vector<vm_area_struct *> want;
        for (size_t j = 0; j < pool.size(); j++) {
            // Undoes make_area: three pages from page 10 end at 10 + 3 - 1 = 12. A slot not yet
            // filled has length 0, and its end wraps to the maximum when it starts at 0, so in[j]
            // has to rule it out.
            unsigned long f = pool[j].vm_pgoff, l = f + ((pool[j].vm_end - pool[j].vm_start) >> PAGE_SHIFT) - 1;
            // Two closed ranges overlap when each starts no later than the other ends.
            if (in[j] && f <= ql && qf <= l)
                want.push_back(&pool[j]);
        }
        ASSERT_EQ(got.size(), want.size()) << "step " << step;
        // Compared as sets because the scan runs in pool order. The size check before it would
        // catch an area returned twice.
        ASSERT_EQ(std::set<vm_area_struct *>(got.begin(), got.end()),
                  std::set<vm_area_struct *>(want.begin(), want.end()))
            << "step " << step;
        // start order
        for (size_t k = 1; k < got.size(); k++)
            ASSERT_LE(got[k - 1]->vm_pgoff, got[k]->vm_pgoff);
    }
}
