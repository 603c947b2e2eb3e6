// Red-black and interval trees against std::multiset / brute-force models,
// with the trees' own invariants checked after every step.
#include <ovrel/rbtree.h>
#include <ovrel/rbtree_augmented.h>
#include <ovrel/interval_tree.h>

namespace {

// The tree links only the embedded node, and to_item() gets from it back to the key.
struct item {
    rb_node node;
    long key;
};

#define to_item(n) rb_entry(n, item, node)

// Checks colours, parent links and black heights; answers the black height.
int check_subtree(const rb_node *n, const rb_node *parent, long lo, long hi, size_t *count)
{
    // A missing child counts as a black leaf of height 1, so a lone black node has height 2.
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    long k = to_item(n)->key;
    // The bounds are inclusive because rotations can leave equal keys on either side of each
    // other.
    EXPECT_GE(k, lo);
    EXPECT_LE(k, hi);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left));
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right));
    }
    (*count)++;
    // The node's key becomes the upper bound on the left and the lower bound on the right, which
    // checks the order across the whole subtree and not just between parent and child.
    int l = check_subtree(n->rb_left, n, lo, k, count);
    int r = check_subtree(n->rb_right, n, k, hi, count);
    // Paths through both children must cross the same number of black nodes. A red node adds
    // nothing to the height it passes up.
    EXPECT_EQ(l, r);
    return l + (rb_is_black(n) ? 1 : 0);
}

void check_tree(const rb_root_cached *root, const std::multiset<long> &model)
{
    size_t count = 0;
    if (root->rb_root.rb_node) {
        EXPECT_EQ(root->rb_root.rb_node->__rb_parent_color, 1UL); // black, no parent
    }
    check_subtree(root->rb_root.rb_node, nullptr, LONG_MIN, LONG_MAX, &count);
    // This stops the helper on a mismatch, because the walks below advance a model iterator with
    // each node and would run past its end if the tree held more.
    ASSERT_EQ(count, model.size());
    // The cached pointer must agree with the first node found by descending from the root.
    EXPECT_EQ(root->rb_leftmost, rb_first(&root->rb_root));
    auto it = model.begin();
    for (rb_node *n = rb_first(&root->rb_root); n; n = rb_next(n), ++it)
        ASSERT_EQ(to_item(n)->key, *it);
    auto rit = model.rbegin();
    for (rb_node *n = rb_last(&root->rb_root); n; n = rb_prev(n), ++rit)
        ASSERT_EQ(to_item(n)->key, *rit);
}

void insert(rb_root_cached *root, item *it)
{
    // Strict less-than sends an equal key to the right, so duplicates stay in insertion order.
    rb_add_cached(&it->node, root, [](const rb_node *a, const rb_node *b) {
        return to_item(a)->key < to_item(b)->key;
    });
}

TEST(RbTree, EmptyTreeAndSingleNode)
{
    rb_root_cached root = RB_ROOT_CACHED;
    EXPECT_EQ(rb_first(&root.rb_root), nullptr);
    EXPECT_EQ(rb_last(&root.rb_root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root.rb_root), nullptr);
    item a{{}, 5};
    insert(&root, &a);
    EXPECT_EQ(a.node.__rb_parent_color, 1UL);
    EXPECT_EQ(rb_first_postorder(&root.rb_root), &a.node);
    EXPECT_EQ(rb_next_postorder(&a.node), nullptr);
    EXPECT_EQ(rb_next(&a.node), nullptr);
    EXPECT_EQ(rb_prev(&a.node), nullptr);
    // Erasing answers the new leftmost node when the old one was leftmost; here no node is left,
    // so it is null.
    EXPECT_EQ(rb_erase_cached(&a.node, &root), nullptr);
    EXPECT_EQ(root.rb_root.rb_node, nullptr);
    EXPECT_EQ(root.rb_leftmost, nullptr);
    // A cleared node names itself as its parent. Stepping from it gives null, so a node outside
    // any tree can be told apart and not followed.
    RB_CLEAR_NODE(&a.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
    EXPECT_EQ(rb_next(&a.node), nullptr);
    EXPECT_EQ(rb_prev(&a.node), nullptr);
}

TEST(RbTree, DifferentialRandomOperations)
{
    std::mt19937 rng(12345);
    // The pool owns the items until the test ends, so the raw pointers in live and in the tree
    // stay valid, and an erased item is still readable.
    std::vector<std::unique_ptr<item>> pool;
    std::vector<item *> live;
    std::multiset<long> model;
    rb_root_cached root = RB_ROOT_CACHED;

    for (int step = 0; step < 4000; step++) {
        // Two steps in three insert, so the tree grows, and 500 possible keys make duplicates
        // common.
        if (live.empty() || rng() % 3 != 0) {
            pool.push_back(std::make_unique<item>());
            item *it = pool.back().get();
            it->key = rng() % 500;
            insert(&root, it);
            live.push_back(it);
            model.insert(it->key);
        } else {
            size_t i = rng() % live.size();
            item *it = live[i];
            // The successor has to be read before erasing, as the node's links mean nothing
            // afterwards.
            rb_node *next = rb_next(&it->node);
            bool was_leftmost = root.rb_leftmost == &it->node;
            rb_node *nl = rb_erase_cached(&it->node, &root);
            if (was_leftmost)
                EXPECT_EQ(nl, next);
            // Erasing through an iterator drops one copy; erasing by key would drop all equal
            // ones.
            model.erase(model.find(it->key));
            // Filling the gap with the last element avoids shifting the rest, as the order of live
            // doesn't matter.
            live[i] = live.back();
            live.pop_back();
        }
        // A full check visits the whole tree, so it runs at each of the first 100 steps, where
        // shapes are small and varied, and then at every 50th.
        if (step % 50 == 0 || step < 100)
            check_tree(&root, model);
    }
    check_tree(&root, model);

    // post-order: every node after all of its descendants
    std::set<const rb_node *> seen;
    for (rb_node *n = rb_first_postorder(&root.rb_root); n; n = rb_next_postorder(n)) {
        if (n->rb_left)
            EXPECT_TRUE(seen.count(n->rb_left));
        if (n->rb_right)
            EXPECT_TRUE(seen.count(n->rb_right));
        // A node visited twice makes the insertion report false, and the size check below catches
        // nodes left out.
        EXPECT_TRUE(seen.insert(n).second);
    }
    EXPECT_EQ(seen.size(), model.size());
}

TEST(RbTree, ReplaceNode)
{
    rb_root_cached root = RB_ROOT_CACHED;
    item items[7];
    std::multiset<long> model;
    for (int i = 0; i < 7; i++) {
        items[i].key = i * 10;
        insert(&root, &items[i]);
        model.insert(i * 10);
    }
    // Replacing swaps a node in place without comparing keys or rebalancing, so the newcomer must
    // sort exactly where the old one did.
    item repl{{}, 30}, repl2{{}, 0};
    rb_replace_node(&items[3].node, &repl.node, &root.rb_root);
    check_tree(&root, model);
    // Key 0 is the leftmost node; the plain variant would leave rb_leftmost pointing at the
    // replaced item.
    rb_replace_node_cached(&items[0].node, &repl2.node, &root);
    check_tree(&root, model);
    item repl3{{}, 30};
    rb_replace_node_rcu(&repl.node, &repl3.node, &root.rb_root);
    check_tree(&root, model);
    // The comparison is three-way, key against node: negative goes left, positive goes right and 0
    // is a match.
    EXPECT_EQ(rb_find(&repl3.key, &root.rb_root, [](const long *k, const rb_node *n) {
                  return *k < to_item(n)->key ? -1 : *k > to_item(n)->key ? 1 : 0;
              }),
              &repl3.node);
}

// --- interval tree ------------------------------------------------------------

struct ival {
    interval_tree_node n;
    int id;
};

unsigned long check_augment(rb_node *rb)
{
    // The maximum is recomputed from the leaves up instead of trusting the stored values, so a
    // stale subtree_last shows at the node that holds it.
    if (!rb)
        return 0;
    auto *n = rb_entry(rb, interval_tree_node, rb);
    unsigned long m = n->last;
    if (rb->rb_left)
        m = std::max(m, check_augment(rb->rb_left));
    if (rb->rb_right)
        m = std::max(m, check_augment(rb->rb_right));
    EXPECT_EQ(n->subtree_last, m);
    return m;
}

// Collects the ids in the order in which the tree yields them, so the order is tested along with
// the contents.
std::vector<int> query(rb_root_cached *root, unsigned long s, unsigned long l)
{
    std::vector<int> out;
    for (auto *n = interval_tree_iter_first(root, s, l); n; n = interval_tree_iter_next(n, s, l))
        out.push_back(container_of(n, ival, n)->id);
    return out;
}

TEST(IntervalTree, DifferentialQueries)
{
    std::mt19937 rng(99);
    std::vector<std::unique_ptr<ival>> all;
    std::vector<ival *> live;
    rb_root_cached root = RB_ROOT_CACHED;
    int next_id = 0;

    for (int step = 0; step < 1500; step++) {
        if (live.empty() || rng() % 3) {
            all.push_back(std::make_unique<ival>());
            ival *v = all.back().get();
            v->n.start = rng() % 1000;
            v->n.last = v->n.start + rng() % 60;
            v->id = next_id++;
            interval_tree_insert(&v->n, &root);
            live.push_back(v);
        } else {
            size_t i = rng() % live.size();
            interval_tree_remove(&live[i]->n, &root);
            live[i] = live.back();
            live.pop_back();
        }
        // Checked at each step because a wrong maximum misleads only those searches that pass the
        // node.
        check_augment(root.rb_root.rb_node);
        if (step % 10)
            continue;
        // The query can start beyond the largest possible start of 999, so empty results occur as
        // well.
        unsigned long s = rng() % 1100, l = s + rng() % 80;
        // the model: overlapping intervals in start order, ties in insertion order
        std::vector<ival *> want;
        // Closed intervals overlap when each starts no later than the other ends: 10-20 and 20-30
        // share 20.
        for (ival *v : live)
            if (v->n.start <= l && s <= v->n.last)
                want.push_back(v);
        // Ids rise with insertion, so they break ties. The order of live can't, since removals
        // move its last element forward.
        std::stable_sort(want.begin(), want.end(), [](ival *a, ival *b) {
            return a->n.start != b->n.start ? a->n.start < b->n.start : a->id < b->id;
        });
        std::vector<int> ids;
        for (ival *v : want)
            ids.push_back(v->id);
        ASSERT_EQ(query(&root, s, l), ids) << s << "-" << l;
    }
}

TEST(IntervalTree, EndPointsLeftmostAndShrinkingMax)
{
    rb_root_cached root = RB_ROOT_CACHED;
    ival a{{{}, 10, 20, 0}, 1}, b{{{}, 30, 40, 0}, 2}, c{{{}, 5, 100, 0}, 3};
    interval_tree_insert(&a.n, &root);
    interval_tree_insert(&b.n, &root);
    EXPECT_EQ(query(&root, 20, 30), (std::vector<int>{1, 2})); // touching ends overlap
    EXPECT_EQ(query(&root, 15, 15), (std::vector<int>{1}));
    EXPECT_EQ(query(&root, 21, 29), (std::vector<int>{}));
    // This interval starts first and ends last, so it changes both the leftmost node and the
    // largest end.
    interval_tree_insert(&c.n, &root);
    EXPECT_EQ(query(&root, 50, 60), (std::vector<int>{3}));
    interval_tree_remove(&c.n, &root);
    check_augment(root.rb_root.rb_node);
    // With 5-100 gone the root's maximum has to fall back from 100 to 40; left too high, it would
    // send searches into subtrees without a match.
    EXPECT_EQ(rb_entry(root.rb_root.rb_node, interval_tree_node, rb)->subtree_last, 40UL);
    interval_tree_remove(&a.n, &root);
    EXPECT_EQ(root.rb_leftmost, &b.n.rb);
    // The remaining interval starts at 30, just past the end of the query.
    EXPECT_EQ(interval_tree_iter_first(&root, 0, 29), nullptr);
}

} // namespace
