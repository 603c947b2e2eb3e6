// Radix tree, IDR and IDA.
#include <ovrel/idr.h>
#include <ovrel/slab.h>
#include <host/slab.h>
#include <host/support.h>

namespace {

// Adding 1 before the shift keeps the entry for index 0 from being null, and the shift leaves the
// low four bits clear, so no entry can be mistaken for a tagged node or value entry: P(0) is 0x10
// and P(64) is 0x410. ULONG_MAX would overflow to null, so that index is stored with another
// entry.
void *P(unsigned long v) { return (void *)((v + 1) << 4); }

// Each test starts from an empty root, and teardown turns a leaked node into a failure of the test
// that leaked it.
struct radix_test : ::testing::Test {
    radix_tree_root root;
    void SetUp() override { INIT_RADIX_TREE(&root, GFP_KERNEL); }
    void TearDown() override
    {
        radix_tree_iter iter;
        void **slot;
        // Deleting through the iterator keeps the walk's own position usable while nodes vanish
        // beneath it.
        radix_tree_for_each_slot(slot, &root, &iter, 0) radix_tree_iter_delete(&root, &iter, slot);
        EXPECT_TRUE(radix_tree_empty(&root));
        // Nodes are freed through RCU callbacks, so the cache count means something only after the
        // pending callbacks have run.
        rcu_barrier();
        EXPECT_EQ(host_kmem_cache_live(radix_tree_node_cachep), 0);
    }
};

TEST_F(radix_test, InsertLookupDeleteAndShape)
{
    EXPECT_EQ(radix_tree_lookup(&root, 0), nullptr);
    EXPECT_EQ(radix_tree_delete(&root, 5), nullptr);
    radix_tree_iter iter;
    radix_tree_iter_init(&iter, 0);
    EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);

    // A lone entry at index 0 needs no node and sits directly in the root's head.
    ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
    EXPECT_EQ(root.head, P(0));
    // Index 64 is one past what a single 64-slot node covers, so a level is added on top. Each top
    // slot then spans 64 indices: entry 0 moves into the leaf under slot 0, and 64 >> 6 = 1 puts
    // the new one under slot 1.
    ASSERT_EQ(radix_tree_insert(&root, 64, P(64)), 0);
    ASSERT_TRUE(xa_is_node(root.head));
    radix_tree_node *top = xa_to_node(root.head);
    EXPECT_EQ(top->shift, 6);
    radix_tree_node *leaf0 = xa_to_node(top->slots[0]);
    EXPECT_EQ(leaf0->shift, 0);
    EXPECT_EQ(leaf0->slots[0], P(0));
    // A taken index is refused and the old entry stays, as the lookup below confirms.
    EXPECT_EQ(radix_tree_insert(&root, 64, P(1)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 64), P(64));
    EXPECT_EQ(radix_tree_delete_item(&root, 64, P(1)), nullptr); // not that item
    EXPECT_EQ(radix_tree_delete(&root, 64), P(64));
    EXPECT_EQ(root.head, P(0)); // shrunk back to the head
    EXPECT_EQ(radix_tree_delete(&root, 0), P(0));
    EXPECT_EQ(root.head, nullptr);

    // a chunk ending at the largest index does not wrap to 0
    ASSERT_EQ(radix_tree_insert(&root, ULONG_MAX, P(9)), 0);
    void **slot;
    int n = 0;
    // Only the entry at ULONG_MAX lies in the last four indices, so the body runs once.
    radix_tree_for_each_slot(slot, &root, &iter, ULONG_MAX - 3) n++;
    EXPECT_EQ(n, 1);
    // next_index is one past the chunk, and ULONG_MAX + 1 overflows to 0. The following call has
    // to read that 0 as the end; otherwise the loop would start over from the beginning of the
    // tree.
    EXPECT_EQ(iter.next_index, 0UL);
    EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);
}

TEST_F(radix_test, TagsAndGangLookups)
{
    // Multiples of 3 from 0 to 498 are present, which leaves gaps for the gang lookups to skip.
    for (unsigned long i = 0; i < 500; i += 3)
        ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0);
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    void *res[100];
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 100, 1), 0u);
    // Multiples of 30 are also multiples of 3, so each of the 17 indices from 0 to 480 holds an
    // item to tag, and setting a tag answers that item.
    for (unsigned long i = 0; i < 500; i += 30)
        EXPECT_EQ(radix_tree_tag_set(&root, i, 1), P(i));
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_get(&root, 60, 1), 1);
    EXPECT_EQ(radix_tree_tag_get(&root, 63, 1), 0);
    // Starting at 31 leaves out 0 and 30, so 15 of the 17 tagged items remain, the first at 60.
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 31, 100, 1), 15u);
    EXPECT_EQ(res[0], P(60));
    // Index 10 is empty, so the batch begins at 12 and stops at the limit of five items, though
    // more follow.
    EXPECT_EQ(radix_tree_gang_lookup(&root, res, 10, 5), 5u);
    EXPECT_EQ(res[0], P(12));
    EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0, 0), 0u);
    // The root's tag has to go away with the last tagged item, not with the first one cleared.
    for (unsigned long i = 0; i < 500; i += 30)
        EXPECT_EQ(radix_tree_tag_clear(&root, i, 1), P(i));
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    // An index far beyond the height of the tree answers null instead of walking off it.
    EXPECT_EQ(radix_tree_tag_clear(&root, 1UL << 40, 1), nullptr);
    // deleting a tagged item clears its tags
    radix_tree_tag_set(&root, 99, 2);
    // 99 was the sole item with tag 2, so the root must lose the tag as well.
    EXPECT_EQ(radix_tree_delete(&root, 99), P(99));
    EXPECT_FALSE(radix_tree_tagged(&root, 2));
}

TEST_F(radix_test, PreloadFeedsNonBlockingInsertions)
{
    // With a mask that can't block, the root's insertions may fall back on nodes from the per-CPU
    // preload pool.
    INIT_RADIX_TREE(&root, GFP_NOWAIT);
    // A mask that can't block leaves the pool unfilled, yet the call still answers 0.
    EXPECT_EQ(radix_tree_maybe_preload(GFP_NOWAIT), 0);
    EXPECT_EQ(this_cpu_ptr(&radix_tree_preloads)->nr, 0u);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    EXPECT_EQ(this_cpu_ptr(&radix_tree_preloads)->nr, (unsigned)RADIX_TREE_PRELOAD_SIZE);
    // With the allocator failing, success proves that the nodes came from the pool. Index 1 << 36
    // has 37 significant bits, and at six bits a level that takes a path of seven nodes.
    host_fail_allocations_after(0);
    EXPECT_EQ(radix_tree_insert(&root, 1UL << 36, P(1)), 0);
    host_stop_failing_allocations();
    radix_tree_preload_end();
    EXPECT_EQ(radix_tree_lookup(&root, 1UL << 36), P(1));
    EXPECT_LT(this_cpu_ptr(&radix_tree_preloads)->nr, (unsigned)RADIX_TREE_PRELOAD_SIZE);

    // no preload and no memory: -12, and the tree is as it was
    radix_tree_cpu_dead(smp_processor_id());
    // The pool had to be emptied first, since leftover nodes would let the next insertion succeed.
    // It also lets teardown find no live nodes.
    EXPECT_EQ(this_cpu_ptr(&radix_tree_preloads)->nr, 0u);
    void *head = root.head;
    // One allocation succeeds and the next fails, so the insertion breaks off partway down its
    // path. The entry at 1 << 36 uses slot 1 of the top node, while 5000 belongs under slot 0,
    // which is still empty.
    host_fail_allocations_after(1);
    EXPECT_EQ(radix_tree_insert(&root, 5000, P(2)), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(root.head, head);
    EXPECT_EQ(radix_tree_lookup(&root, 5000), nullptr);
    radix_tree_node *top = xa_to_node(root.head);
    // A node's count has to match its filled slots even after an abandoned insertion, because the
    // count decides when a node is empty and can be freed.
    unsigned int count = 0;
    for (void *s : top->slots)
        count += s != nullptr;
    EXPECT_EQ(top->count, count);
}

// Three lockless readers run against one writer. The writer takes no lock because it is alone; a
// second one would need a lock shared with it.
TEST_F(radix_test, ReadersDuringInsertsAndDeletes)
{
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop) {
                unsigned long idx = rng() % 10000;
                // The read section keeps nodes that the writer removes from being freed while a
                // lookup still stands on them.
                rcu_read_lock();
                void *e = radix_tree_lookup(&root, idx);
                // Null is fine, as the index may be absent at that moment; a different entry means
                // that the walk ended in the wrong place.
                if (e && e != P(idx))
                    bad++;
                void *res[16];
                unsigned int n = radix_tree_gang_lookup(&root, res, idx, 16);
                // Shifting back and subtracting 1 undoes P(), giving the index of each result.
                // None may lie before the index where the search began.
                for (unsigned int i = 0; i < n; i++)
                    if (((unsigned long)res[i] >> 4) - 1 < idx)
                        bad++;
                rcu_read_unlock();
            }
        });
    }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 50000; i++) {
        unsigned long idx = rng() % 10000;
        // Results are ignored because inserting a present index and deleting an absent one are
        // both ordinary here.
        if (rng() % 2)
            (void)radix_tree_insert(&root, idx, P(idx));
        else
            radix_tree_delete(&root, idx);
    }
    // The readers must be joined before teardown, which empties the tree and checks it.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}

struct idr_test : ::testing::Test {
    idr r;
    void SetUp() override { idr_init(&r); }
    void TearDown() override
    {
        // This releases the tree's nodes, not the objects behind the pointers; the entries here
        // are made-up values with nothing to free.
        idr_destroy(&r);
        EXPECT_TRUE(idr_is_empty(&r));
        rcu_barrier();
        EXPECT_EQ(host_kmem_cache_live(radix_tree_node_cachep), 0);
    }
};

TEST_F(idr_test, AllocationRules)
{
    EXPECT_EQ(r.idr_rt.flags, 0x08000004u);
    // An end of 0 means no upper limit, and the lowest free id from start on is handed out.
    EXPECT_EQ(idr_alloc(&r, P(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_TRUE(xa_is_node(r.idr_rt.head)); // id 0 lives in a node
    int w = host_warnings();
    EXPECT_EQ(idr_alloc(&r, P(1), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(host_warnings(), w + 1);
    // The end is exclusive: the range 10 to 12 yields 10 and 11 and is then full.
    EXPECT_EQ(idr_alloc(&r, P(1), 10, 12, GFP_KERNEL), 10);
    EXPECT_EQ(idr_alloc(&r, P(2), 10, 12, GFP_KERNEL), 11);
    EXPECT_EQ(idr_alloc(&r, P(3), 10, 12, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&r, nullptr, 0, 0, GFP_KERNEL), 1); // allocated, no pointer
    EXPECT_EQ(idr_alloc(&r, P(4), 0, 0, GFP_KERNEL), 2);
    // A null result can't tell an id holding null from a free one. Replacing can: free id 3 gives
    // -ENOENT, while id 1 gives its old null pointer.
    EXPECT_EQ(idr_find(&r, 1), nullptr);
    EXPECT_EQ(PTR_ERR(idr_replace(&r, P(5), 3)), -ENOENT);
    EXPECT_EQ(idr_replace(&r, P(5), 1), nullptr);
    EXPECT_EQ(idr_replace(&r, nullptr, 1), P(5));

    std::vector<int> ids;
    // The walk skips id 1, which is allocated but holds null again. The callback answers 0 to keep
    // the walk going.
    idr_for_each(&r, [](int id, void *p, void *data) {
        ((std::vector<int> *)data)->push_back(id);
        return 0;
    }, &ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 10, 11}));
    // The search starts at the given id and writes back the one it finds, so 3 becomes 10; when
    // nothing follows, the variable is left alone.
    int id = 3;
    EXPECT_EQ(idr_get_next(&r, &id), P(1));
    EXPECT_EQ(id, 10);
    id = 12;
    EXPECT_EQ(idr_get_next(&r, &id), nullptr);
    EXPECT_EQ(id, 12);

    EXPECT_EQ(idr_remove(&r, 1), nullptr); // frees the id with its null pointer
    EXPECT_EQ(idr_alloc(&r, P(6), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_remove(&r, 500), nullptr);

    // cyclic: wraps once to start, then the range is full
    idr c;
    idr_init_base(&c, 1);
    EXPECT_EQ(idr_remove(&c, 0), nullptr); // below base
    EXPECT_EQ(idr_alloc_cyclic(&c, P(1), 1, 4, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc_cyclic(&c, P(2), 1, 4, GFP_KERNEL), 2);
    EXPECT_EQ(idr_alloc_cyclic(&c, P(3), 1, 4, GFP_KERNEL), 3);
    // The cursor has moved past 3 and so reached the end of the range; the next call therefore
    // wraps to 1, the one free id.
    idr_remove(&c, 1);
    EXPECT_EQ(idr_alloc_cyclic(&c, P(4), 1, 4, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc_cyclic(&c, P(5), 1, 4, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_find(&c, 1), P(4));
    idr_destroy(&c);
}

// The map holds what the IDR should contain, and P(step) differs at each step, so an entry left
// over from an earlier use of an id shows up.
TEST_F(idr_test, RandomOperationsMatchAMap)
{
    std::unordered_map<int, void *> model;
    std::mt19937_64 rng(17);
    for (int step = 0; step < 20000; step++) {
        int op = rng() % 4;
        if (op < 2) {
            int start = rng() % 3000;
            int id = idr_alloc(&r, P(step), start, 0, GFP_KERNEL);
            // The expected id is the first one at or above start that the model lacks; with 5 and
            // 6 taken, a start of 5 must give 7.
            int want = start;
            while (model.count(want))
                want++;
            ASSERT_EQ(id, want);
            model[id] = P(step);
        } else if (op == 2) {
            // Ids up to 3499 reach beyond the highest start of 2999, so ids that were never
            // allocated are tried too.
            int id = rng() % 3500;
            void *e = idr_remove(&r, id);
            auto it = model.find(id);
            ASSERT_EQ(e, it == model.end() ? nullptr : it->second);
            model.erase(id);
        } else {
            int id = rng() % 3500;
            auto it = model.find(id);
            ASSERT_EQ(idr_find(&r, id), it == model.end() ? nullptr : it->second);
        }
    }
    int id;
    void *e;
    size_t n = 0;
    idr_for_each_entry(&r, e, id) {
        // For an id unknown to the model the lookup creates a null entry, which can't equal the
        // non-null entry from the walk; comparing the counts afterwards catches ids that the walk
        // missed.
        ASSERT_EQ(model[id], e);
        n++;
    }
    EXPECT_EQ(n, model.size());
}

TEST_F(idr_test, NoMemoryLeavesTheIdrAsItWas)
{
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(idr_alloc(&r, P(i), 0, 0, GFP_KERNEL), i);
    void *head = r.idr_rt.head;
    gfp_t flags = r.idr_rt.flags;
    host_fail_allocations_after(0);
    // An id this large needs a taller tree. Comparing head and flags shows that the failed growth
    // left nothing behind.
    EXPECT_EQ(idr_alloc(&r, P(99), 1 << 20, 0, GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(r.idr_rt.head, head);
    EXPECT_EQ(r.idr_rt.flags, flags);
    EXPECT_EQ(idr_alloc(&r, P(10), 0, 0, GFP_KERNEL), 10);
    // with a preload the allocation under a lock succeeds
    idr_preload(GFP_KERNEL);
    host_fail_allocations_after(0);
    // Ordinary allocations fail here, so the nodes must come from the preloaded pool.
    EXPECT_EQ(idr_alloc(&r, P(11), 1 << 20, 0, GFP_NOWAIT), 1 << 20);
    host_stop_failing_allocations();
    idr_preload_end();
    // Nodes still in the pool would count as live in teardown, so the pool is drained.
    radix_tree_cpu_dead(smp_processor_id());
}

TEST(ida, AllocateFreeAndConvert)
{
    DEFINE_IDA(ida);
    // One bit of the 64-bit entry marks it as a value, which leaves 63 for ids 0 to 62.
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0))); // bits live in the entry
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);    // the 64th id needs a bitmap
    EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 0)));
    // Both ends of the range are inclusive, so 5 to 5 asks for exactly one id, which is taken.
    EXPECT_EQ(ida_alloc_range(&ida, 5, 5, GFP_KERNEL), -ENOSPC);
    // As an int this minimum is negative, beyond the largest id that can be given out.
    EXPECT_EQ(ida_alloc_range(&ida, (unsigned)-3, 10, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_range(&ida, 2000, 3000, GFP_KERNEL), 2000);
    // 1023 is the last id of block 0, whereas 2000 falls in block 1. Block 0 therefore stays in
    // use until 1023 is freed as well.
    EXPECT_EQ(ida_alloc_range(&ida, 1023, 1023, GFP_KERNEL), 1023);
    for (int i = 0; i < 64; i++)
        ida_free(&ida, i);
    ida_free(&ida, 1023);
    EXPECT_EQ(xa_load(&ida.xa, 0), nullptr); // an empty block has no entry
    int w = host_warnings();
    // Dropping earlier output makes sure that the message found below comes from this call.
    host_log_take();
    ida_free(&ida, 77);
    EXPECT_EQ(host_warnings(), w + 1);
    EXPECT_NE(host_log_take().find("ida_free called for id=77 which is not allocated."), std::string::npos);

    // random operations against a set
    std::set<int> model = {2000};
    std::mt19937_64 rng(23);
    // Id 2000 is still allocated from above, which is why the model begins with it.
    for (int step = 0; step < 20000; step++) {
        if (rng() % 3) {
            int min = rng() % 5000;
            int id = ida_alloc_range(&ida, min, min + 2000, GFP_KERNEL);
            int want = min;
            while (model.count(want))
                want++;
            // The maximum is inclusive too: an id equal to min + 2000 is still valid, and the next
            // one up means that the range is full.
            ASSERT_EQ(id, want <= min + 2000 ? want : -ENOSPC);
            if (id >= 0)
                model.insert(id);
        } else if (!model.empty()) {
            auto it = std::next(model.begin(), rng() % model.size());
            ida_free(&ida, *it);
            model.erase(it);
        }
    }
    host_fail_allocations_after(0);
    EXPECT_EQ(ida_alloc_range(&ida, 1 << 24, 1 << 25, GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
    unsigned long index;
    void *entry;
    // The highest id the loop can reach is 4999 + 2000 = 6999, in block 6. An entry at 8 or above
    // would be a remnant of the failed allocation at 1 << 24.
    xa_for_each(&ida.xa, index, entry) EXPECT_LT(index, 8UL);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
    rcu_barrier();
    EXPECT_EQ(host_kmem_cache_live(radix_tree_node_cachep), 0);
}

} // namespace
