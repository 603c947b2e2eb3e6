// The interval tree of chain records: overlap queries by page offset.
#include "rmap_fixture.h"
#include <algorithm>

namespace {
// The tree links raw pointers, so areas and records are held through unique_ptr: their addresses
// stay put when the vectors grow.
struct tree_fixture {
    std::vector<std::unique_ptr<test_area>> areas;
    std::vector<std::unique_ptr<anon_vma_chain>> avcs;
    rb_root_cached root = RB_ROOT_CACHED;
    // Both bounds are inclusive page offsets: add(5, 14) makes a 10-page area at offset 5.
    anon_vma_chain *add(unsigned long first, unsigned long last)
    {
        areas.push_back(std::make_unique<test_area>(first, last - first + 1));
        avcs.push_back(std::make_unique<anon_vma_chain>());
        anon_vma_chain *avc = avcs.back().get();
        // The area must be attached before the insert, because the tree takes the record's
        // interval from it.
        avc->vma = &areas.back()->vma;
        anon_vma_interval_tree_insert(avc, &root);
        return avc;
    }
    std::vector<anon_vma_chain *> query(unsigned long first, unsigned long last)
    {
        std::vector<anon_vma_chain *> out;
        anon_vma_chain *avc;
        anon_vma_interval_tree_foreach(avc, &root, first, last) out.push_back(avc);
        return out;
    }
};
} // namespace

TEST(AnonVmaTree, OverlapQueries)
{
    tree_fixture t;
    anon_vma_chain *a = t.add(0, 9), *b = t.add(5, 14), *c = t.add(20, 29);
    struct {
        unsigned long first, last;
        std::vector<anon_vma_chain *> want;
    } cases[] = {
        {10, 19, {b}},
        {30, 40, {}},
        {0, 100, {a, b, c}},
        {9, 9, {a, b}},
        {29, 29, {c}},
        {15, 19, {}},
    };
    // Comparing vectors checks the order of the results as well as the set: lower starts come
    // first.
    for (auto &cs : cases)
        EXPECT_EQ(t.query(cs.first, cs.last), cs.want) << cs.first << "-" << cs.last;
}

TEST(AnonVmaTree, EqualStartsKeepInsertionOrderAndRemovalUpdatesBounds)
{
    tree_fixture t;
    anon_vma_chain *a = t.add(10, 19), *b = t.add(10, 19), *c = t.add(10, 19), *big = t.add(0, 99);
    // big went in last but starts at 0, so it leads; the three equal starts follow in the order
    // they were added.
    EXPECT_EQ(t.query(10, 10), (std::vector<anon_vma_chain *>{big, a, b, c}));
    anon_vma_interval_tree_remove(big, &t.root);
    // Only big reached past offset 19, so with it gone nothing may overlap 50-60.
    EXPECT_TRUE(t.query(50, 60).empty());
    anon_vma_interval_tree_remove(b, &t.root);
    EXPECT_EQ(t.query(0, 100), (std::vector<anon_vma_chain *>{a, c}));
}

// Many random intervals against a linear scan.
TEST(AnonVmaTree, MatchesLinearScan)
{
    tree_fixture t;
    std::vector<std::pair<unsigned long, anon_vma_chain *>> all;
    unsigned seed = 12345;
    // The fixed seed and wrapping unsigned arithmetic repeat the same sequence on each run; the
    // shift drops the low 16 bits.
    auto rnd = [&]() { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (int i = 0; i < 300; i++) {
        unsigned long first = rnd() % 1000, len = rnd() % 50 + 1;
        all.push_back({first, t.add(first, first + len - 1)});
    }
    // Takes out entries 0, 3, ... 99, 34 of the 300. They stay in the all list, so the linear
    // count below must skip the same indices.
    for (int i = 0; i < 100; i += 3)
        anon_vma_interval_tree_remove(all[i].second, &t.root);
    for (int q = 0; q < 200; q++) {
        unsigned long first = rnd() % 1100, last = first + rnd() % 80;
        auto got = t.query(first, last);
        size_t want = 0;
        for (int i = 0; i < 300; i++) {
            if (i < 100 && i % 3 == 0)
                continue;
            anon_vma_chain *avc = all[i].second;
            unsigned long s = avc->vma->vm_pgoff, e = s + vma_pages(avc->vma) - 1;
            // Closed intervals overlap when each starts no later than the other ends: 10-19 meets
            // a query of 19-25 because 10 <= 25 and 19 >= 19.
            if (s <= last && e >= first)
                want++;
        }
        EXPECT_EQ(got.size(), want);
        // Equal starts pass in either order here; insertion order among them is left to the test
        // above.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](anon_vma_chain *x, anon_vma_chain *y) {
            return x->vma->vm_pgoff < y->vma->vm_pgoff;
        }));
    }
}
