// Lookup, insert and erase rates of the red-black tree and the resizable
// hash table on 10^6 keys, beside std::set and std::unordered_map.
#include <benchmark/benchmark.h>
#include <ovrel/rbtree.h>
#include <ovrel/rhashtable.h>
#include <host/containers.h>

namespace {

// Times insert, lookup and erase of the same million random 64-bit keys in four containers: an
// intrusive red-black tree, std::set, an intrusive resizable hash table and std::unordered_map.
// The keys come from one shared table built on first use, so the containers see identical input in
// identical order. Setup goes before the timing loop, or between PauseTiming and ResumeTiming when
// an iteration has to start from a fresh container. For the two intrusive containers the caller's
// vector owns the elements and the container only links them, so that vector must keep its size
// and address while anything is linked.
constexpr size_t N = 1000000;

// The fixed seed makes each run draw the same sequence, so figures from separate runs compare like
// with like. The keys are unsorted, and nothing here removes duplicates.
std::vector<u64> make_keys()
{
    std::vector<u64> keys(N);
    std::mt19937_64 rng(1);
    for (auto &k : keys)
        k = rng();
    return keys;
}
const std::vector<u64> &keys()
{
    // A function-local static is filled once, on the first call, and later calls return the same
    // vector by reference, so no benchmark regenerates or copies the 8 MB of keys.
    static std::vector<u64> k = make_keys();
    return k;
}

// The links live inside the element, so inserting allocates nothing. rb_entry steps back from a
// node to the item around it.
struct rb_item {
    rb_node node;
    u64 key;
};

// The tree stores the address of each item's node, so items must not be resized, moved or
// destroyed while root is in use. The lambda orders by key alone; with equal keys it returns false
// both ways, and both items stay in the tree as neighbours in order.
void rb_insert_all(rb_root *root, std::vector<rb_item> &items)
{
    for (auto &it : items)
        rb_add(&it.node, root, [](const rb_node *a, const rb_node *b) {
            return rb_entry(a, rb_item, node)->key < rb_entry(b, rb_item, node)->key;
        });
}

// Plain descent from the root with no allocation, returning null when the key is absent. A
// red-black tree of 10^6 nodes is at most about 40 levels deep, twice log2 of the node count,
// which bounds the loop.
rb_item *rb_lookup(rb_root *root, u64 key)
{
    rb_node *n = root->rb_node;
    while (n) {
        rb_item *it = rb_entry(n, rb_item, node);
        if (key < it->key)
            n = n->rb_left;
        else if (key > it->key)
            n = n->rb_right;
        else
            return it;
    }
    return nullptr;
}

void BM_rbtree_insert(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A new vector per iteration gives unlinked nodes again. Allocating it and copying the
        // keys stays outside the timing, which covers the linking and rebalancing.
        std::vector<rb_item> items(N);
        for (size_t i = 0; i < N; i++)
            items[i].key = keys()[i];
        rb_root root = RB_ROOT;
        state.ResumeTiming();
        rb_insert_all(&root, items);
        benchmark::DoNotOptimize(root.rb_node);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_rbtree_lookup(benchmark::State &state)
{
    std::vector<rb_item> items(N);
    for (size_t i = 0; i < N; i++)
        items[i].key = keys()[i];
    rb_root root = RB_ROOT;
    rb_insert_all(&root, items);
    // The tree is built once and only read here, so each iteration repeats the same million
    // successful searches, in insertion order rather than key order.
    for (auto _ : state)
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(rb_lookup(&root, keys()[i]));
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_rbtree_erase(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<rb_item> items(N);
        for (size_t i = 0; i < N; i++)
            items[i].key = keys()[i];
        rb_root root = RB_ROOT;
        rb_insert_all(&root, items);
        state.ResumeTiming();
        // Nodes leave in insertion order, which is random in key order. rb_erase is handed the
        // node itself, so no search is part of this figure.
        for (auto &it : items)
            rb_erase(&it.node, &root);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_stdset_insert(benchmark::State &state)
{
    for (auto _ : state) {
        std::set<u64> s;
        for (size_t i = 0; i < N; i++)
            s.insert(keys()[i]);
        benchmark::DoNotOptimize(s.size());
        // The nodes are freed while the clock is stopped, so the figure holds allocation and
        // insertion but not the teardown of a million nodes.
        state.PauseTiming();
        s.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_stdset_lookup(benchmark::State &state)
{
    std::set<u64> s(keys().begin(), keys().end());
    for (auto _ : state)
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(s.find(keys()[i]));
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_stdset_erase(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::set<u64> s(keys().begin(), keys().end());
        state.ResumeTiming();
        // Erasing by key searches from the root before it unlinks and frees the node, so this
        // figure includes a lookup for each key.
        for (size_t i = 0; i < N; i++)
            s.erase(keys()[i]);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

struct rh_item {
    u64 key;
    rhash_head node;
};
// Tells the table where to find the key and the link inside an rh_item: 8 key bytes at offset 0
// and the link at offset 8. The same constant goes to init and to each later call, which have to
// agree on the layout or they would hash and compare the wrong bytes.
const rhashtable_params rh_params = {
    .key_len = sizeof(u64),
    .key_offset = offsetof(rh_item, key),
    .head_offset = offsetof(rh_item, node),
    .automatic_shrinking = true,
};

// Initialises the table itself, so ht must not already hold one. Growth is left to deferred work,
// and the flush lets that work finish before returning, so a lookup that follows is not measured
// in the middle of a resize.
void rh_fill(rhashtable *ht, std::vector<rh_item> &items)
{
    rhashtable_init(ht, &rh_params);
    for (auto &it : items)
        rhashtable_insert_fast(ht, &it.node, rh_params);
    host_flush_workqueue();
}

void BM_rhashtable_insert(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<rh_item> items(N);
        for (size_t i = 0; i < N; i++)
            items[i].key = keys()[i];
        rhashtable ht;
        state.ResumeTiming();
        rh_fill(&ht, items);
        // Destroying the table frees its bucket array but not the items, which belong to the
        // vector and are still alive at this point.
        state.PauseTiming();
        rhashtable_destroy(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_rhashtable_lookup(benchmark::State &state)
{
    std::vector<rh_item> items(N);
    for (size_t i = 0; i < N; i++)
        items[i].key = keys()[i];
    rhashtable ht;
    rh_fill(&ht, items);
    for (auto _ : state) {
        // Lookups need an RCU read section, because a resize may replace the bucket array under a
        // reader. One section spans the whole pass, so its cost is spread over a million lookups.
        rcu_read_lock();
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(rhashtable_lookup(&ht, &keys()[i], rh_params));
        rcu_read_unlock();
    }
    state.SetItemsProcessed(state.iterations() * N);
    rhashtable_destroy(&ht);
}

void BM_rhashtable_erase(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<rh_item> items(N);
        for (size_t i = 0; i < N; i++)
            items[i].key = keys()[i];
        rhashtable ht;
        rh_fill(&ht, items);
        state.ResumeTiming();
        for (auto &it : items)
            rhashtable_remove_fast(&ht, &it.node, rh_params);
        state.PauseTiming();
        // Removals can queue shrink work, and a finished resize can leave an old bucket array
        // waiting for an RCU callback. Both are drained before the table goes away, in this order
        // because the work may itself queue callbacks.
        host_flush_workqueue();
        rcu_barrier();
        rhashtable_destroy(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_unordered_map_insert(benchmark::State &state)
{
    for (auto _ : state) {
        std::unordered_map<u64, u64> m;
        // No reserve call, so the rehashing done while the map grows is part of the figure, as
        // growth is for the resizable table.
        for (size_t i = 0; i < N; i++)
            m.emplace(keys()[i], i);
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_unordered_map_lookup(benchmark::State &state)
{
    std::unordered_map<u64, u64> m;
    for (size_t i = 0; i < N; i++)
        m.emplace(keys()[i], i);
    for (auto _ : state)
        for (size_t i = 0; i < N; i++)
            benchmark::DoNotOptimize(m.find(keys()[i]));
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_unordered_map_erase(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::unordered_map<u64, u64> m;
        for (size_t i = 0; i < N; i++)
            m.emplace(keys()[i], i);
        state.ResumeTiming();
        for (size_t i = 0; i < N; i++)
            m.erase(keys()[i]);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// A fixed count of 3 replaces the library's own search for an iteration count. That search looks
// at timed work only, while many of these loops spend long paused stretches rebuilding a million
// elements. Each container is registered next to its counterpart so that the results print side by
// side.
BENCHMARK(BM_rbtree_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stdset_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rbtree_lookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stdset_lookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rbtree_erase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stdset_erase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rhashtable_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rhashtable_lookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_unordered_map_lookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_rhashtable_erase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_unordered_map_erase)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
