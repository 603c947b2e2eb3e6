// B+tree with 64- and 128-bit keys against a std::map model.
#include <ovrel/btree.h>
#include <ovrel/slab.h>
#include <host/support.h>

namespace {

// Drives the B+tree through insert, update, remove, backward search and merge, and checks the
// answers against known values or a std::map holding the same pairs. The tree module is
// initialised once for the suite, before a test makes a root. The tests pass keys as arrays of
// words with the matching geometry and store pointers made by V. A tree that still holds pairs is
// emptied by the grim visitor before btree_destroy.
struct BtreeTest : ::testing::Test {
    static void SetUpTestSuite() { btree_module_init(); }
};

// The shift keeps the low four bits clear, so V(1) is 0x10, and numbers below 2^60 give distinct
// pointers.
void *V(unsigned long v) { return (void *)(v << 4); }

// Returns the pairs in the order the visitor meets them. The callback becomes a plain function
// pointer and so cannot capture; it reaches the vector through the static out, which makes walk
// unfit for nested or parallel use.
std::vector<std::pair<unsigned long, void *>> walk(btree_root *root)
{
    static std::vector<std::pair<unsigned long, void *>> *out;
    std::vector<std::pair<unsigned long, void *>> v;
    out = &v;
    auto fn = [](void *elem, unsigned long opaque, unsigned long key, size_t index) {
        out->push_back({key, elem});
    };
    // The lambda must first become a function pointer of this exact type, because a lambda object
    // cannot be cast to void *.
    void (*f)(void *, unsigned long, unsigned long, size_t) = fn;
    size_t n = btree_visitor(root, &btree_geo64, 0, visitorl, (void *)f);
    EXPECT_EQ(n, v.size());
    return v;
}

TEST_F(BtreeTest, EmptySplitAndShrink)
{
    btree_root root;
    ASSERT_EQ(btree_init(&root), 0);
    unsigned long k = 5;
    EXPECT_EQ(btree_lookup(&root, &btree_geo64, &k), nullptr);
    EXPECT_EQ(btree_remove(&root, &btree_geo64, &k), nullptr);
    EXPECT_EQ(btree_last(&root, &btree_geo64, &k), nullptr);
    EXPECT_EQ(btree_update(&root, &btree_geo64, &k, V(1)), -ENOENT);

    // A leaf holds 8 pairs here, so the ninth insert is the one that forces the split.
    for (unsigned long i = 1; i <= 9; i++) {
        k = i;
        ASSERT_EQ(btree_insert(&root, &btree_geo64, &k, V(i), GFP_KERNEL), 0);
    }
    // the root leaf split into leaves of 4 and 5 pairs under a new root
    ASSERT_EQ(root.height, 2);
    // Node words 0 to 7 are keys and 8 to 15 the values or children, so words 8 and 9 are the
    // root's two leaves.
    unsigned long *left = (unsigned long *)root.node[8], *right = (unsigned long *)root.node[9];
    int fl = 0, fr = 0;
    // Counting up to the first null works because the stored values are non-null and fill the
    // slots from the front.
    while (fl < 8 && left[8 + fl])
        fl++;
    while (fr < 8 && right[8 + fr])
        fr++;
    EXPECT_EQ(fl + fr, 9);
    EXPECT_EQ(std::min(fl, fr), 4);
    EXPECT_EQ(root.node[0], 5UL); // smallest key of child 0 (larger keys first)

    k = 0;
    EXPECT_EQ(btree_last(&root, &btree_geo64, &k), V(9));
    EXPECT_EQ(k, 9UL);
    // The search is strictly below the key given, so 6 finds 5, and k is overwritten with the key
    // found.
    k = 6;
    EXPECT_EQ(btree_get_prev(&root, &btree_geo64, &k), V(5));
    EXPECT_EQ(k, 5UL);
    k = 0;
    EXPECT_EQ(btree_get_prev(&root, &btree_geo64, &k), nullptr);
    // Key 1 is the smallest one stored, so nothing lies before it.
    k = 1;
    EXPECT_EQ(btree_get_prev(&root, &btree_geo64, &k), nullptr);

    // removing down to 8 pairs merges the leaves; the root is replaced
    k = 9;
    EXPECT_EQ(btree_remove(&root, &btree_geo64, &k), V(9));
    k = 8;
    EXPECT_EQ(btree_remove(&root, &btree_geo64, &k), V(8));
    EXPECT_EQ(root.height, 1);
    for (unsigned long i = 1; i <= 7; i++) {
        k = i;
        EXPECT_EQ(btree_lookup(&root, &btree_geo64, &k), V(i));
    }
    // With no callback the visitor still counts and frees the pairs: 9 inserted less 2 removed
    // leaves 7.
    EXPECT_EQ(btree_grim_visitor(&root, &btree_geo64, 0, nullptr, nullptr), 7u);
    EXPECT_EQ(root.node, nullptr);
    btree_destroy(&root);
}

TEST_F(BtreeTest, DifferentialRandomOperations)
{
    btree_root root;
    ASSERT_EQ(btree_init(&root), 0);
    std::map<unsigned long, void *> model;
    std::mt19937_64 rng(77);
    for (int step = 0; step < 20000; step++) {
        // Drawing 20000 times from 2000 keys makes hits on stored keys as common as misses.
        unsigned long k = 1 + rng() % 2000;
        // The calls get a copy, so k stays valid for the model whatever they write through the
        // pointer.
        unsigned long kk = k;
        if (rng() % 3) {
            if (model.count(k)) {
                // A stored key goes to update, so insert never sees a duplicate.
                ASSERT_EQ(btree_update(&root, &btree_geo64, &kk, V(step)), 0);
            } else {
                ASSERT_EQ(btree_insert(&root, &btree_geo64, &kk, V(step), GFP_KERNEL), 0);
            }
            model[k] = V(step);
        } else {
            // The count comes first because model[k] alone would add a null entry for a missing
            // key.
            void *want = model.count(k) ? model[k] : nullptr;
            ASSERT_EQ(btree_remove(&root, &btree_geo64, &kk), want);
            model.erase(k);
        }
        if (step % 2000 == 0) {
            auto v = walk(&root);
            std::vector<std::pair<unsigned long, void *>> m(model.rbegin(), model.rend());
            ASSERT_EQ(v, m); // descending key order
            // The probes take in both ends: nothing lies below 1, and 2001 is above all keys, so
            // it must find the largest.
            for (unsigned long q : {1UL, 500UL, 1999UL, 2001UL}) {
                unsigned long kq = q;
                void *got = btree_get_prev(&root, &btree_geo64, &kq);
                // lower_bound gives the first key not below q, so the entry before it is the
                // largest key below q. An empty model also ends up at begin().
                auto it = model.lower_bound(q);
                if (it == model.begin()) {
                    ASSERT_EQ(got, nullptr);
                } else {
                    --it;
                    ASSERT_EQ(got, it->second);
                    ASSERT_EQ(kq, it->first);
                }
            }
        }
    }
    btree_grim_visitor(&root, &btree_geo64, 0, nullptr, nullptr);
    btree_destroy(&root);
}

TEST_F(BtreeTest, Keys128AndMerge)
{
    btree_root a, b;
    ASSERT_EQ(btree_init(&a), 0);
    ASSERT_EQ(btree_init(&b), 0);
    for (unsigned long i = 1; i <= 30; i++) {
        // Word 0 repeats across keys while word 1 is unique, so both words matter to the order.
        // Odd i go to a and even i to b, which leaves the merge no duplicates.
        unsigned long k[2] = {i % 3, i};
        ASSERT_EQ(btree_insert(i % 2 ? &a : &b, &btree_geo128, k, V(i), GFP_KERNEL), 0);
    }
    unsigned long k[2] = {2, 29};
    EXPECT_EQ(btree_lookup(&a, &btree_geo128, k), V(29));
    k[0] = 1; // word 0 is compared first
    EXPECT_EQ(btree_lookup(&a, &btree_geo128, k), nullptr);
    ASSERT_EQ(btree_merge(&a, &b, &btree_geo128, GFP_KERNEL), 0);
    // The merge moves the pairs over and leaves b empty.
    EXPECT_EQ(btree_last(&b, &btree_geo128, k), nullptr);
    for (unsigned long i = 1; i <= 30; i++) {
        unsigned long kk[2] = {i % 3, i};
        ASSERT_EQ(btree_lookup(&a, &btree_geo128, kk), V(i));
    }
    unsigned long last[2];
    EXPECT_EQ(btree_last(&a, &btree_geo128, last), V(29)); // {2, 29} is the largest
    EXPECT_EQ(btree_grim_visitor(&a, &btree_geo128, 0, nullptr, nullptr), 30u);
    btree_destroy(&a);
    btree_destroy(&b);
}

TEST_F(BtreeTest, AllocationFailureKeepsContents)
{
    btree_root root;
    ASSERT_EQ(btree_init(&root), 0);
    unsigned long k;
    int err = 0;
    std::mt19937_64 rng(5);
    std::map<unsigned long, void *> model;
    for (int round = 0; round < 300; round++) {
        k = 1 + rng() % 100000;
        // Keys already stored are skipped, so the one error an insert may give is -ENOMEM.
        if (model.count(k))
            continue;
        host_fail_allocations_after(rng() % 2);
        // A sleeping insert would wait in the node pool for memory that
        // never comes back here: only a non-sleeping one can fail.
        err = btree_insert(&root, &btree_geo64, &k, V(k), GFP_NOWAIT);
        host_stop_failing_allocations();
        ASSERT_TRUE(err == 0 || err == -ENOMEM);
        if (!err)
            model[k] = V(k);
        // Looking up the whole model in each round ties a pair lost in a failed split to the
        // insert that lost it.
        for (auto &[mk, mv] : model) {
            unsigned long q = mk;
            ASSERT_EQ(btree_lookup(&root, &btree_geo64, &q), mv);
        }
        unsigned long q = k;
        if (err)
            ASSERT_EQ(btree_lookup(&root, &btree_geo64, &q), nullptr);
    }
    // The count also shows that failed inserts left no extra pairs behind.
    EXPECT_EQ(btree_grim_visitor(&root, &btree_geo64, 0, nullptr, nullptr), model.size());
    btree_destroy(&root);
}

} // namespace
