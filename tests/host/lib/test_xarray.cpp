// XArray: entries, the cursor, stores, marks, id allocation, failure
// injection and RCU readers.
#include <ovrel/xarray.h>
#include <ovrel/slab.h>
#include <host/slab.h>
#include <host/support.h>
#include <chrono>

namespace {

// Turns a small number into a distinct fake pointer that is compared but not dereferenced. The
// shift leaves the low four bits clear, so the array cannot take it for a value or an internal
// entry, which are told apart by low bits. P(0) would be NULL, so callers pass a nonzero number.
void *P(unsigned long v) { return (void *)(v << 4); } // an aligned "object"

// Walks every node and checks counts, value counts, marks and parent links.
void check_node(xarray *xa, xa_node *node, xa_node *parent, unsigned int offset, unsigned long *marks_seen)
{
    // An ASSERT returns from this call only; the callers further up carry on with their own slots.
    // Tests that loop therefore ask HasFailure after check_xa.
    ASSERT_EQ(node->parent, parent);
    if (parent)
        ASSERT_EQ(node->offset, offset);
    ASSERT_EQ(node->array, xa);
    unsigned int count = 0, values = 0;
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
        void *e = node->slots[i];
        if (e)
            count++;
        if (xa_is_value(e))
            values++;
        // A sibling slot counts as a value when its canonical slot holds one, so nr_values counts
        // slots and not entries: a value of order 3 adds 8.
        if (xa_is_sibling(e))
            values += xa_is_value(node->slots[xa_to_sibling(e)]);
        for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
            bool bit = (node->marks[m][0] >> i) & 1;
            // Slots of a bottom node (shift 0) hold entries and not children, so a node-like
            // pointer there must not be followed. Higher up, a mark bit must be set exactly when
            // some slot of the child carries that mark.
            if (xa_is_node(e) && node->shift) {
                xa_node *child = xa_to_node(e);
                bool any = false;
                for (unsigned int j = 0; j < XA_CHUNK_SIZE; j++)
                    any |= (child->marks[m][0] >> j) & 1;
                // In arrays that track free indices, mark 0 means "free" and is set for empty
                // slots too, so neither the summary rule nor the empty-slot rule below applies to
                // it.
                if (!((xa->flags & XA_FLAG_TRACK_FREE) && m == 0))
                    ASSERT_EQ(bit, any) << "mark " << m << " summary at slot " << i;
            } else if (!e && !((xa->flags & XA_FLAG_TRACK_FREE) && m == 0)) {
                ASSERT_FALSE(bit) << "mark " << m << " on empty slot " << i;
            }
            // Bits are added up over all levels. The totals have no meaning beyond being zero or
            // not, which is what check_xa compares with the root marks.
            if (bit)
                marks_seen[m]++;
        }
        if (xa_is_node(e) && node->shift)
            check_node(xa, xa_to_node(e), node, i, marks_seen);
    }
    ASSERT_EQ(node->count, count);
    ASSERT_EQ(node->nr_values, values);
    // A node has to be released when its last slot is cleared.
    ASSERT_GT(count, 0u) << "empty node left in the tree";
}

// Checks the whole tree from the head and takes no lock, so no writer may be active. A head that
// is not a node has no tree to check. A top node with slot 0 alone in use fails if that slot holds
// a child or the node is at the bottom, as such a level should have been folded away. A lone zero
// entry at index 0 does need its node, so arrays in that state must not be passed in.
void check_xa(xarray *xa)
{
    unsigned long marks[XA_MAX_MARKS] = {};
    void *head = xa->head;
    if (xa_is_node(head)) {
        xa_node *top = xa_to_node(head);
        check_node(xa, top, nullptr, 0, marks);
        // the top is not shrinkable
        if (top->count == 1 && top->slots[0] && (xa_is_node(top->slots[0]) || !top->shift))
            ADD_FAILURE() << "top node should have been shrunk";
        // Starts at 1 because mark 0 may be the free mark, whose root bit follows other rules.
        for (unsigned int m = 1; m < XA_MAX_MARKS; m++)
            ASSERT_EQ(xa_marked(xa, m), marks[m] != 0) << "root mark " << m;
    }
}

// Gives each test an empty array and checks afterwards that no node leaked. Nodes are freed after
// an RCU grace period, so rcu_barrier has to come between xa_destroy and the count of live
// objects.
struct xarray_test : ::testing::Test {
    xarray xa;
    void SetUp() override { xa_init(&xa); }
    void TearDown() override
    {
        xa_destroy(&xa);
        rcu_barrier();
        EXPECT_EQ(host_kmem_cache_live(radix_tree_node_cachep), 0);
    }
};

TEST_F(xarray_test, HeadHoldsIndexZeroAndTreeShrinksBack)
{
    EXPECT_EQ(xa_store(&xa, 0, P(1), GFP_KERNEL), nullptr);
    // A single entry at index 0 needs no node and sits in the head itself. Index 1 is then outside
    // the array, which the cursor reports as XAS_BOUNDS.
    EXPECT_EQ(xa.head, P(1));
    XA_STATE(xas, &xa, 1);
    EXPECT_EQ(xas_load(&xas), nullptr);
    EXPECT_EQ(xas.node, XAS_BOUNDS);

    xa_store(&xa, 1, P(2), GFP_KERNEL);
    ASSERT_TRUE(xa_is_node(xa.head));
    EXPECT_EQ(xa_to_node(xa.head)->shift, 0);
    EXPECT_EQ(xa_to_node(xa.head)->count, 2);
    // With index 0 left alone the node goes away and the entry moves back into the head.
    EXPECT_EQ(xa_erase(&xa, 1), P(2));
    EXPECT_EQ(xa.head, P(1));

    // A bottom node covers 64 indices, so 64 is the first that needs a second level: slot 64 >> 6
    // = 1 in the top node, then slot 0 in its child.
    xa_store(&xa, 64, xa_mk_value(64), GFP_KERNEL);
    ASSERT_TRUE(xa_is_node(xa.head));
    xa_node *top = xa_to_node(xa.head);
    EXPECT_EQ(top->shift, 6);
    ASSERT_TRUE(xa_is_node(top->slots[1]));
    EXPECT_EQ(xa_to_node(top->slots[1])->slots[0], xa_mk_value(64));
    EXPECT_EQ(xa_to_node(top->slots[1])->nr_values, 1);
    check_xa(&xa);
    EXPECT_EQ(xa_load(&xa, 0), P(1));
    EXPECT_EQ(xa_load(&xa, 64), xa_mk_value(64));
    EXPECT_EQ(xa_load(&xa, 65), nullptr);
    // The two-level tree ends at index 4095. A lookup beyond it must answer NULL and not use the
    // low bits of the index.
    EXPECT_EQ(xa_load(&xa, 1UL << 40), nullptr);
}

TEST_F(xarray_test, ZeroAndNodeLikeEntriesNeverLiveInTheHead)
{
    XA_STATE(xas, &xa, 0);
    // xas_store works on the cursor directly and expects the caller to hold the array lock, unlike
    // xa_store, which takes it.
    xa_lock(&xa);
    xas_store(&xas, XA_ZERO_ENTRY);
    xa_unlock(&xa);
    ASSERT_TRUE(xa_is_node(xa.head));
    // The normal interface hides the zero entry and reads it as NULL; the cursor below shows what
    // is really stored.
    EXPECT_EQ(xa_load(&xa, 0), nullptr);
    XA_STATE(xas2, &xa, 0);
    EXPECT_EQ(xas_load(&xas2), XA_ZERO_ENTRY);
}

TEST_F(xarray_test, MultiIndexEntries)
{
    EXPECT_EQ(xa_store_range(&xa, 64, 127, P(7), GFP_KERNEL), nullptr);
    // The 64 indices from 64 to 127 are aligned to their size and so form one entry of order 6.
    EXPECT_EQ(xa_get_order(&xa, 100), 6);
    EXPECT_EQ(xa_load(&xa, 64), P(7));
    EXPECT_EQ(xa_load(&xa, 127), P(7));
    EXPECT_EQ(xa_load(&xa, 63), nullptr);
    EXPECT_EQ(xa_load(&xa, 128), nullptr);

    // Index 8 with order 3 covers 8 to 15: one canonical slot and seven siblings in the bottom
    // node.
    XA_STATE_ORDER(xas, &xa, 8, 3);
    xa_lock(&xa);
    xas_store(&xas, P(9));
    xa_unlock(&xa);
    for (unsigned long i = 8; i < 16; i++)
        EXPECT_EQ(xa_load(&xa, i), P(9)) << i;
    EXPECT_EQ(xa_load(&xa, 16), nullptr);
    EXPECT_EQ(xa_get_order(&xa, 12), 3);

    // iteration sees a multi-index entry once
    unsigned long index;
    void *entry;
    int n = 0;
    xa_for_each(&xa, index, entry) n++;
    EXPECT_EQ(n, 2);

    // erasing the canonical slot clears the siblings
    xa_set_mark(&xa, 10, XA_MARK_1);
    // The mark was set through index 10 and is read through 15: both are siblings and lead to the
    // one mark on the canonical slot.
    EXPECT_TRUE(xa_get_mark(&xa, 15, XA_MARK_1));
    EXPECT_EQ(xa_erase(&xa, 8), P(9));
    for (unsigned long i = 8; i < 16; i++)
        EXPECT_EQ(xa_load(&xa, i), nullptr);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
    check_xa(&xa);
}

// A marked search that starts on a sibling slot lands on the canonical slot,
// before the index it was asked for: the entry found there is the one the
// caller already has, so searching on from it must move past it.
TEST_F(xarray_test, MarkedIterationSeesAMultiIndexEntryOnce)
{
    // Orders 2 and 3 use sibling slots in a bottom node. Order 7 covers 128 indices, which are two
    // slots one level up, so siblings are tested there as well.
    for (unsigned int order : {2u, 3u, 7u}) {
        unsigned long base = 1UL << 10;
        XA_STATE(xas, &xa, 0);
        xas_set_order(&xas, base, order);
        xa_lock(&xa);
        xas_store(&xas, P(order));
        xa_unlock(&xa);
        ASSERT_FALSE(xas_error(&xas));
        // A second entry just past the first gives the search something to find next. For order 7
        // it is at 1024 + 128 + 5 = 1157.
        ASSERT_EQ(xa_store(&xa, base + (1UL << order) + 5, P(99), GFP_KERNEL), nullptr);
        xa_set_mark(&xa, base + 1, XA_MARK_0);
        xa_set_mark(&xa, base + (1UL << order) + 5, XA_MARK_0);

        std::vector<void *> seen;
        unsigned long index;
        void *entry;
        xa_for_each_marked(&xa, index, entry, XA_MARK_0) {
            seen.push_back(entry);
            // A search that keeps returning the same entry would not end, so the loop gives up
            // after five results and the comparison fails.
            if (seen.size() > 4)
                break;
        }
        EXPECT_EQ(seen, (std::vector<void *>{P(order), P(99)})) << "order " << order;
        // The first, second and last index of the entry are tried, so the search starts on the
        // canonical slot and on siblings.
        for (unsigned long from : {base, base + 1, base + (1UL << order) - 1}) {
            index = from;
            EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_0), P(99)) << order << " " << from;
            EXPECT_EQ(index, base + (1UL << order) + 5);
        }
        // The next order uses the same base and needs an empty array.
        xa_destroy(&xa);
    }
}

// Splitting a marked entry into a new node of smaller multi-index entries
// marks each new entry once, on its canonical slot: a mark on a sibling slot
// would make marked searches hand out the sibling itself.
TEST_F(xarray_test, SplitIntoANewNodeMarksCanonicalSlotsOnly)
{
    void *e = xa_mk_value(6);
    XA_STATE(big, &xa, 0);
    xas_set_order(&big, 1UL << 12, 6);
    xa_lock(&xa);
    // xas_nomem answers true when the store ran out of memory and a node could be allocated, in
    // which case the store is tried again with the same cursor.
    do {
        xas_store(&big, e);
    } while (xas_nomem(&big, GFP_KERNEL));
    xa_unlock(&xa);
    xa_set_mark(&xa, 1UL << 12, XA_MARK_1);

    XA_STATE(xas, &xa, 0);
    xas_set_order(&xas, 1UL << 12, 1);
    // The nodes for the split are allocated before the lock is taken, because GFP_KERNEL may
    // sleep; xas_split then uses them. The cursor carries the new order 1, the argument 6 is the
    // old one.
    xas_split_alloc(&xas, e, 6, GFP_KERNEL);
    ASSERT_FALSE(xas_error(&xas));
    xa_lock(&xa);
    xas_split(&xas, e, 6);
    xa_unlock(&xa);
    // Frees nodes that were allocated for the split but not used.
    xas_destroy(&xas);
    check_xa(&xa);

    unsigned long index, expect = 1UL << 12;
    void *entry;
    int n = 0;
    // 64 indices in entries of order 1 give 32 results, each two indices after the last. A mark on
    // a sibling would bring up an odd index or a sibling entry instead of e.
    xa_for_each_marked(&xa, index, entry, XA_MARK_1) {
        ASSERT_EQ(entry, e) << index;
        ASSERT_EQ(index, expect);
        expect += 2;
        if (++n > 64)
            break;
    }
    EXPECT_EQ(n, 32);
    // There is room for more than the 32 expected entries, so that surplus results would be
    // noticed.
    void *dst[64];
    EXPECT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 64, XA_MARK_1), 32u);
    // Odd indices are siblings, yet they must report the mark and order of their canonical slot.
    for (unsigned long i = 1UL << 12; i < (1UL << 12) + 64; i++) {
        EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
        EXPECT_EQ(xa_get_order(&xa, i), 1) << i;
    }
}

TEST_F(xarray_test, StoreRangeErrorsAndFinds)
{
    int warnings = host_warnings();
    // A range whose end lies before its start is an ordinary error and stays silent. Storing an
    // internal entry, as below, is a caller's mistake and also raises one warning.
    EXPECT_EQ(xa_err(xa_store_range(&xa, 10, 9, P(1), GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(host_warnings(), warnings);
    EXPECT_EQ(xa_err(xa_store(&xa, 3, xa_mk_sibling(1), GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(host_warnings(), warnings + 1);

    EXPECT_EQ(xa_store_range(&xa, 5, 300, xa_mk_value(5), GFP_KERNEL), nullptr);
    // The probes lie at both ends of the range and on either side of the 64-index node borders,
    // where the pieces of the range meet.
    for (unsigned long i : {5UL, 63UL, 64UL, 200UL, 255UL, 256UL, 300UL})
        EXPECT_EQ(xa_load(&xa, i), xa_mk_value(5)) << i;
    EXPECT_EQ(xa_load(&xa, 4), nullptr);
    EXPECT_EQ(xa_load(&xa, 301), nullptr);
    check_xa(&xa);

    // No index follows ULONG_MAX. The array is not empty here, so a search that wrapped round to 0
    // would find an entry and fail.
    unsigned long index = ULONG_MAX;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
    void *dst[4];
    EXPECT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 0, XA_PRESENT), 0u);
    // pieces of the range are separate entries to iteration
    EXPECT_GT(xa_extract(&xa, dst, 0, ULONG_MAX, 4, XA_PRESENT), 1u);
}

TEST_F(xarray_test, CursorEdges)
{
    XA_STATE(xas, &xa, ULONG_MAX);
    // A NULL node means that the cursor stands at the head level. Stepping on from ULONG_MAX wraps
    // the index to 0 and leaves the cursor out of bounds.
    xas.node = nullptr;
    EXPECT_EQ(__xas_next(&xas), nullptr);
    EXPECT_EQ(xas.index, 0UL);
    EXPECT_EQ(xas.node, XAS_BOUNDS);

    xa_store(&xa, 5, P(5), GFP_KERNEL);
    XA_STATE(f, &xa, 10);
    // The limit 3 is below the cursor's index 10, so nothing may be found, and a repeated call
    // must not start over from the beginning.
    EXPECT_EQ(xas_find(&f, 3), nullptr);
    EXPECT_EQ(f.node, XAS_BOUNDS);
    EXPECT_EQ(xas_find(&f, 3), nullptr);

    // walking forwards and backwards with the cursor
    for (unsigned long i = 60; i < 70; i++)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    // The cursor keeps a pointer to its node between steps; the read lock keeps that node from
    // being freed.
    rcu_read_lock();
    XA_STATE(w, &xa, 60);
    // The first load places the cursor; xas_next and xas_prev move on from there.
    EXPECT_EQ(xas_load(&w), xa_mk_value(60));
    for (unsigned long i = 61; i < 70; i++)
        EXPECT_EQ(xas_next(&w), xa_mk_value(i));
    for (unsigned long i = 68; i >= 60; i--)
        EXPECT_EQ(xas_prev(&w), xa_mk_value(i));
    // pause and resume continues after the last entry seen
    XA_STATE(it, &xa, 0);
    std::vector<unsigned long> seen;
    void *e;
    xas_for_each(&it, e, ULONG_MAX) {
        seen.push_back(it.index);
        xas_pause(&it);
    }
    rcu_read_unlock();
    // Index 5 and the ten from 60 to 69.
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen[0], 5UL);
    EXPECT_EQ(seen[10], 69UL);
}

TEST_F(xarray_test, MarksAndSearches)
{
    // Entries stand at the multiples of 7 and marks at the multiples of 21, so every third entry
    // is marked. 420 is 20 * 21, while 427 is an entry without a mark.
    for (unsigned long i = 0; i < 1000; i += 7)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    for (unsigned long i = 0; i < 1000; i += 21)
        xa_set_mark(&xa, i, XA_MARK_2);
    check_xa(&xa);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
    EXPECT_TRUE(xa_get_mark(&xa, 420, XA_MARK_2));
    EXPECT_FALSE(xa_get_mark(&xa, 427, XA_MARK_2));
    xa_set_mark(&xa, 3, XA_MARK_2); // nothing there: no mark
    EXPECT_FALSE(xa_get_mark(&xa, 3, XA_MARK_2));

    unsigned long index = 22;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_2), xa_mk_value(42));
    EXPECT_EQ(index, 42UL);
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_2), xa_mk_value(63));
    int n = 0;
    void *e_unused;
    xa_for_each_marked(&xa, index, e_unused, XA_MARK_2) n++;
    // The multiples of 21 from 0 to 987.
    EXPECT_EQ(n, 48);

    for (unsigned long i = 0; i < 1000; i += 21)
        xa_clear_mark(&xa, i, XA_MARK_2);
    // Clearing the last mark in a node must also clear the summary bits above it, up to the root.
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
    check_xa(&xa);
}

TEST(xarray_alloc, IdAllocation)
{
    DEFINE_XARRAY_ALLOC(xa);
    // 77 lies outside what the first calls may hand out, so it shows whether id was written; a
    // failed allocation must leave it alone.
    u32 id = 77;
    EXPECT_EQ(xa_alloc(&xa, &id, P(1), XA_LIMIT(5, 5), GFP_KERNEL), 0);
    EXPECT_EQ(id, 5u);
    id = 77;
    EXPECT_EQ(xa_alloc(&xa, &id, P(2), XA_LIMIT(5, 5), GFP_KERNEL), -EBUSY);
    EXPECT_EQ(id, 77u);
    // Allocating with NULL reserves the index. Index 5 is taken already, so 0 to 4 are handed out
    // in order.
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(xa_alloc(&xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
        EXPECT_EQ(id, i);
    }
    // NULL keeps an allocated index reserved
    EXPECT_EQ(xa_store(&xa, 2, nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_load(&xa, 2), nullptr);
    EXPECT_EQ(xa_insert(&xa, 2, P(3), GFP_KERNEL), -EBUSY);
    // a reserved index reads as NULL, so exchanging NULL for an entry there
    // answers NULL: the entry must then really be stored
    EXPECT_EQ(xa_cmpxchg(&xa, 2, nullptr, P(3), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_load(&xa, 2), P(3));
    // 0 to 5 are in use, stored or reserved, so 6 is the lowest free index.
    EXPECT_EQ(xa_alloc(&xa, &id, P(4), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 6u);
    // Erasing gives the index back, whereas storing NULL above kept it reserved.
    xa_erase(&xa, 3);
    EXPECT_EQ(xa_alloc(&xa, &id, P(4), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 3u);

    // cyclic allocation wraps once
    u32 next = 0xFFFFFFFF;
    // The search starts at next and takes the highest index, so next itself wraps to 0.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(5), XA_LIMIT(0, 0xFFFFFFFF), &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(next, 0u);
    EXPECT_TRUE(xa.flags & XA_FLAG_ALLOC_WRAPPED);
    // The answer 1 tells that this allocation came after a wrap. 0 to 6 are taken, which leaves 7.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(6), XA_LIMIT(0, 0xFFFFFFFF), &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 7u);
    xa_destroy(&xa);
    EXPECT_TRUE(xa_empty(&xa));
    // An emptied allocating array must show the free mark again, or later allocations would find
    // nothing free.
    EXPECT_TRUE(xa_marked(&xa, XA_FREE_MARK));

    DEFINE_XARRAY_ALLOC1(xa1);
    EXPECT_EQ(xa_alloc(&xa1, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    xa_destroy(&xa1);
    rcu_barrier();
}

// Random operations against a map; the tree's own invariants after each.
TEST(xarray_model, RandomOperationsMatchAMap)
{
    // The second pass uses an allocating array, where mark 0 tracks free indices. The test
    // therefore sets and searches XA_MARK_1 only.
    for (int variant = 0; variant < 2; variant++) {
        xarray xa;
        xa_init_flags(&xa, variant ? XA_FLAGS_ALLOC : 0);
        std::map<unsigned long, void *> model;
        std::map<unsigned long, bool> marked;
        std::mt19937_64 rng(1234 + variant);
        // Mixes indices within one node, within a few levels and over all 64 bits, so the tree
        // keeps growing and shrinking.
        auto pick = [&]() -> unsigned long {
            switch (rng() % 4) {
            case 0: return rng() % 64;
            case 1: return rng() % 5000;
            case 2: return rng() % (1UL << 20);
            default: return rng();
            }
        };
        for (int step = 0; step < 4000; step++) {
            unsigned long idx = pick();
            switch (rng() % 6) {
            case 0:
            case 1: {
                // Both forms are never NULL: a value entry is tagged, and "| 1" keeps the number
                // given to P above zero. The right shifts leave room for the tag or for P's own
                // shift.
                void *e = (rng() & 1) ? xa_mk_value(rng() >> 2) : P(rng() >> 8 | 1);
                void *old = xa_store(&xa, idx, e, GFP_KERNEL);
                auto it = model.find(idx);
                EXPECT_EQ(old, it == model.end() ? nullptr : it->second);
                // Only a new entry starts without marks; replacing one keeps the marks it has.
                if (it == model.end())
                    marked[idx] = false;
                model[idx] = e;
                break;
            }
            case 2: {
                // A random wide index seldom hits an entry, so half of the erases pick one from
                // the model.
                if (!model.empty() && (rng() & 1))
                    idx = std::next(model.begin(), rng() % model.size())->first;
                void *old = xa_erase(&xa, idx);
                auto it = model.find(idx);
                EXPECT_EQ(old, it == model.end() ? nullptr : it->second);
                model.erase(idx);
                marked.erase(idx);
                break;
            }
            case 3: {
                if (model.empty())
                    break;
                idx = std::next(model.begin(), rng() % model.size())->first;
                if (rng() & 1) {
                    xa_set_mark(&xa, idx, XA_MARK_1);
                    marked[idx] = true;
                } else {
                    xa_clear_mark(&xa, idx, XA_MARK_1);
                    marked[idx] = false;
                }
                break;
            }
            case 4: {
                unsigned long index = idx;
                void *e = xa_find(&xa, &index, ULONG_MAX, XA_PRESENT);
                // lower_bound gives the first entry at or after idx, which is what xa_find must
                // return.
                auto it = model.lower_bound(idx);
                if (it == model.end()) {
                    EXPECT_EQ(e, nullptr);
                } else {
                    EXPECT_EQ(e, it->second);
                    EXPECT_EQ(index, it->first);
                }
                break;
            }
            default: {
                unsigned long index = idx;
                void *e = xa_find(&xa, &index, ULONG_MAX, XA_MARK_1);
                auto it = marked.lower_bound(idx);
                // The map also lists entries whose mark is off; these are passed over.
                while (it != marked.end() && !it->second)
                    ++it;
                if (it == marked.end()) {
                    EXPECT_EQ(e, nullptr);
                } else {
                    EXPECT_EQ(index, it->first);
                }
                break;
            }
            }
            if (step % 50 == 0) {
                check_xa(&xa);
                // Stops at the first damage, as later steps would only report its consequences.
                if (::testing::Test::HasFailure())
                    break;
            }
        }
        for (auto &kv : model)
            ASSERT_EQ(xa_load(&xa, kv.first), kv.second);
        unsigned long index;
        void *entry;
        size_t n = 0;
        xa_for_each(&xa, index, entry) {
            // An index the model does not know reads as NULL from the map and so fails here. With
            // the equal counts below, both hold the same entries.
            ASSERT_EQ(model[index], entry);
            n++;
        }
        EXPECT_EQ(n, model.size());
        check_xa(&xa);
        xa_destroy(&xa);
    }
    rcu_barrier();
}

// Multi-index entries of random orders with marks, against a model of
// ranges: loads, marks, orders, and plain and marked iteration from any
// index (a marked search starting inside an entry may report its first
// index; after that, every entry is seen exactly once).
TEST(xarray_model, RandomMultiIndexEntriesAndMarksMatchAModel)
{
    // One entry covers its key in the map up to last, inclusive; bit m of marks stands for mark m.
    struct range {
        unsigned long last;
        void *entry;
        unsigned int marks;
    };
    for (int seed = 0; seed < 6; seed++) {
        xarray xa;
        xa_init(&xa);
        std::map<unsigned long, range> model; // by first index
        std::mt19937_64 rng(seed + 100);
        // Most picks fall below 4000, so entries often overlap. The top 300 indices test ranges
        // that end at ULONG_MAX, and multiples of 4096 hit node borders.
        auto pick = [&]() -> unsigned long {
            switch (rng() % 10) {
            case 0: return ULONG_MAX - rng() % 300;
            case 1: return (rng() % 64) << 12;
            case 2: return rng() % 1000000;
            default: return rng() % 4000;
            }
        };
        // Finds the range that contains i, or end(). upper_bound gives the first range starting
        // after i, so the one before it is the only candidate: with a range 96 to 103, index 100
        // finds it, while 104 steps back to it and sees that it ends too early.
        auto holding = [&](unsigned long i) {
            auto it = model.upper_bound(i);
            if (it == model.begin() || (--it)->second.last < i)
                return model.end();
            return it;
        };
        for (int step = 0; step < 3000; step++) {
            unsigned long i = pick();
            auto at = holding(i);
            int op = rng() % 10;
            if (op < 4) {
                unsigned int order = rng() % 3 == 0 ? rng() % 14 : 0;
                // Rounds down to a multiple of the size: index 100 with order 3 gives 96 to 103.
                // Adding size - 1 as one term keeps the sum from overflowing at the top of the
                // index space.
                unsigned long first = (i >> order) << order, last = first + ((1UL << order) - 1);
                // entries overlapping the new one are erased first
                for (auto it = model.upper_bound(last); it != model.begin();) {
                    // Walks backwards from the last range that starts within the new one and stops
                    // at the first that ends before it. As the ranges are disjoint, none before
                    // that one can overlap.
                    if ((--it)->second.last < first)
                        break;
                    ASSERT_EQ(xa_erase(&xa, it->first), it->second.entry);
                    // erase answers the following range, so the next step back reaches the one
                    // before the range just removed.
                    it = model.erase(it);
                }
                void *e = (rng() & 1) ? xa_mk_value(step) : P(step + 1);
                XA_STATE(xas, &xa, 0);
                xas_set_order(&xas, first, order);
                xa_lock(&xa);
                do {
                    xas_store(&xas, e);
                } while (xas_nomem(&xas, GFP_KERNEL));
                xa_unlock(&xa);
                // Everything in the way was erased, so the new entry starts without marks.
                model[first] = {last, e, 0};
            } else if (op < 5) {
                // Erasing at an index inside an entry removes the whole entry and answers it.
                ASSERT_EQ(xa_erase(&xa, i), at == model.end() ? nullptr : at->second.entry);
                if (at != model.end())
                    model.erase(at);
            } else if (op < 7) {
                // The array does not track free indices, so all three marks can be used.
                xa_mark_t mark = rng() % 3;
                bool set = rng() & 1;
                if (set)
                    xa_set_mark(&xa, i, mark);
                else
                    xa_clear_mark(&xa, i, mark);
                // Marking an index without an entry must have no effect, so the model stays as it
                // is.
                if (at != model.end())
                    at->second.marks = set ? at->second.marks | 1U << mark : at->second.marks & ~(1U << mark);
            } else {
                ASSERT_EQ(xa_load(&xa, i), at == model.end() ? nullptr : at->second.entry) << step;
                for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
                    ASSERT_EQ(xa_get_mark(&xa, i, mark), at != model.end() && (at->second.marks >> mark & 1));
                if (at != model.end()) {
                    unsigned long size = at->second.last - at->first + 1;
                    // The size is a power of two, so the number of its trailing zero bits is the
                    // order: 8 gives 3.
                    ASSERT_EQ(xa_get_order(&xa, i), size ? __builtin_ctzl(size) : 64);
                }
                xa_mark_t filter = rng() % 4 == 3 ? XA_PRESENT : (xa_mark_t)(rng() % 3);
                // A search from inside an entry must begin with that entry, not with the next one.
                auto it = at != model.end() ? at : model.lower_bound(i);
                unsigned long index = i;
                for (int k = 0; k < 15; k++) {
                    while (it != model.end() && filter != XA_PRESENT && !(it->second.marks >> filter & 1))
                        ++it;
                    void *want = it == model.end() ? nullptr : it->second.entry;
                    void *got = k ? xa_find_after(&xa, &index, ULONG_MAX, filter)
                                  : xa_find(&xa, &index, ULONG_MAX, filter);
                    ASSERT_EQ(got, want) << "step " << step << " from " << i << " k " << k;
                    if (!got)
                        break;
                    // The first search reports i itself when i lies inside the entry. Later ones
                    // arrive from before an entry and report its first index.
                    unsigned long expect = k ? it->first : std::max(it->first, i);
                    // A marked search may land on the canonical slot and report the first index
                    // instead, which is also accepted.
                    if (!k && filter != XA_PRESENT && index == it->first)
                        expect = index;
                    ASSERT_EQ(index, expect) << "step " << step << " k " << k;
                    // No index follows this entry, so there is nothing left to search.
                    if (it->second.last == ULONG_MAX)
                        break;
                    ++it;
                }
            }
            if (step % 100 == 0) {
                check_xa(&xa);
                if (::testing::Test::HasFailure())
                    break;
            }
        }
        check_xa(&xa);
        xa_destroy(&xa);
    }
    rcu_barrier();
}

// Every allocation after the first k fails: the store reports -12 and the
// array is exactly as before.
TEST(xarray_nomem, FailedStoresLeaveTheArrayAsItWas)
{
    // Raising k moves the failure to a later allocation, so the clean-up is tried with different
    // amounts of work done.
    for (long k = 0; k < 4; k++) {
        xarray xa;
        xa_init(&xa);
        xa_store(&xa, 0, P(1), GFP_KERNEL);
        host_fail_allocations_after(k);
        // Index 1 << 30 needs six levels of 64-slot nodes, while the array so far has none.
        void *r = xa_store(&xa, 1UL << 30, P(2), GFP_KERNEL);
        // Failures are switched off before the checks, so that nothing else runs into them.
        host_stop_failing_allocations();
        if (xa_is_err(r)) {
            EXPECT_EQ(xa_err(r), -ENOMEM);
            // The entry must be back in the head, with no half-built levels left above it.
            EXPECT_EQ(xa.head, P(1)) << "k=" << k;
        } else {
            EXPECT_EQ(xa_load(&xa, 1UL << 30), P(2));
        }
        check_xa(&xa);

        host_fail_allocations_after(k);
        r = xa_store_range(&xa, 1000, 5000, P(3), GFP_KERNEL);
        host_stop_failing_allocations();
        if (xa_is_err(r)) {
            EXPECT_EQ(xa_err(r), -ENOMEM);
            EXPECT_EQ(xa_load(&xa, 1000), nullptr);
        }
        check_xa(&xa);
        xa_destroy(&xa);
    }
    DEFINE_XARRAY_ALLOC(xa);
    u32 id;
    host_fail_allocations_after(0);
    EXPECT_EQ(xa_alloc(&xa, &id, P(1), XA_LIMIT(100, 200), GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_TRUE(xa_empty(&xa));
    rcu_barrier();
}

// Waits until every reader has finished another pass since the last call, so
// that reads certainly overlap the writes on both sides of the call. False
// when a reader makes no progress for 10 s (it hangs or has died).
static bool wait_for_readers(const std::atomic<long> *reads, long *seen, int n)
{
    // The deadline is shared by all n readers and not renewed for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int t = 0; t < n; t++) {
        // Waits for a count above the last one seen, which is then brought up to date for the next
        // call.
        while (reads[t].load() <= seen[t]) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        seen[t] = reads[t].load();
    }
    return true;
}

// Lock-free readers while a writer stores and erases: a reader sees either
// nothing or the one value ever stored at an index.
TEST(xarray_rcu, ReadersDuringStoresAndErases)
{
    static xarray xa;
    xa_init(&xa);
    std::atomic<bool> stop{false};
    // Each reader adds to its own counter in reads, and the writer just reads them; bad is shared
    // by all readers.
    std::atomic<long> bad{0}, reads[3] = {};
    long seen[3] = {};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        // t is copied because the loop goes on changing it. The rest is taken by reference and
        // stays alive until the threads are joined.
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop) {
                unsigned long idx = rng() % 20000;
                void *e = xa_load(&xa, idx);
                if (e && e != xa_mk_value(idx))
                    bad++;
                // xa_load needs no lock from its caller, but this walk keeps a node pointer
                // between steps, so the read lock must cover all of it.
                rcu_read_lock();
                XA_STATE(xas, &xa, idx);
                void *entry;
                xas_for_each(&xas, entry, idx + 200) {
                    // A retry entry means that the cursor's node was replaced by the writer;
                    // xas_retry resets the cursor and the walk continues from the same index.
                    if (xas_retry(&xas, entry))
                        continue;
                    if (entry != xa_mk_value(xas.index))
                        bad++;
                }
                rcu_read_unlock();
                // Counted at the end of a pass, so progress shows that both the load and the walk
                // returned.
                reads[t]++;
            }
        });
    }
    std::mt19937_64 rng(99);
    // Makes sure that all readers are running before the first write.
    EXPECT_TRUE(wait_for_readers(reads, seen, 3));
    for (int i = 0; i < 60000; i++) {
        if (i && i % 10000 == 0)
            EXPECT_TRUE(wait_for_readers(reads, seen, 3));
        unsigned long idx = rng() % 20000;
        // Two stores to one erase keep about two thirds of the indices filled, so readers meet
        // entries as well as gaps and changing nodes.
        if (rng() % 3)
            xa_store(&xa, idx, xa_mk_value(idx), GFP_KERNEL);
        else
            xa_erase(&xa, idx);
    }
    EXPECT_TRUE(wait_for_readers(reads, seen, 3));
    // Must be set before the joins, as the readers loop until they see it. The array may be
    // destroyed only after they have ended.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    xa_destroy(&xa);
    rcu_barrier();
}

} // namespace
