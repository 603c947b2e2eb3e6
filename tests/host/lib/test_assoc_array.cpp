// Associative array against a std::map model: random edits with a fixed
// seed, structural checks after each step, failed allocations leaving the
// array untouched, and RCU readers running while a writer edits.
#include <ovrel/assoc_array.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/rcupdate.h>
#include <host/support.h>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

// 128-bit keys, so that prefixes and shortcuts can span two chunks.
struct Key {
    // w[0] holds key bits 0-63 and w[1] bits 64-127. A path through the array uses the bits from
    // bit 0 upwards, four per node level.
    unsigned long w[2];
    // This order serves only std::map and std::set; it compares the high word first and has
    // nothing to do with the order of paths in the array.
    bool operator<(const Key &o) const { return w[1] != o.w[1] ? w[1] < o.w[1] : w[0] < o.w[0]; }
    bool operator==(const Key &o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};

// Raised by each Obj constructor and lowered by each destructor, so a leaked object leaves it
// above zero when TearDown checks it.
std::atomic<long> live_objects{0};

// The alignment keeps the low pointer bits clear. is_leaf() reads bit 0, so an object at an odd
// address would be taken for a node or shortcut.
struct alignas(8) Obj {
    Key key;
    // The first reference passes to the array with a successful insert; a gc callback that keeps
    // an object adds one for the packed array.
    std::atomic<int> refs{1};
    explicit Obj(Key k) : key(k) { live_objects++; }
    ~Obj() { live_objects--; }
};

// Returns the whole 64-bit word that contains the level, not yet shifted. Levels from 128 on give
// 0 instead of reading past w.
unsigned long chunk_of(const Key &k, int level) { return level < 128 ? k.w[level / 64] : 0; }
int key_diff(const Key &a, const Key &b)
{
    // The lowest differing bit wins: 0x005 and 0x105 differ by 0x100, so the answer is 8. The
    // inequality test also keeps zero away from __builtin_ctzl, which is undefined for it.
    for (int i = 0; i < 2; i++)
        if (a.w[i] != b.w[i])
            return i * 64 + __builtin_ctzl(a.w[i] ^ b.w[i]);
    return -1;
}

const assoc_array_key_ops ops = {
    .key_chunk_of_index = [](const void *k, int level) { return chunk_of(*(const Key *)k, level); },
    .key_chunk_of_object = [](const void *o, int level) { return chunk_of(((const Obj *)o)->key, level); },
    .object_matches = [](const void *o, const void *k) { return ((const Obj *)o)->key == *(const Key *)k; },
    .first_difference = [](const void *o, const void *k) { return key_diff(((const Obj *)o)->key, *(const Key *)k); },
    .release_object =
        [](void *o) {
            Obj *obj = (Obj *)o;
            // The decrement yields the new count in one atomic step, so just the holder of the
            // last reference deletes.
            if (--obj->refs == 0)
                delete obj;
        },
};

// The two low bits give the kind of pointer: 1 is a node, 3 a shortcut, and a clear bit 0 a leaf.
unsigned long tag(const assoc_array_ptr *p) { return (unsigned long)p & 3; }
// A null pointer also passes as a leaf, so callers test for null first.
bool is_leaf(const assoc_array_ptr *p) { return !(tag(p) & 1); }
bool is_shortcut(const assoc_array_ptr *p) { return tag(p) == 3; }
assoc_node *to_node(const assoc_array_ptr *p) { return (assoc_node *)((unsigned long)p & ~3UL); }
assoc_shortcut *to_sc(const assoc_array_ptr *p) { return (assoc_shortcut *)((unsigned long)p & ~3UL); }

// Checks back links, parent slots, leaves_below, that each meta slot holds
// only keys of its segment, that every leaf lies on its key's path, and
// that shortcut prefixes match every key below. Returns the leaf count.
unsigned long check_subtree(const assoc_array_ptr *p, const assoc_array_ptr *parent, int slot, int level,
                            const Key *path_key, std::vector<const Obj *> &out)
{
    if (is_shortcut(p)) {
        assoc_shortcut *sc = to_sc(p);
        EXPECT_EQ(sc->back_link, parent);
        EXPECT_EQ(sc->parent_slot, slot);
        // A shortcut has to skip at least one segment, and whole segments of four bits.
        EXPECT_GT(sc->skip_to_level, level);
        EXPECT_EQ(sc->skip_to_level % 4, 0);
        // Leaves are appended to out, so everything from this index on was found below this
        // shortcut.
        size_t first = out.size();
        // A shortcut has a single child, whose parent slot is 0, and the walk resumes at the level
        // the shortcut skips to.
        unsigned long n = check_subtree(sc->next_node, p, 0, sc->skip_to_level, path_key, out);
        for (size_t i = first; i < out.size(); i++) {
            // The prefix is compared from bit 0, not from the shortcut's own level, so it must
            // hold the whole path from the root.
            for (int b = 0; b < sc->skip_to_level; b++) {
                unsigned long pb = (sc->key_prefix[b / 64] >> (b % 64)) & 1;
                unsigned long kb = (out[i]->key.w[b / 64] >> (b % 64)) & 1;
                if (pb != kb) {
                    // One wrong bit is enough; going on would report the same broken prefix for
                    // many leaves.
                    ADD_FAILURE() << "prefix bit " << b;
                    return n;
                }
            }
        }
        // Unused high bits of the last prefix word must be zero. With a skip to 100 that is word 1
        // shifted right by 36; a multiple of 64 fills its last word and has no unused bits.
        if (sc->skip_to_level % 64)
            EXPECT_EQ(sc->key_prefix[(sc->skip_to_level - 1) / 64] >> (sc->skip_to_level % 64), 0UL);
        return n;
    }
    // Whatever is not a shortcut must be a node here, so a bare leaf as the root or below a
    // shortcut is reported.
    EXPECT_EQ(tag(p), 1UL);
    assoc_node *node = to_node(p);
    EXPECT_EQ(node->back_link, parent);
    EXPECT_EQ(node->parent_slot, slot);
    unsigned long n = 0;
    // Meta slots are collected in a pass of their own, because a leaf may sit in a slot before the
    // meta slot it has to be checked against.
    std::set<int> meta_segs;
    for (int i = 0; i < 16; i++)
        if (node->slots[i] && !is_leaf(node->slots[i]))
            meta_segs.insert(i);
    for (int i = 0; i < 16; i++) {
        assoc_array_ptr *c = node->slots[i];
        if (!c)
            continue;
        if (is_leaf(c)) {
            const Obj *o = (const Obj *)c;
            // The segment is the four key bits at this level: key 0x105 has segment 1 at level 8.
            // A leaf may sit in any free slot, but if its segment's slot leads to a child, a
            // lookup would descend there and miss it.
            int seg = (int)((chunk_of(o->key, level) >> (level % 64)) & 15);
            EXPECT_FALSE(meta_segs.count(seg)) << "leaf hidden behind a meta slot";
            out.push_back(o);
            n++;
        } else {
            size_t first = out.size();
            // A child records this node, tag bits included, as its back link and the slot it hangs
            // in.
            n += check_subtree(c, p, i, level + 4, path_key, out);
            for (size_t j = first; j < out.size(); j++)
                EXPECT_EQ((int)((chunk_of(out[j]->key, level) >> (level % 64)) & 15), i);
        }
    }
    // The count covers the entire subtree, not just the leaves held directly in this node.
    EXPECT_EQ(node->leaves_below, n);
    return n;
}

std::vector<const Obj *> check_array(const assoc_array *a)
{
    std::vector<const Obj *> out;
    // The root has no parent, so it is checked with a null back link, slot 0 and level 0.
    if (a->root)
        EXPECT_EQ(check_subtree(a->root, nullptr, 0, 0, nullptr, out), a->leaf_count);
    else
        EXPECT_EQ(a->leaf_count, 0UL);
    return out;
}

std::vector<const Obj *> iterate_all(const assoc_array *a)
{
    std::vector<const Obj *> v;
    // Returning 0 from the callback lets the iteration go on, and 0 is then also the result of the
    // whole walk.
    EXPECT_EQ(assoc_array_iterate(a, [](const void *o, void *d) {
                  ((std::vector<const Obj *> *)d)->push_back((const Obj *)o);
                  return 0;
              }, &v), 0);
    return v;
}

// The fixture keeps the array and the model in step. The model only borrows its Obj pointers; the
// array owns the objects and releases them through ops.
struct AssocArray : ::testing::Test {
    assoc_array array;
    std::map<Key, Obj *> model;

    void SetUp() override
    {
        assoc_array_init(&array);
        host_stop_failing_allocations();
    }
    void TearDown() override
    {
        // A test that stopped early at an ASSERT may have left failures switched on, which would
        // carry over into the teardown and the next test.
        host_stop_failing_allocations();
        assoc_array_destroy(&array, &ops);
        // Objects are released by RCU callbacks after a grace period, so the live count means
        // something only once pending callbacks have run.
        rcu_barrier();
        EXPECT_EQ(live_objects.load(), 0);
    }

    // Adds or replaces a key. Nothing is visible in the array until the edit is applied, and the
    // model is updated only after that.
    int insert(Key k)
    {
        Obj *o = new Obj(k);
        assoc_array_edit *e = assoc_array_insert(&array, &ops, &k, o);
        if (IS_ERR(e)) {
            // A failed insert has not taken over the object, so it still belongs to this function.
            delete o;
            return (int)PTR_ERR(e);
        }
        assoc_array_apply_edit(e);
        model[k] = o;
        return 0;
    }
    // Returns -ENOENT for a key that is not there. The object is not freed here, since the array
    // drops its own reference.
    int remove(Key k)
    {
        assoc_array_edit *e = assoc_array_delete(&array, &ops, &k);
        if (IS_ERR(e))
            return (int)PTR_ERR(e);
        // A null edit means the key was not found, which has to agree with the model before either
        // side changes.
        EXPECT_EQ(e != nullptr, model.count(k) == 1);
        if (!e)
            return -ENOENT;
        assoc_array_apply_edit(e);
        model.erase(k);
        return 0;
    }
    // Checks the structure first, then iteration, then lookup of each model key. A failing ASSERT
    // leaves only this function, not the test that called it.
    void verify()
    {
        auto objs = check_array(&array);
        ASSERT_EQ(objs.size(), model.size());
        std::set<Key> seen;
        for (auto *o : iterate_all(&array))
            seen.insert(o->key);
        ASSERT_EQ(seen.size(), model.size());
        for (auto &[k, o] : model) {
            // Comparing pointers, not keys, also catches a lookup that still returns an object
            // that has been replaced.
            ASSERT_EQ(assoc_array_find(&array, &ops, &k), o);
            ASSERT_TRUE(seen.count(k));
        }
    }
    // Counts nodes along one path and passes over shortcuts. Where a node has several meta
    // children, it follows the one in the highest slot.
    int depth() const
    {
        int d = 0;
        for (const assoc_array_ptr *p = array.root; p;) {
            if (is_shortcut(p)) {
                p = to_sc(p)->next_node;
                continue;
            }
            d++;
            const assoc_array_ptr *next = nullptr;
            for (auto *c : to_node(p)->slots)
                if (c && !is_leaf(c))
                    next = c;
            p = next;
        }
        return d;
    }
};

Key K(unsigned long lo, unsigned long hi = 0) { return Key{{lo, hi}}; }

TEST_F(AssocArray, SplitReplaceDeleteCollapse)
{
    Key absent = K(99);
    // On an empty array lookup finds nothing, and delete and clear return null for no edit to
    // apply, not an error.
    EXPECT_EQ(assoc_array_find(&array, &ops, &absent), nullptr);
    EXPECT_EQ(assoc_array_delete(&array, &ops, &absent), nullptr);
    EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr);

    // 17 keys agreeing in bits 0-3 but not in bits 4-7: the root splits
    // into a node with a child node, behind a shortcut over bits 0-3.
    for (unsigned long i = 0; i < 17; i++)
        ASSERT_EQ(insert(K(5 | (i << 4))), 0);
    verify();
    EXPECT_EQ(depth(), 2);
    ASSERT_TRUE(is_shortcut(array.root));
    EXPECT_EQ(to_sc(array.root)->skip_to_level, 4);

    // Replacing keeps the count; the old object goes after a grace period.
    Obj *old = model[K(5)];
    old->refs++; // hold it to watch the release
    // The count goes from 2 to 1 when the array lets go of the old object; the reference taken
    // above keeps it readable until then.
    ASSERT_EQ(insert(K(5)), 0);
    EXPECT_EQ(array.leaf_count, 17UL);
    rcu_barrier();
    EXPECT_EQ(old->refs.load(), 1);
    // Gives back the test's own reference, which is the last one and deletes the object.
    ops.release_object(old);
    verify();

    // Deleting down to 16 collapses the subtree into one node.
    ASSERT_EQ(remove(K(5 | (16UL << 4))), 0);
    verify();
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(remove(absent), -ENOENT);

    while (!model.empty())
        ASSERT_EQ(remove(model.begin()->first), 0);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.leaf_count, 0UL);
}

TEST_F(AssocArray, ShortcutsCreatedAndSplit)
{
    // Keys agreeing on their first 100 bits: one shortcut over two chunks.
    for (unsigned long i = 0; i < 17; i++)
        ASSERT_EQ(insert(K(0x123456789abcdef0UL, 0xf00000000UL | (i << 36))), 0);
    verify();
    ASSERT_TRUE(is_shortcut(array.root));
    EXPECT_EQ(to_sc(array.root)->skip_to_level, 100);

    // Leaving the prefix at bit 70, then at bit 4 (directly at the top).
    ASSERT_EQ(insert(K(0x123456789abcdef0UL, 0xf00000040UL)), 0);
    verify();
    // 0xe0 and 0xf0 differ by 0x10, which is bit 4.
    ASSERT_EQ(insert(K(0x123456789abcdee0UL, 0xf00000000UL)), 0);
    verify();
    // And part-way along a shortcut inside a subtree.
    ASSERT_EQ(insert(K(0x123456789abcdef0UL, 0xf00000010UL)), 0);
    verify();
    for (auto it = model.begin(); it != model.end();) {
        // The key is copied and the iterator moved on first, because remove() erases this entry
        // from the model.
        Key k = (it++)->first;
        ASSERT_EQ(remove(k), 0);
        verify();
    }
}

// A full node directly below a shortcut whose keys all share its next
// segment: the deeper shortcut must replace the one above, not hang below
// it (counts, deletes and gc climb from a shortcut straight to a node).
TEST_F(AssocArray, FullNodeBelowShortcutDeepensTheShortcut)
{
    // 0x005 | i << 12 share bits 0-11; 0x105 leaves them at bit 8.
    for (unsigned long i = 0; i < 15; i++)
        ASSERT_EQ(insert(K(0x005 | i << 12)), 0);
    ASSERT_EQ(insert(K(0x105)), 0);
    ASSERT_EQ(insert(K(0xf005)), 0); // shortcut over bits 0-7, split at 8
    ASSERT_EQ(remove(K(0x105)), 0);  // collapse: 16 leaves, all segment 0 at 8
    verify();
    ASSERT_TRUE(is_shortcut(array.root));
    ASSERT_EQ(to_sc(array.root)->skip_to_level, 8);

    // 0x10005 is 0x005 | 16 << 12. It shares segment 0 at level 12 with 0x005, while the other
    // keys take segments 1-15 there.
    ASSERT_EQ(insert(K(0x10005)), 0); // full again, keys now differ at 12
    verify();
    ASSERT_TRUE(is_shortcut(array.root));
    EXPECT_EQ(to_sc(array.root)->skip_to_level, 12);
    EXPECT_FALSE(is_shortcut(to_sc(array.root)->next_node));
    EXPECT_EQ(array.leaf_count, 17UL);

    // Splitting the deepened shortcut, then emptying the array.
    ASSERT_EQ(insert(K(0x305)), 0);
    verify();
    // A kept object needs a reference of its own for the packed array, as gc gives up the one held
    // by the old array.
    auto keep_all = [](void *o, void *) {
        ((Obj *)o)->refs++;
        return true;
    };
    ASSERT_EQ(assoc_array_gc(&array, &ops, keep_all, nullptr), 0);
    verify();
    while (!model.empty()) {
        ASSERT_EQ(remove(model.begin()->first), 0);
        verify();
    }
}

TEST_F(AssocArray, GcKeepsChosenObjectsAndPacks)
{
    std::mt19937_64 rng(42);
    // The mask leaves bits 16-31 and 48-63 zero in each key, which gives stretches where paths
    // have nothing to branch on. A repeated key just replaces its object.
    for (int i = 0; i < 600; i++)
        insert(K(rng() & 0xffff0000ffffUL, rng() & 0xf));
    verify();
    int kept = 0;
    ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *o, void *) {
        Obj *obj = (Obj *)o;
        if (obj->key.w[0] % 5)
            return false;
        obj->refs++;
        return true;
    }, nullptr), 0);
    // Applies the callback's rule to the model. It reads only the keys, since the objects behind
    // dropped entries may already be gone.
    for (auto it = model.begin(); it != model.end();) {
        if (it->first.w[0] % 5)
            it = model.erase(it);
        else
            ++it, kept++;
    }
    verify();
    EXPECT_EQ(array.leaf_count, (unsigned long)kept);

    // Keeping nothing must end in a truly empty array with a null root, not an empty node.
    ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *, void *) { return false; }, nullptr), 0);
    model.clear();
    verify();
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.leaf_count, 0UL);
    rcu_barrier();
    EXPECT_EQ(live_objects.load(), 0);
}

// Random edits over several key shapes, checked against the model.
TEST_F(AssocArray, RandomAgainstModel)
{
    std::mt19937_64 rng(20261217);
    // The shapes are small dense keys, fully random ones, keys that vary only in bits 8-13, and
    // keys that first differ at bit 84 or later. The array is not emptied between them, so
    // leftovers mix with the next shape.
    auto shapes = std::vector<std::function<Key()>>{
        [&] { return K(rng() % 512); },
        [&] { return K(rng(), rng()); },
        [&] { return K(0xabcd000000000000UL | (rng() % 64) << 8, 7); },
        [&] { return K(0x5555, (rng() % 300) << 20); },
    };
    for (auto &shape : shapes) {
        for (int step = 0; step < 3000; step++) {
            // Out of 100 draws, 55 insert, 40 remove, 4 run gc and 1 clears the array.
            unsigned r = rng() % 100;
            if (r < 55) {
                ASSERT_EQ(insert(shape()), 0);
            } else if (r < 95) {
                Key k = shape();
                // Half the removals take a key from the model, because a random 128-bit key would
                // hardly ever be present.
                if (!model.empty() && rng() % 2)
                    k = std::next(model.begin(), rng() % model.size())->first;
                int ret = remove(k);
                ASSERT_TRUE(ret == 0 || ret == -ENOENT);
            } else if (r < 99) {
                unsigned long mod = 2 + rng() % 3;
                // The callback captures nothing, so the modulus reaches it through a static.
                static unsigned long keep_mod;
                keep_mod = mod;
                ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *o, void *) {
                    Obj *obj = (Obj *)o;
                    // Drops an object when its key, shifted down by 8, is a multiple of the
                    // modulus: 0x1234 gives 18 and goes with modulus 3. The model loop below must
                    // use the same rule.
                    if ((obj->key.w[0] >> 8) % keep_mod == 0)
                        return false;
                    obj->refs++;
                    return true;
                }, nullptr), 0);
                for (auto it = model.begin(); it != model.end();)
                    it = (it->first.w[0] >> 8) % mod == 0 ? model.erase(it) : std::next(it);
            } else {
                assoc_array_edit *e = assoc_array_clear(&array, &ops);
                ASSERT_FALSE(IS_ERR(e));
                // Clearing an already empty array yields a null edit.
                if (e)
                    assoc_array_apply_edit(e);
                model.clear();
            }
            // A full check walks the whole array, so it runs at every step only while the model is
            // small, where collapsing and emptying happen.
            if (step % 50 == 0 || model.size() < 40)
                verify();
        }
        verify();
    }
}

// Every edit that fails for lack of memory leaves the array as it was.
TEST_F(AssocArray, AllocationFailureLeavesArrayUnchanged)
{
    std::mt19937_64 rng(7);
    // Holds the object pointers and the count, so a swapped object would show even if its key were
    // equal.
    auto snapshot = [&] {
        auto v = check_array(&array);
        return std::make_pair(std::set<const Obj *>(v.begin(), v.end()), array.leaf_count);
    };
    for (int i = 0; i < 400; i++)
        insert(K(rng() % 4096 | 0x70000, (rng() % 3) << 9));
    verify();
    int failures = 0;
    for (int round = 0; round < 300; round++) {
        auto before = snapshot();
        Key k = round % 3 == 2 && !model.empty() ? std::next(model.begin(), rng() % model.size())->first
                                                 : K(rng() % 4096 | 0x70000, (rng() % 3) << 9);
        // This many allocations succeed before they start to fail, so edits are cut off at
        // different points.
        int budget = (int)(rng() % 4);
        host_fail_allocations_after(budget);
        int ret;
        // Removal is tested first, so round 17, with remainder 2 by 3, removes, while rounds 0 and
        // 34 run gc.
        if (round % 3 == 2)
            ret = remove(k);
        else if (round % 17 == 0)
            ret = assoc_array_gc(&array, &ops, [](void *o, void *) {
                ((Obj *)o)->refs++;
                return true;
            }, nullptr);
        else
            ret = insert(k);
        // Failures are switched off before the array is examined and the next round begins.
        host_stop_failing_allocations();
        if (ret == -ENOMEM) {
            failures++;
            EXPECT_EQ(snapshot(), before);
        } else {
            ASSERT_TRUE(ret == 0 || ret == -ENOENT) << ret;
        }
        verify();
    }
    // Without enough real failures the comparison above would hardly have run.
    EXPECT_GT(failures, 50);
    host_fail_allocations_after(0);
    // Clearing needs memory for its edit, so it can fail too, and the array must then still hold
    // everything.
    EXPECT_EQ(PTR_ERR(assoc_array_clear(&array, &ops)), -ENOMEM);
    host_stop_failing_allocations();
    verify();
}

// Readers under RCU always find the keys that are never removed, while a
// writer inserts, deletes and packs the array around them.
TEST_F(AssocArray, ReadersDuringEdits)
{
    std::mt19937_64 rng(3);
    std::vector<Key> stable;
    for (unsigned long i = 0; i < 200; i++) {
        // The low 16 bits of these keys stay below 200, which keeps them apart from the keys the
        // writer uses.
        stable.push_back(K(i * 0x10001UL, i & 1));
        ASSERT_EQ(insert(stable.back()), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> misses{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            std::mt19937_64 r(t);
            while (!stop) {
                // The read section spans the lookup, the comparison and the walk, because an
                // object found may be freed once the section ends.
                rcu_read_lock();
                const Key &k = stable[r() % stable.size()];
                Obj *o = (Obj *)assoc_array_find(&array, &ops, &k);
                // Finding a different object counts as a miss too.
                if (!o || !(o->key == k))
                    misses++;
                long n = 0;
                // Reading a key from each object makes the walk depend on objects staying alive
                // while the writer replaces and removes them.
                assoc_array_iterate(&array, [](const void *o, void *d) {
                    (void)((const Obj *)o)->key.w[0]; // touches every object seen
                    ++*(long *)d;
                    return 0;
                }, &n);
                rcu_read_unlock();
                lookups++;
            }
        });
    }
    for (int step = 0; step < 4000; step++) {
        // The low 16 bits run from 0x8000 to 0x9387 without a carry, so no stable key is ever
        // replaced or removed.
        Key k = K((rng() % 5000) * 0x10001UL + 0x8000, rng() % 2);
        if (rng() % 2)
            insert(k);
        else
            remove(k);
        if (step % 500 == 0) {
            // This thread is the only writer; the readers keep going while the array is swapped
            // for its packed form.
            ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *o, void *) {
                ((Obj *)o)->refs++;
                return true;
            }, nullptr), 0);
        }
    }
    // The readers poll this flag once per round, so it must be set before the joins, and the
    // counters are final only after them.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0);
    // Zero misses would prove nothing if no reader had completed a round.
    EXPECT_GT(lookups.load(), 0);
    verify();
}

} // namespace
