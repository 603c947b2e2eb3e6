// Resizable hash table and its walkers.
#include <ovrel/rhashtable.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <host/containers.h>

namespace {

// The table links the embedded node and finds key and object through the offsets in the
// parameters, so the node need not come first.
struct obj {
    u32 key;
    rhash_head node;
    u32 value;
};

// Without automatic_shrinking, removals don't make the table smaller.
const rhashtable_params params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
};

// Same key layout as params, but removals may shrink the table, down to 16 buckets.
const rhashtable_params shrinking = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
    .min_size = 16,
    .automatic_shrinking = true,
};

// Also used on tables set up with the other parameters, which works because key length and offsets
// are the same. The read section ends before the object is returned, so callers must know that it
// isn't being freed.
obj *lookup(rhashtable *ht, u32 key) { return (obj *)rhashtable_lookup_fast(ht, &key, params); }

void free_obj(void *p, void *arg)
{
    (*(int *)arg)++;
    delete (obj *)p;
}

u32 obj_hash(const void *data, u32 len, u32 seed) { return ((const obj *)data)->key * 2654435761u; }
// 0 means a match, as with memcmp.
int obj_cmp(rhashtable_compare_arg *arg, const void *o) { return ((const obj *)o)->key != *(const u32 *)arg->key; }

TEST(Rhashtable, InitParameters)
{
    rhashtable ht;
    rhashtable_params p = {};
    // With neither a key length nor an object hash there is nothing to hash by.
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.obj_hashfn = obj_hash;
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL); // no comparison
    p.obj_cmpfn = obj_cmp;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    rhashtable_destroy(&ht);

    // A hint is scaled by 4/3 and rounded up to a power of two: 48 gives 64. Minimums round up (3
    // becomes 4) and maximums round down (1000 becomes 512), with max_elems at twice the maximum.
    // A hint of 1 is raised to the smallest size, 4, and a minimum of 256 lifts the default of 64.
    struct {
        u16 hint, min;
        unsigned int max;
        unsigned int size, min_after, max_after, max_elems;
    } cases[] = {
        {48, 0, 0, 64, 4, 0, 1u << 31},
        {0, 256, 0, 256, 256, 0, 1u << 31},
        {0, 3, 0, 64, 4, 0, 1u << 31},
        {0, 0, 1000, 64, 4, 512, 1024},
        {1, 0, 0, 4, 4, 0, 1u << 31},
    };
    for (auto &c : cases) {
        rhashtable_params q = params;
        q.nelem_hint = c.hint;
        q.min_size = c.min;
        q.max_size = c.max;
        ASSERT_EQ(rhashtable_init(&ht, &q), 0);
        EXPECT_EQ(ht.tbl->size, c.size) << c.hint << " " << c.min;
        EXPECT_EQ(ht.p.min_size, c.min_after);
        EXPECT_EQ(ht.p.max_size, c.max_after);
        EXPECT_EQ(ht.max_elems, c.max_elems);
        rhashtable_destroy(&ht);
    }
    // 4- and 8-byte keys hash as words, a 6-byte key as bytes
    rhashtable_params r = params;
    r.key_len = 8;
    ASSERT_EQ(rhashtable_init(&ht, &r), 0);
    // For word hashing the table's own key_len counts 32-bit words, so 8 bytes become 2; the
    // 6-byte key below isn't a multiple of 4 and stays in bytes.
    EXPECT_EQ(ht.key_len, 2u);
    EXPECT_EQ(ht.p.hashfn, rhashtable_jhash2);
    rhashtable_destroy(&ht);
    r.key_len = 6;
    ASSERT_EQ(rhashtable_init(&ht, &r), 0);
    EXPECT_EQ(ht.key_len, 6u);
    EXPECT_NE(ht.p.hashfn, rhashtable_jhash2);
    rhashtable_destroy(&ht);
}

TEST(Rhashtable, JhashKnownValues)
{
    // lookup3 over bytes and over words agree for word-sized input
    u32 words[3] = {1, 2, 3};
    EXPECT_EQ(jhash(words, 12, 7), jhash2(words, 3, 7));
    // With length 0 the key isn't read, so null is acceptable.
    EXPECT_EQ(jhash(nullptr, 0, 0), 0xdeadbeefu);
    EXPECT_NE(jhash("a", 1, 0), jhash("b", 1, 0));
}

TEST(Rhashtable, InsertDuplicateGrowAndDestroy)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &params), 0);
    EXPECT_EQ(ht.tbl->size, 64u);
    std::vector<obj *> objs;
    for (u32 k = 1; k <= 49; k++) {
        obj *o = new obj{k, {}, k * 10};
        objs.push_back(o);
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, params), 0);
    }
    // the 49th object passed 75%: the worker doubles the table
    host_flush_workqueue();
    // The replaced table is freed through RCU, and the barrier waits for that.
    rcu_barrier();
    EXPECT_EQ(ht.tbl->size, 128u);
    // A null future_tbl shows that the move to the new table is complete.
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    for (u32 k = 1; k <= 49; k++)
        ASSERT_EQ(lookup(&ht, k)->value, k * 10);
    obj dup{7, {}, 0};
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.node, params), -EEXIST);
    rcu_read_lock();
    // The slow path answers the object already stored under the key. Keys start at 1, so key 7 is
    // objs[6].
    EXPECT_EQ(rhashtable_insert_slow(&ht, &dup.key, &dup.node), objs[6]);
    rcu_read_unlock();
    EXPECT_EQ(atomic_read(&ht.nelems), 49);
    // Removal looks for this very node and not for an equal key, so the duplicate that was refused
    // isn't found.
    EXPECT_EQ(rhashtable_remove_fast(&ht, &dup.node, params), -ENOENT);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[6]->node, params), 0);
    EXPECT_EQ(lookup(&ht, 7), nullptr);
    delete objs[6];
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_obj, &freed);
    // 49 objects went in and one was removed and deleted by hand, which leaves 48 for the
    // callback.
    EXPECT_EQ(freed, 48);
}

TEST(Rhashtable, ListTableKeepsEveryObjectOfAKey)
{
    struct lobj {
        u32 key;
        rhlist_head node;
    };
    const rhashtable_params lp = {
        .key_len = sizeof(u32),
        .key_offset = offsetof(lobj, key),
        .head_offset = offsetof(lobj, node),
    };
    rhltable hlt;
    ASSERT_EQ(rhltable_init(&hlt, &lp), 0);
    lobj a{5, {}}, b{5, {}}, c{5, {}}, d{6, {}};
    for (lobj *o : {&a, &b, &c, &d})
        ASSERT_EQ(rhltable_insert(&hlt, &o->node, lp), 0);
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2); // distinct keys
    // Gathers the objects of one key by following the list behind the node that the lookup finds,
    // inside a read section.
    auto members = [&](u32 key) {
        std::set<lobj *> s;
        rcu_read_lock();
        for (rhlist_head *l = rhltable_lookup(&hlt, &key, lp); l; l = l->next)
            s.insert(container_of(l, lobj, node));
        rcu_read_unlock();
        return s;
    };
    EXPECT_EQ(members(5), (std::set<lobj *>{&a, &b, &c}));
    EXPECT_EQ(rhltable_remove(&hlt, &b.node, lp), 0); // in the middle of the list
    EXPECT_EQ(rhltable_remove(&hlt, &c.node, lp), 0); // the list's head on the chain
    EXPECT_EQ(members(5), (std::set<lobj *>{&a}));
    // The count follows keys, so it stays at 2 while one object of key 5 remains and drops when
    // that one goes.
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
    EXPECT_EQ(rhltable_remove(&hlt, &a.node, lp), 0);
    EXPECT_EQ(members(5).size(), 0u);
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
    rhltable_destroy(&hlt);
}

// The map mirrors the table while random inserts and removals over 3000 keys make it grow and
// shrink.
TEST(Rhashtable, DifferentialAgainstUnorderedMap)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &shrinking), 0);
    std::mt19937 rng(2024);
    std::unordered_map<u32, obj *> model;
    for (int step = 0; step < 20000; step++) {
        u32 key = rng() % 3000;
        auto it = model.find(key);
        if (rng() % 2) {
            obj *o = new obj{key, {}, (u32)step};
            int err = rhashtable_lookup_insert_fast(&ht, &o->node, shrinking);
            if (it != model.end()) {
                ASSERT_EQ(err, -EEXIST);
                // A refused object was not linked into the table, so it can be deleted at once.
                delete o;
            } else {
                ASSERT_EQ(err, 0);
                model[key] = o;
            }
        } else if (it != model.end()) {
            ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node, shrinking), 0);
            rcu_barrier(); // readers of other tests may not exist; keep frees simple
            delete it->second;
            model.erase(it);
        }
        if (step % 1000 == 0) {
            // Flushing lets a queued resize finish, so the full comparison also covers freshly
            // moved chains.
            host_flush_workqueue();
            for (u32 k = 0; k < 3000; k++) {
                auto m = model.find(k);
                ASSERT_EQ(lookup(&ht, k), m == model.end() ? nullptr : m->second);
            }
        }
    }
    ASSERT_EQ(atomic_read(&ht.nelems), (int)model.size());
    // emptying it lets the worker shrink it down to min_size
    for (auto &[k, o] : model)
        ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, shrinking), 0);
    host_flush_workqueue();
    rcu_barrier();
    // The second flush picks up work queued since the first.
    host_flush_workqueue();
    EXPECT_EQ(ht.tbl->size, 16u);
    // Removal only unlinked the objects; the model still holds the pointers and deletes them here.
    for (auto &[k, o] : model)
        delete o;
    rhashtable_destroy(&ht);
}

TEST(Rhashtable, ShrinksToOneAndAHalfTimesTheCount)
{
    rhashtable ht;
    rhashtable_params p = shrinking;
    p.nelem_hint = 700; // 1024 buckets
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    ASSERT_EQ(ht.tbl->size, 1024u);
    std::vector<std::unique_ptr<obj>> objs;
    for (u32 k = 0; k < 700; k++) {
        objs.push_back(std::make_unique<obj>(obj{k, {}, k}));
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back()->node, p), 0);
    }
    host_flush_workqueue();
    // 700 lies between the shrink limit of about 307 and the growth limit of 768, so the size must
    // hold.
    ASSERT_EQ(ht.tbl->size, 1024u);
    for (u32 k = 0; k < 400; k++) // 300 left, below 30% of 1024
        ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->node, p), 0);
    host_flush_workqueue();
    rcu_barrier();
    EXPECT_EQ(ht.tbl->size, 512u); // the power of two at or above 450
    for (u32 k = 400; k < 700; k++)
        ASSERT_EQ(lookup(&ht, k), objs[k].get());
    rhashtable_destroy(&ht);
}

// Keys below 2000 stay in the table for the whole test, so a lookup that misses one during a
// resize is an error.
TEST(Rhashtable, ReadersDuringInsertsRemovesAndResizes)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &shrinking), 0);
    constexpr u32 stable = 2000;
    std::vector<std::unique_ptr<obj>> kept;
    for (u32 k = 0; k < stable; k++) {
        kept.push_back(std::make_unique<obj>(obj{k, {}, k}));
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &kept.back()->node, shrinking), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> misses{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            host_set_cpu(t + 1);
            std::mt19937 rng(t);
            while (!stop) {
                u32 k = rng() % stable;
                // The read section has to last until the object's fields have been checked, as the
                // writer may free transient objects right after it.
                rcu_read_lock();
                obj *o = (obj *)rhashtable_lookup(&ht, &k, shrinking);
                if (!o || o->value != k)
                    misses++;
                // transient keys may or may not be there, but are never torn
                u32 tk = stable + rng() % 5000;
                obj *x = (obj *)rhashtable_lookup(&ht, &tk, shrinking);
                if (x && x->key != tk)
                    misses++;
                rcu_read_unlock();
                lookups++;
            }
        });
    // the readers run before the writer starts (a loaded host may start
    // the threads late)
    while (lookups.load() == 0)
        std::this_thread::yield();
    // the writer grows the table far beyond its size and shrinks it again
    struct transient {
        // The rcu_head lets kfree_rcu() delay the free until readers that may still hold the
        // object are done.
        obj o;
        rcu_head rcu;
    };
    for (int round = 0; round < 3; round++) {
        std::vector<transient *> added;
        for (u32 k = stable; k < stable + 5000; k++) {
            // The memory goes back through kfree_rcu(), so it has to come from the slab allocator
            // and not from new.
            transient *t = (transient *)kzalloc(sizeof(transient), GFP_KERNEL);
            t->o.key = t->o.value = k;
            ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &t->o.node, shrinking), 0);
            added.push_back(t);
        }
        for (transient *t : added) {
            ASSERT_EQ(rhashtable_remove_fast(&ht, &t->o.node, shrinking), 0);
            kfree_rcu(t, rcu);
        }
    }
    // Waiting for 1000 more lookups keeps the readers busy after the last removal, while the
    // worker may still be shrinking the table.
    long seen = lookups.load();
    while (lookups.load() < seen + 1000)
        std::this_thread::yield();
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    host_flush_workqueue();
    rcu_barrier();
    rhashtable_destroy(&ht);
}

TEST(Rhashtable, AllocationFailure)
{
    rhashtable ht;
    // The first allocation already fails, so setup has to report it.
    host_fail_allocations_after(0);
    EXPECT_EQ(rhashtable_init(&ht, &params), -ENOMEM);
    host_stop_failing_allocations();

    // above 100% load an insertion needs a bigger table; when none can be
    // had it answers -12 and the table stays as it was
    ASSERT_EQ(rhashtable_init(&ht, &params), 0);
    std::vector<std::unique_ptr<obj>> objs;
    u32 k;
    int err = 0;
    host_fail_allocations_after(0);
    for (k = 0; k < 200; k++) {
        objs.push_back(std::make_unique<obj>(obj{k, {}, k}));
        err = rhashtable_lookup_insert_fast(&ht, &objs.back()->node, params);
        if (err)
            break;
    }
    host_stop_failing_allocations();
    EXPECT_EQ(err, -ENOMEM);
    // The load is checked before linking: with 64 objects in 64 buckets the 65th still goes in,
    // and the next attempt finds 65 > 64 and fails. Keys start at 0, so k is both the number
    // stored and the key refused.
    EXPECT_EQ(k, 65u); // 65 fit in 64 buckets before the 100% rule
    EXPECT_EQ(lookup(&ht, k), nullptr);
    EXPECT_EQ(atomic_read(&ht.nelems), (int)k);
    for (u32 i = 0; i < k; i++)
        ASSERT_EQ(lookup(&ht, i), objs[i].get());
    // Memory is available again, so the worker is queued by hand to try the growth once more.
    schedule_work(&ht.run_work);
    host_flush_workqueue(); // the worker retried and grew the table
    rcu_barrier();
    host_flush_workqueue();
    EXPECT_GT(ht.tbl->size, 64u);
    rhashtable_destroy(&ht);
}

// --- walkers ------------------------------------------------------------------

TEST(RhashtableWalk, EmptyAndFull)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &params), 0);
    rhashtable_iter it;
    // Enter and exit bracket the whole walk, while start and stop bracket each stretch inside a
    // read section.
    rhashtable_walk_enter(&ht, &it);
    rhashtable_walk_start(&it);
    EXPECT_EQ(rhashtable_walk_next(&it), nullptr);
    EXPECT_TRUE(it.end_of_table);
    // Asking again at the end still answers null and doesn't start over.
    EXPECT_EQ(rhashtable_walk_next(&it), nullptr);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);

    std::vector<std::unique_ptr<obj>> objs;
    for (u32 k = 0; k < 40; k++) {
        objs.push_back(std::make_unique<obj>(obj{k, {}, k}));
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back()->node, params), 0);
    }
    std::multiset<u32> seen;
    rhashtable_walk_enter(&ht, &it);
    rhashtable_walk_start(&it);
    int steps = 0;
    for (;;) {
        obj *o = (obj *)rhashtable_walk_next(&it);
        // An error pointer reports a resize during the walk, not its end, so the loop carries on.
        if (IS_ERR(o))
            continue;
        if (!o)
            break;
        seen.insert(o->key);
        if (++steps % 7 == 0) { // step boundaries in the middle of buckets
            rhashtable_walk_stop(&it);
            // 0 means that no resize came in between. Peek then answers the object returned last,
            // so the walk has kept its place.
            EXPECT_EQ(rhashtable_walk_start_check(&it), 0);
            EXPECT_EQ(rhashtable_walk_peek(&it), o);
        }
    }
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    // A multiset keeps repeats: 40 entries in it and 40 distinct keys together mean that no object
    // was missed or seen twice.
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()).size(), 40u);
    rhashtable_destroy(&ht);
}

TEST(RhashtableWalk, ResizeBetweenStepsRestarts)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &params), 0);
    std::vector<std::unique_ptr<obj>> objs;
    for (u32 k = 0; k < 10; k++) {
        objs.push_back(std::make_unique<obj>(obj{k, {}, k}));
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back()->node, params), 0);
    }
    rhashtable_iter it;
    rhashtable_walk_enter(&ht, &it);
    rhashtable_walk_start(&it);
    ASSERT_NE(rhashtable_walk_next(&it), nullptr);
    // Stopping leaves the read section, so the worker can replace the table while the walker keeps
    // its position.
    rhashtable_walk_stop(&it);
    // a resize retires the table the walker is parked on
    for (u32 k = 10; k < 60; k++) {
        objs.push_back(std::make_unique<obj>(obj{k, {}, k}));
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back()->node, params), 0);
    }
    // 60 objects exceed 48, which is 75% of 64, so the worker doubles the table.
    host_flush_workqueue();
    ASSERT_EQ(ht.tbl->size, 128u);
    // -EAGAIN tells of the resize, but the walk is started all the same, so the loop can go on and
    // stop is still due.
    EXPECT_EQ(rhashtable_walk_start_check(&it), -EAGAIN);
    std::set<u32> seen;
    for (obj *o; (o = (obj *)rhashtable_walk_next(&it));)
        if (!IS_ERR(o))
            seen.insert(o->key);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 60u); // restarted from bucket 0 of the new table
    rcu_barrier();
    rhashtable_destroy(&ht);
}

} // namespace
