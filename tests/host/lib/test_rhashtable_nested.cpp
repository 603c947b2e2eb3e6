// Resizable hash tables whose bigger table could not be had in one piece in
// atomic context and was built from pages instead.
#include <ovrel/rhashtable.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <host/containers.h>
#include <atomic>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

struct nobj {
    u32 key;
    rhash_head node;
    u32 value;
};

// 768 expected elements: a flat 1024-bucket table to start with
const rhashtable_params nparams = {
    .nelem_hint = 768,
    .key_len = sizeof(u32),
    .key_offset = offsetof(nobj, key),
    .head_offset = offsetof(nobj, node),
};

// Holds the (single) host worker thread so that the resize worker queued
// behind it cannot replace the nested tables while a test looks at them.
struct worker_blocker {
    work_struct work;
    std::atomic<bool> release{false};
    static void run(work_struct *w)
    {
        auto *b = container_of(w, worker_blocker, work);
        while (!b->release.load())
            std::this_thread::yield();
    }
    worker_blocker()
    {
        INIT_WORK(&work, run);
        schedule_work(&work);
    }
    void unblock()
    {
        release = true;
        host_flush_workqueue();
    }
    ~worker_blocker() { unblock(); }
};

struct nested_fixture {
    rhashtable ht;
    std::unordered_map<u32, nobj *> model;
    std::mt19937 rng{12345};

    nested_fixture()
    {
        EXPECT_EQ(rhashtable_init(&ht, &nparams), 0);
        // a flat 2048-bucket table is more than a non-sleeping allocation
        // may have; pages (and the 1024-bucket table made at init) are not
        host_limit_atomic_allocations(4096);
    }
    ~nested_fixture() { host_limit_atomic_allocations(0); }

    int insert(u32 key)
    {
        auto *o = new nobj{key, {}, key ^ 0x5a5a5a5au};
        int err = rhashtable_lookup_insert_fast(&ht, &o->node, nparams);
        if (err) {
            delete o;
            return err;
        }
        model[key] = o;
        return 0;
    }
    nobj *lookup(u32 key) { return (nobj *)rhashtable_lookup_fast(&ht, &key, nparams); }
    int nested_tables()
    {
        int n = 0;
        rcu_read_lock();
        for (bucket_table *t = ht.tbl; t; t = t->future_tbl)
            n += t->nest != 0;
        rcu_read_unlock();
        return n;
    }
    // fill until the table chain holds a nested table
    void grow_until_nested()
    {
        while (!nested_tables()) {
            u32 key = rng();
            bool present = model.count(key);
            ASSERT_EQ(insert(key), present ? -EEXIST : 0);
        }
    }
    void check_against_model()
    {
        for (auto &[key, o] : model) {
            nobj *found = lookup(key);
            ASSERT_EQ(found, o) << key;
        }
        for (int i = 0; i < 2000; i++) {
            u32 key = rng();
            if (!model.count(key))
                ASSERT_EQ(lookup(key), nullptr) << key;
        }
    }
};

void count_free(void *p, void *arg)
{
    (*(size_t *)arg)++;
    delete (nobj *)p;
}

TEST(RhashtableNested, AtomicGrowthBuildsPagedTable)
{
    worker_blocker blocker;
    nested_fixture f;
    f.grow_until_nested();
    bucket_table *nested = f.ht.tbl->future_tbl;
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->size, 2048u);
    EXPECT_EQ(nested->nest, 2u); // 11 bits: 2 on the top page, 9 below
    EXPECT_EQ(f.ht.tbl->nest, 0u);
    // the nested table is still nearly empty: most of its pages are missing
    f.check_against_model();

    // more entries: the nested table fills up and gets a nested successor
    while (f.model.size() < 3000) {
        u32 key = f.rng();
        bool present = f.model.count(key);
        ASSERT_EQ(f.insert(key), present ? -EEXIST : 0);
    }
    EXPECT_EQ(f.nested_tables(), 2);
    // an existing key is answered and the table keeps the first object
    {
        u32 key = f.model.begin()->first;
        nobj dup{key, {}, 0};
        EXPECT_EQ(rhashtable_lookup_insert_fast(&f.ht, &dup.node, nparams), -EEXIST);
        EXPECT_EQ(f.lookup(key), f.model[key]);
    }

    // removals across all tables of the chain
    std::vector<u32> keys;
    for (auto &kv : f.model)
        keys.push_back(kv.first);
    for (size_t i = 0; i < keys.size(); i += 3) {
        nobj *o = f.model[keys[i]];
        ASSERT_EQ(rhashtable_remove_fast(&f.ht, &o->node, nparams), 0);
        EXPECT_EQ(rhashtable_remove_fast(&f.ht, &o->node, nparams), -ENOENT);
        f.model.erase(keys[i]);
        delete o;
    }
    EXPECT_EQ(atomic_read(&f.ht.nelems), (int)f.model.size());
    f.check_against_model();

    // a walk reports every object once, moving through the table chain
    {
        rhashtable_iter iter;
        std::unordered_set<u32> seen;
        int restarts = 0;
        rhashtable_walk_enter(&f.ht, &iter);
        rhashtable_walk_start(&iter);
        for (int n = 0;; n++) {
            void *p = rhashtable_walk_next(&iter);
            if (p == ERR_PTR(-EAGAIN)) {
                restarts++;
                continue;
            }
            if (!p)
                break;
            EXPECT_TRUE(seen.insert(((nobj *)p)->key).second);
            if (n % 100 == 99) { // park the walker now and then
                rhashtable_walk_stop(&iter);
                rhashtable_walk_start(&iter);
            }
        }
        rhashtable_walk_stop(&iter);
        rhashtable_walk_exit(&iter);
        EXPECT_EQ(restarts, 2);
        EXPECT_EQ(seen.size(), f.model.size());
        for (auto &kv : f.model)
            EXPECT_TRUE(seen.count(kv.first));
    }

    // the worker replaces the nested tables with a flat one
    blocker.unblock();
    rcu_barrier();
    EXPECT_EQ(f.nested_tables(), 0);
    EXPECT_EQ(f.ht.tbl->future_tbl, nullptr);
    f.check_against_model();

    size_t freed = 0;
    rhashtable_free_and_destroy(&f.ht, count_free, &freed);
    EXPECT_EQ(freed, f.model.size());
}

TEST(RhashtableNested, DestroyFreesNestedPages)
{
    worker_blocker blocker;
    nested_fixture f;
    f.grow_until_nested();
    for (int i = 0; i < 500; i++)
        f.insert(f.rng());
    ASSERT_EQ(f.nested_tables(), 1);
    // the queued worker is cancelled; the nested table goes with the rest
    size_t freed = 0;
    rhashtable_free_and_destroy(&f.ht, count_free, &freed);
    EXPECT_EQ(freed, f.model.size());
}

TEST(RhashtableNested, MissingPageCannotBeAllocated)
{
    worker_blocker blocker;
    nested_fixture f;
    f.grow_until_nested();
    // with every allocation failing, an insertion that needs a new page
    // fails and changes nothing; those whose page exists still succeed
    host_fail_allocations_after(0);
    int failed = 0;
    for (int i = 0; i < 200; i++) {
        u32 key = f.rng();
        int err = f.insert(key);
        if (err) {
            EXPECT_NE(err, -EEXIST);
            EXPECT_EQ(f.lookup(key), nullptr);
            failed++;
        }
    }
    host_stop_failing_allocations();
    EXPECT_GT(failed, 0);
    EXPECT_EQ(atomic_read(&f.ht.nelems), (int)f.model.size());
    f.check_against_model();
    blocker.unblock();
    rcu_barrier();
    f.check_against_model();
    size_t freed = 0;
    rhashtable_free_and_destroy(&f.ht, count_free, &freed);
    EXPECT_EQ(freed, f.model.size());
}

} // namespace
