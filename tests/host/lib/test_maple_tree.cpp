// Maple tree: lookups, stores, splits and merges, gaps and range allocation,
// the node reserve, failure injection and RCU readers.
#include "../../../lib/maple_tree_internal.h"
#include <host/slab.h>
#include <host/support.h>
#include <chrono>

namespace {

// Turns a small number into a distinct entry that is never null for the values used here and has
// its low four bits clear: P(0) is 0x10 and P(1) is 0x20.
void *P(unsigned long v) { return (void *)((v + 1) << 4); }

// The tree's own invariants, node by node.
struct checker {
    maple_tree *mt;
    // Levels of nodes as the tree reports them. Depth counts from 1 at the root, so leaves must
    // sit at depth == height.
    int height;
    // When set, nodes with too few slots are tolerated.
    bool bulk_ok = false;
    std::string err;

    // Keeps the first failure only, since later ones are often consequences of it. The walk goes
    // on regardless.
    void fail(const std::string &s)
    {
        if (err.empty())
            err = s;
    }

    // Answers the node's largest gap.
    unsigned long node(maple_enode *enode, unsigned long min, unsigned long max, int depth, maple_pnode *expect_parent,
                       bool rightmost)
    {
        // This local hides the method of the same name, which is why the recursion below is
        // written this->node.
        maple_node *node = mte_to_node(enode);
        maple_type type = mte_node_type(enode);
        if (node->parent != expect_parent)
            fail("parent word");
        unsigned long *pivots = ma_pivots(node, type);
        void **slots = ma_slots(node, type);
        // The index of the last slot in use, not a count; the number of slots is end + 1.
        unsigned char end = ma_data_end(node, type, pivots, max);
        bool leaf = depth == height;
        if (leaf != ma_is_leaf(type))
            fail("leaf at the wrong depth");
        if (!leaf && type != mt_inner_type(mt))
            fail("inner node type");
        // The root may hold few slots. Below it a node must hold more than the minimum for its
        // type, or it should have been merged or rebalanced.
        if (depth > 1 && !bulk_ok && end + 1 <= mt_min_slots[type])
            fail("deficient node at depth " + std::to_string(depth));
        unsigned long prev = min, max_gap = 0;
        for (unsigned int i = 0; i <= end; i++) {
            unsigned long s = ma_slot_min(pivots, i, min), e = ma_slot_max(pivots, i, end, max);
            // Slots must tile min..max without holes: each begins right after the previous one
            // ended, and none ends before it begins or beyond the node.
            if (s != prev || e < s || e > max)
                fail("pivots out of order");
            prev = e + 1;
            if (leaf) {
                if (!slots[i]) {
                    // Two neighbouring empty ranges have to be stored as one.
                    if (i && !slots[i - 1])
                        fail("adjacent empty slots");
                    unsigned long g = e - s + 1;
                    // An empty leaf covering 0..ULONG_MAX has a size that wraps to 0, so it counts
                    // as ULONG_MAX. For a gap of 45..59 the size is 15.
                    max_gap = std::max(max_gap, g ? g : ULONG_MAX);
                }
            } else {
                // The child must fill exactly this slot's range, and its parent word must encode
                // this node and slot number. A child is rightmost only if it hangs off the last
                // slot of a rightmost node.
                unsigned long g = this->node((maple_enode *)slots[i], s, e, depth + 1, ma_parent_word(node, i),
                                             rightmost && i == end);
                // Only this node type records a gap per slot. The gaps are still computed for
                // other types, but there is nothing to compare them with.
                if (type == MAPLE_ARANGE_64) {
                    if (node->ma64.gap[i] != g)
                        fail("gap of slot " + std::to_string(i));
                }
                max_gap = std::max(max_gap, g);
            }
        }
        if (ma_slot_max(pivots, end, end, max) != max)
            fail("last slot does not reach the node's max");
        // An empty range at the end of a leaf is accepted only at the right edge of the tree, or
        // when it is the leaf's single slot.
        if (leaf && !slots[end] && !rightmost && end > 0)
            fail("leaf ends on an empty slot");
        if (type == MAPLE_ARANGE_64) {
            unsigned char g = node->ma64.meta.gap;
            // The meta field names the slot with the largest gap, not its size. MAPLE_NO_GAP
            // stands for a size of 0.
            unsigned long recorded = g == MAPLE_NO_GAP ? 0 : node->ma64.gap[g];
            if (recorded != max_gap)
                fail("meta gap");
        }
        return max_gap;
    }

    // Reads the height before the walk, because node() measures every depth against it. A tree
    // that is empty or keeps its entry in the root word has no nodes and must report height 0.
    std::string run()
    {
        height = mt_height(mt);
        void *root = mt->root;
        if (!mt_root_is_node(root)) {
            if (height)
                fail("height of a tree without nodes");
            return err;
        }
        // The root has no parent node; its parent word is the address of the tree with bit 0 set.
        node(mte_safe_root(root), 0, ULONG_MAX, 1, (maple_pnode *)((unsigned long)mt | 1), true);
        return err;
    }
};

// Returns an empty string for a sound tree and otherwise the first broken rule, so comparing with
// "" makes the test output show the reason.
std::string check(maple_tree *mt, bool bulk_ok = false)
{
    checker c{mt, 0, bulk_ok, {}};
    return c.run();
}

// The model: non-empty ranges by first index.
struct range_model {
    // Maps the first index to the last index and the entry. Ranges never overlap, and empty
    // stretches are simply absent.
    std::map<unsigned long, std::pair<unsigned long, void *>> r;
    // Overwrites a..b, keeping what sticks out on either side. With 10..19 present, storing 12..14
    // leaves 10..11, 12..14 and 15..19. A null entry just clears the range.
    void store(unsigned long a, unsigned long b, void *e)
    {
        auto it = r.upper_bound(a);
        if (it != r.begin()) {
            // Of the ranges that start at or before a, only the nearest can still cover a, because
            // ranges do not overlap.
            auto p = std::prev(it);
            if (p->second.first >= a) {
                // Copied first, because trimming or erasing below destroys the old end that the
                // right-hand remainder needs.
                auto old = p->second;
                if (p->first < a)
                    p->second.first = a - 1;
                else
                    r.erase(p);
                if (old.first > b)
                    r[b + 1] = {old.first, old.second};
            }
        }
        // What remains to be removed starts inside a..b. A remainder put back above starts at b +
        // 1 and is therefore left alone.
        it = r.lower_bound(a);
        while (it != r.end() && it->first <= b) {
            auto old = it->second;
            unsigned long s = it->first;
            it = r.erase(it);
            // Only the last range touched can reach past b, so the loop may stop after putting its
            // tail back. b + 1 cannot wrap, as old.first is larger than b.
            if (old.first > b) {
                r[b + 1] = {old.first, old.second};
                break;
            }
            (void)s;
        }
        if (e)
            r[a] = {b, e};
    }
    // Finds the last range starting at or before i and then checks that it reaches i; otherwise i
    // lies in an empty stretch.
    void *load(unsigned long i) const
    {
        auto it = r.upper_bound(i);
        if (it == r.begin())
            return nullptr;
        --it;
        return it->second.first >= i ? it->second.second : nullptr;
    }
};

// Compares every non-empty range of the tree with the model.
std::string compare(maple_tree *mt, const range_model &m)
{
    // Walks tree and model side by side, so an extra, missing or differing range shows up at the
    // first place they part. An empty string means they agree.
    MA_STATE(mas, mt, 0, 0);
    void *entry;
    auto it = m.r.begin();
    mas_for_each(&mas, entry, ULONG_MAX) {
        if (it == m.r.end())
            return "extra range at " + std::to_string(mas.index);
        if (mas.index != it->first || mas.last != it->second.first || entry != it->second.second)
            return "range " + std::to_string(mas.index) + ".." + std::to_string(mas.last) + " vs " +
                   std::to_string(it->first) + ".." + std::to_string(it->second.first);
        ++it;
        // Nothing can follow a range that ends at the largest index, so the walk ends here instead
        // of asking for another entry.
        if (mas.last == ULONG_MAX)
            break;
    }
    if (it != m.r.end())
        return "missing range at " + std::to_string(it->first);
    return "";
}

struct maple_test : ::testing::Test {
    maple_tree mt;
    void SetUp() override { mt_init(&mt); }
    void TearDown() override
    {
        mtree_destroy(&mt);
        // Nodes may be freed through RCU callbacks. Without waiting for those, the leak check
        // below could count nodes that are about to go.
        rcu_barrier();
        EXPECT_EQ(host_kmem_cache_live(maple_node_cache), 0);
    }
};

TEST_F(maple_test, RootForms)
{
    EXPECT_EQ(mtree_load(&mt, 0), nullptr);
    EXPECT_EQ(mtree_store(&mt, 0, P(1), GFP_KERNEL), 0);
    EXPECT_EQ(mt.root, P(1)); // a single entry lives in the root word
    EXPECT_EQ(mtree_load(&mt, 0), P(1));
    EXPECT_EQ(mtree_load(&mt, 1), nullptr);
    // Index 7 is already empty, so storing NULL there must not turn the root word into a node.
    EXPECT_EQ(mtree_store(&mt, 7, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.root, P(1));
    EXPECT_EQ(mtree_erase(&mt, 0), P(1));
    EXPECT_EQ(mt.root, nullptr);

    // storing at 5 into an empty tree: one leaf of three ranges
    EXPECT_EQ(mtree_store(&mt, 5, P(5), GFP_KERNEL), 0);
    ASSERT_TRUE(mt_root_is_node(mt.root));
    EXPECT_EQ(mt_height(&mt), 1u);
    // The walk widens index and last to the whole range around the index looked up. The three
    // ranges are 0..4 empty, 5..5, and 6..ULONG_MAX empty.
    MA_STATE(mas, &mt, 3, 3);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 0UL);
    EXPECT_EQ(mas.last, 4UL);
    mas_set(&mas, 9);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 6UL);
    EXPECT_EQ(mas.last, ULONG_MAX);

    // a node-like entry at index 0 needs a leaf
    mtree_destroy(&mt);
    mt_init(&mt);
    // The state still refers to the tree just destroyed; resetting it makes the next operation
    // start from the root.
    mas_set(&mas, 0);
    // The mas_ store relies on the caller for locking, unlike the mtree_ calls around it.
    mtree_lock(&mt);
    EXPECT_EQ(mas_store_gfp(&mas, XA_ZERO_ENTRY, GFP_KERNEL), 0);
    mtree_unlock(&mt);
    EXPECT_TRUE(mt_root_is_node(mt.root));
    EXPECT_EQ(mtree_load(&mt, 0), nullptr); // the zero entry reads as NULL
    // The lower-level walk shows the stored zero entry that mtree_load hides.
    mas_set(&mas, 0);
    EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY);

    // arguments the locked interface refuses
    int w = host_warnings();
    EXPECT_EQ(mtree_store(&mt, 1, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(host_warnings(), w + 1);
    // The last index, 4, lies below the first, 5.
    EXPECT_EQ(mtree_store_range(&mt, 5, 4, P(1), GFP_KERNEL), -EINVAL);
}

TEST_F(maple_test, EmptyRangesMergeAndWholeRangeStores)
{
    for (unsigned long i = 0; i < 10; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, P(i), GFP_KERNEL), 0);
    // Erasing at any index removes the whole range that covers it, here 50..54.
    EXPECT_EQ(mtree_erase(&mt, 52), P(5));
    MA_STATE(mas, &mt, 50, 50);
    EXPECT_EQ(mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 45UL); // 45..59 is one empty range
    EXPECT_EQ(mas.last, 59UL);
    EXPECT_EQ(check(&mt), "");

    // One range over all indexes still needs a leaf, hence height 1. Storing NULL over the same
    // range empties the root word instead.
    EXPECT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, P(99), GFP_KERNEL), 0);
    EXPECT_EQ(mt_height(&mt), 1u);
    EXPECT_EQ(mtree_load(&mt, 12345), P(99));
    EXPECT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(maple_test, SplitsAndMerges)
{
    // 16 ranges fill the root leaf; one more splits it under a new root
    for (unsigned long i = 0; i < 8; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, P(i), GFP_KERNEL), 0);
    // Eight touching ranges and the empty tail take nine slots, which fit one leaf.
    EXPECT_EQ(mt_height(&mt), 1u);
    for (unsigned long i = 8; i < 20; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, P(i), GFP_KERNEL), 0);
    EXPECT_EQ(mt_height(&mt), 2u);
    EXPECT_EQ(check(&mt), "");
    // grow to several levels, then erase nearly everything
    for (unsigned long i = 20; i < 3000; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, P(i), GFP_KERNEL), 0);
    EXPECT_GE(mt_height(&mt), 3u);
    EXPECT_EQ(check(&mt), "");
    for (unsigned long i = 0; i < 2999; i++) {
        ASSERT_EQ(mtree_erase(&mt, i * 10), P(i)) << i;
        // Checking visits the whole tree, so it is done on a sample of the steps only.
        if (i % 97 == 0)
            ASSERT_EQ(check(&mt), "") << i;
    }
    EXPECT_EQ(check(&mt), "");
    // With a single entry left, repeated merging must have shrunk the tree back to one leaf.
    EXPECT_EQ(mt_height(&mt), 1u);
    EXPECT_EQ(mtree_load(&mt, 29990), P(2999));
}

TEST_F(maple_test, SpanningStoresReplaceManyLeaves)
{
    range_model m;
    for (unsigned long i = 0; i < 2000; i++) {
        ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 2, P(i), GFP_KERNEL), 0);
        m.store(i * 4, i * 4 + 2, P(i));
    }
    long live = host_kmem_cache_live(maple_node_cache);
    // Both ends cut into a stored range: 100..102 keeps only 100, and 7000..7002 keeps only 7002.
    // Everything between them is replaced by one entry.
    ASSERT_EQ(mtree_store_range(&mt, 101, 7001, P(5000), GFP_KERNEL), 0);
    m.store(101, 7001, P(5000));
    EXPECT_EQ(check(&mt), "");
    EXPECT_EQ(compare(&mt, m), "");
    // The leaves between the two ends must have been given back, not just unlinked.
    EXPECT_LT(host_kmem_cache_live(maple_node_cache), live);
    // Clears across the big entry as well. 48..50 is trimmed to 48..49 and 7500..7502 to
    // 7501..7502.
    ASSERT_EQ(mtree_store_range(&mt, 50, 7500, nullptr, GFP_KERNEL), 0);
    m.store(50, 7500, nullptr);
    EXPECT_EQ(check(&mt), "");
    EXPECT_EQ(compare(&mt, m), "");
}

TEST_F(maple_test, Iteration)
{
    EXPECT_EQ(mtree_store_range(&mt, 10, 19, P(1), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_store_range(&mt, 30, 39, P(2), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_store_range(&mt, 100, ULONG_MAX, P(3), GFP_KERNEL), 0);

    unsigned long index = 0;
    EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), P(1));
    // A successful find moves index one past the range found, 19 + 1, so that the next call
    // continues behind it.
    EXPECT_EQ(index, 20UL);
    EXPECT_EQ(mt_find(&mt, &index, 29), nullptr);
    EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), P(2));
    EXPECT_EQ(mt_find_after(&mt, &index, ULONG_MAX), P(3));
    EXPECT_EQ(index, 0UL); // past the largest index
    // An index of 0 tells mt_find_after that the previous step wrapped, so it stops, where a plain
    // mt_find would start over.
    EXPECT_EQ(mt_find_after(&mt, &index, ULONG_MAX), nullptr);

    MA_STATE(mas, &mt, 15, 15);
    // Index 15 lies inside the first range, so the next entry is the second one, not the first.
    EXPECT_EQ(mas_next(&mas, ULONG_MAX), P(2));
    EXPECT_EQ(mas.index, 30UL);
    EXPECT_EQ(mas_next(&mas, ULONG_MAX), P(3));
    EXPECT_EQ(mas_next(&mas, ULONG_MAX), nullptr); // the range ends at ULONG_MAX
    // Running off the end left the state on the last entry, so stepping back gives the one before
    // it.
    EXPECT_EQ(mas_prev(&mas, 0), P(2));
    EXPECT_EQ(mas_prev(&mas, 0), P(1));
    EXPECT_EQ(mas_prev(&mas, 0), nullptr);

    MA_STATE(f, &mt, 50, 50);
    EXPECT_EQ(mas_find(&f, 40), nullptr); // index above max: no walk
    mas_set(&f, 0);
    EXPECT_EQ(mas_find(&f, ULONG_MAX), P(1));
    // A pause gives up the position in the tree but remembers the range, so the search resumes
    // after 10..19.
    mas_pause(&f);
    EXPECT_EQ(mas_find(&f, ULONG_MAX), P(2));
    MA_STATE(r, &mt, 99, 99);
    // Index 99 is in the empty stretch 40..99, so the backward search lands on 30..39.
    EXPECT_EQ(mas_find_rev(&r, 0), P(2));
    EXPECT_EQ(r.index, 30UL);
    mas_pause(&r);
    EXPECT_EQ(mas_find_rev(&r, 0), P(1));

    MA_STATE(z, &mt, 0, 0);
    EXPECT_EQ(mas_prev(&z, 0), nullptr);
    EXPECT_TRUE(mas_is_none(&z));
    EXPECT_EQ(mt_next(&mt, 10, ULONG_MAX), P(2));
    EXPECT_EQ(mt_prev(&mt, 35, 0), P(1));
}

TEST(maple_gaps, EmptyAreaSearchesAndAllocation)
{
    maple_tree mt;
    // The searches for free space below need the per-slot gaps that this flag makes the tree keep.
    mt_init_flags(&mt, MAPLE_FLAG_ALLOC_RANGE);
    MA_STATE(mas, &mt, 0, 0);
    EXPECT_EQ(mas_empty_area(&mas, 0, 100, 10), 0);
    EXPECT_EQ(mas.index, 0UL);
    EXPECT_EQ(mas.last, 9UL);
    // The reverse search takes the highest fit and counts the upper bound as usable: 91..100 is
    // ten indexes.
    EXPECT_EQ(mas_empty_area_rev(&mas, 0, 100, 10), 0);
    EXPECT_EQ(mas.index, 91UL);
    EXPECT_EQ(mas.last, 100UL);
    // A window of a single index is refused, even for size 1.
    EXPECT_EQ(mas_empty_area(&mas, 5, 5, 1), -EINVAL);

    unsigned long start;
    EXPECT_EQ(mtree_alloc_range(&mt, &start, P(1), 11, 0, 10, GFP_KERNEL), -EINVAL); // max < size
    // The reverse form includes its upper bound, so 0..10 offers exactly the eleven indexes
    // wanted.
    EXPECT_EQ(mtree_alloc_rrange(&mt, &start, P(1), 11, 0, 10, GFP_KERNEL), 0);
    EXPECT_EQ(start, 0UL);
    EXPECT_EQ(mtree_erase(&mt, 0), P(1));

    int w = host_warnings();
    EXPECT_EQ(mtree_alloc_range(&mt, &start, xa_mk_internal(5), 1, 0, 100, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(host_warnings(), w + 1);
    maple_tree plain;
    mt_init(&plain);
    // A tree without the allocation flag refuses to allocate.
    EXPECT_EQ(mtree_alloc_range(&plain, &start, P(1), 1, 0, 100, GFP_KERNEL), -EINVAL);

    // random allocations and frees against a model of occupied ranges
    range_model m;
    // The fixed seed makes a failing step repeatable.
    std::mt19937_64 rng(7);
    const unsigned long space = 1UL << 16;
    for (int step = 0; step < 3000; step++) {
        unsigned long size = 1 + rng() % 64;
        unsigned long lo = rng() % (space / 2), hi = lo + rng() % space;
        bool rev = rng() & 1;
        int ret = rev ? mtree_alloc_rrange(&mt, &start, P(step), size, lo, hi, GFP_KERNEL)
                      : mtree_alloc_range(&mt, &start, P(step), size, lo, hi, GFP_KERNEL);
        // the model's answer: lowest (highest) free run inside the window
        unsigned long wlast = rev ? hi : hi - 1;
        auto run_free = [&](unsigned long s) {
            for (unsigned long i = s; i < s + size; i++)
                if (m.load(i))
                    return false;
            return true;
        };
        // Stays negative when no free run is found, which must match -EBUSY from the tree.
        long expect = -1;
        if (rev) {
            for (unsigned long s = wlast - size + 1;; s--) {
                if (run_free(s)) {
                    expect = s;
                    break;
                }
                if (s == lo)
                    break;
            }
        } else {
            for (unsigned long s = lo; s + size - 1 <= wlast; s++) {
                if (run_free(s)) {
                    expect = s;
                    break;
                }
            }
        }
        if (expect < 0) {
            ASSERT_EQ(ret, -EBUSY) << step;
        } else {
            ASSERT_EQ(ret, 0) << step;
            ASSERT_EQ(start, (unsigned long)expect) << step << (rev ? " rev" : " fwd");
            m.store(start, start + size - 1, P(step));
        }
        // About one step in three frees a random range, so that gaps reappear in the middle of
        // occupied space.
        if (rng() % 3 == 0 && !m.r.empty()) {
            auto it = std::next(m.r.begin(), rng() % m.r.size());
            EXPECT_EQ(mtree_erase(&mt, it->first), it->second.second);
            m.r.erase(it);
        }
        if (step % 100 == 0) {
            ASSERT_EQ(check(&mt), "") << step;
            ASSERT_EQ(compare(&mt, m), "") << step;
        }
    }
    mtree_destroy(&mt);
    rcu_barrier();
}

// Random stores and erases of ranges against the model, in every mode.
TEST(maple_model, RandomRangeStoresMatchTheModel)
{
    for (unsigned int flags : {0U, MAPLE_FLAG_RCU, MAPLE_FLAG_ALLOC_RANGE, MAPLE_FLAG_ALLOC_RANGE | MAPLE_FLAG_RCU}) {
        maple_tree mt;
        mt_init_flags(&mt, flags);
        range_model m;
        // Every mode gets its own repeatable sequence.
        std::mt19937_64 rng(42 + flags);
        for (int step = 0; step < 6000; step++) {
            // One draw in four may span up to 5000 indexes and so cross many leaves; the rest stay
            // within 20.
            unsigned long span = (rng() % 4 == 0) ? 1 + rng() % 5000 : 1 + rng() % 20;
            unsigned long a = rng() % 100000;
            if (rng() % 50 == 0)
                a = ULONG_MAX - rng() % 100;
            // Near the top the end would wrap, so it is clamped: a = ULONG_MAX - 3 with span 10
            // gives b = ULONG_MAX.
            unsigned long b = a + span - 1 < a ? ULONG_MAX : a + span - 1;
            // Out of ten draws six store, two clear, one erases and one inserts.
            int op = rng() % 10;
            if (op < 6) {
                void *e = P(step);
                ASSERT_EQ(mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0);
                m.store(a, b, e);
            } else if (op < 8) {
                ASSERT_EQ(mtree_store_range(&mt, a, b, nullptr, GFP_KERNEL), 0);
                m.store(a, b, nullptr);
            } else if (op < 9) {
                void *old = mtree_erase(&mt, a);
                void *want = m.load(a);
                ASSERT_EQ(old, want) << step;
                if (want) {
                    // The range covering a is the last one that starts at or before it; want being
                    // non-null proves that it exists.
                    auto it = std::prev(m.r.upper_bound(a));
                    m.r.erase(it);
                }
            } else {
                // An insert must be refused if any range starts inside a..b or if one from before
                // reaches a. On refusal the model stays untouched, and the later comparison shows
                // whether the tree did too.
                bool busy = false;
                for (auto it = m.r.lower_bound(a); it != m.r.end() && it->first <= b; ++it)
                    busy = true;
                busy |= m.load(a) != nullptr;
                int ret = mtree_insert_range(&mt, a, b, P(step), GFP_KERNEL);
                ASSERT_EQ(ret, busy ? -EEXIST : 0) << step;
                if (!busy)
                    m.store(a, b, P(step));
            }
            unsigned long probe = rng() % 100000;
            ASSERT_EQ(mtree_load(&mt, probe), m.load(probe)) << step;
            if (step % 64 == 0) {
                ASSERT_EQ(check(&mt), "") << "flags " << flags << " step " << step;
                ASSERT_EQ(compare(&mt, m), "") << "flags " << flags << " step " << step;
            }
        }
        ASSERT_EQ(check(&mt), "");
        ASSERT_EQ(compare(&mt, m), "");
        mtree_destroy(&mt);
    }
    rcu_barrier();
    EXPECT_EQ(host_kmem_cache_live(maple_node_cache), 0);
}

TEST(maple_reserve, FillPopAndPreallocate)
{
    maple_tree mt;
    mt_init(&mt);
    MA_STATE(mas, &mt, 0, 0);
    mas_node_count_gfp(&mas, 75, GFP_KERNEL);
    ASSERT_FALSE(mas_is_err(&mas));
    EXPECT_EQ(mas_allocated(&mas), 75UL);
    // Proves that the reserve hands out 75 different nodes and not one of them twice.
    std::set<maple_node *> seen;
    for (int i = 0; i < 75; i++) {
        maple_node *n = mas_pop_node(&mas);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(seen.insert(n).second);
    }
    EXPECT_EQ(mas_allocated(&mas), 0UL);
    // Pushed nodes return to the reserve, and mas_destroy then frees what was not used.
    for (maple_node *n : seen)
        mas_push_node(&mas, n);
    EXPECT_EQ(mas_allocated(&mas), 75UL);
    mas_destroy(&mas);
    EXPECT_EQ(mas_allocated(&mas), 0UL);

    for (unsigned long i = 0; i < 40; i++)
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, P(i), GFP_KERNEL), 0);
    ASSERT_EQ(mt_height(&mt), 2u);
    MA_STATE(pre, &mt, 1000, 2000);
    // Nodes are set aside before the lock is taken, so the store below has no need to allocate.
    // Whatever it does not use is released, which is why the count ends at 0.
    ASSERT_EQ(mas_preallocate(&pre, P(1), GFP_KERNEL), 0);
    EXPECT_EQ(mas_allocated(&pre), 7UL);
    mtree_lock(&mt);
    mas_store_prealloc(&pre, P(77));
    mtree_unlock(&mt);
    EXPECT_EQ(mas_allocated(&pre), 0UL);
    EXPECT_EQ(mtree_load(&mt, 1500), P(77));
    mtree_destroy(&mt);

    // a bulk load announced for more entries than it stores
    for (unsigned int flags : {0U, MAPLE_FLAG_ALLOC_RANGE}) {
        mt_init_flags(&mt, flags);
        MA_STATE(bulk, &mt, 0, 0);
        mtree_lock(&mt);
        // The reserve is sized for 100 entries, but only 45 follow, so both surplus nodes and a
        // sparsely filled last leaf can remain.
        ASSERT_EQ(mas_expected_entries(&bulk, 100), 0);
        EXPECT_EQ(mas_allocated(&bulk), 20UL);
        for (unsigned long i = 0; i < 45; i++) {
            bulk.index = i * 3;
            bulk.last = i * 3 + 1;
            mas_store(&bulk, P(i));
            ASSERT_FALSE(mas_is_err(&bulk));
        }
        // Ends the bulk load and has to run under the lock before the check, which is the strict
        // one and allows no deficient node.
        mas_destroy(&bulk);
        mtree_unlock(&mt);
        EXPECT_EQ(check(&mt), "");
        for (unsigned long i = 0; i < 45; i++)
            EXPECT_EQ(mtree_load(&mt, i * 3 + 1), P(i));
        mtree_destroy(&mt);
    }
    rcu_barrier();
    EXPECT_EQ(host_kmem_cache_live(maple_node_cache), 0);
}

// A node allocation that fails leaves the tree exactly as it was.
TEST(maple_nomem, FailedStoresLeaveTheTreeAsItWas)
{
    for (unsigned int flags : {0U, MAPLE_FLAG_RCU | MAPLE_FLAG_ALLOC_RANGE}) {
        maple_tree mt;
        mt_init_flags(&mt, flags);
        range_model m;
        for (unsigned long i = 0; i < 500; i++) {
            ASSERT_EQ(mtree_store_range(&mt, i * 8, i * 8 + 3, P(i), GFP_KERNEL), 0);
            m.store(i * 8, i * 8 + 3, P(i));
        }
        std::mt19937_64 rng(5);
        int failures = 0;
        for (int step = 0; step < 300; step++) {
            // Every third step may cover up to 900 indexes, which makes stores across several
            // leaves fail as well as small ones.
            unsigned long a = rng() % 4200, b = a + rng() % (step % 3 ? 10 : 900);
            // Zero, one or two allocations succeed first, so the failure strikes at different
            // points of a store.
            host_fail_allocations_after(rng() % 3);
            int ret = mtree_store_range(&mt, a, b, (step & 1) ? P(1000 + step) : nullptr, GFP_KERNEL);
            host_stop_failing_allocations();
            if (ret) {
                // The model is not updated on this path, so the comparison below demands that a
                // failed store changed nothing.
                ASSERT_EQ(ret, -ENOMEM);
                failures++;
            } else {
                m.store(a, b, (step & 1) ? P(1000 + step) : nullptr);
            }
            ASSERT_EQ(compare(&mt, m), "") << step;
            ASSERT_EQ(check(&mt), "") << step;
        }
        // Guards against a run in which no store ever failed, which would prove nothing.
        EXPECT_GT(failures, 0);
        mtree_destroy(&mt);
    }
    maple_tree mt;
    mt_init(&mt);
    // Storing at 5 in an empty tree needs a leaf, so failing the very first allocation must leave
    // the root empty.
    host_fail_allocations_after(0);
    EXPECT_EQ(mtree_store(&mt, 5, P(1), GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(mt.root, nullptr);
    rcu_barrier();
    EXPECT_EQ(host_kmem_cache_live(maple_node_cache), 0);
}

// Waits until every reader has finished another pass since the last call, so
// that reads certainly overlap the writes on both sides of the call. False
// when a reader makes no progress for 10 s (it hangs or has died).
static bool wait_for_readers(const std::atomic<long> *reads, long *seen, int n)
{
    // One deadline covers the wait for all n readers together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int t = 0; t < n; t++) {
        while (reads[t].load() <= seen[t]) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        // Remembers the count for the next call, which then demands at least one further pass.
        seen[t] = reads[t].load();
    }
    return true;
}

// RCU readers walk the tree while a writer changes it: every index holds
// either nothing or the one value ever stored there.
TEST(maple_rcu, ReadersDuringStoresAndErases)
{
    static maple_tree mt;
    mt_init_flags(&mt, MAPLE_FLAG_RCU);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads[3] = {};
    long seen[3] = {};
    // Derives the value from the index alone, so a reader can verify a result without knowing what
    // the writer did. Index 0 gives 0x8, which is still non-null.
    auto val = [](unsigned long i) { return (void *)((i << 4) | 0x8); };
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop changes it. The rest is shared by reference and
        // outlives the threads, which are joined below.
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop) {
                unsigned long idx = rng() % 30000;
                void *e = mtree_load(&mt, idx);
                if (e && e != val(idx))
                    bad++;
                unsigned long index = idx;
                e = mt_find(&mt, &index, idx + 500);
                // Each stored range is a single index, so the entry found belongs to index - 1,
                // the find having moved index one past it.
                if (e && e != val(index - 1))
                    bad++;
                reads[t]++;
            }
        });
    }
    std::mt19937_64 rng(11);
    // All readers must be running before the first write. The checks here must not return early,
    // since destroying a thread that is still joinable terminates the process.
    EXPECT_TRUE(wait_for_readers(reads, seen, 3));
    for (int i = 0; i < 40000; i++) {
        if (i && i % 10000 == 0)
            EXPECT_TRUE(wait_for_readers(reads, seen, 3));
        unsigned long idx = rng() % 30000;
        // Two draws in three store and one erases; the index may be empty already, so the erase
        // result is not looked at.
        if (rng() % 3)
            EXPECT_EQ(mtree_store(&mt, idx, val(idx), GFP_KERNEL), 0); // the readers still run
        else
            mtree_erase(&mt, idx);
    }
    EXPECT_TRUE(wait_for_readers(reads, seen, 3));
    stop = true;
    // Joining comes before the tree is checked and destroyed, as no reader may still be walking it
    // then.
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(check(&mt), "");
    mtree_destroy(&mt);
    rcu_barrier();
}

} // namespace
