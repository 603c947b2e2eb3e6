// Insert, lookup and erase rates of the XArray (dense and sparse indices),
// the maple tree (ranges) and the IDR on 10^6 keys, beside std::map.
// Figures only; nothing here passes or fails.
#include <benchmark/benchmark.h>
#include <ovrel/idr.h>
#include <ovrel/maple_tree.h>
#include <ovrel/xarray.h>

namespace {

// Keys per iteration; every items-processed figure is iterations times this.
constexpr unsigned long N = 1000000;

// Dense keys are a shuffled permutation of 0 to N - 1. Sparse keys are random 48-bit numbers,
// already in random order and so not shuffled. The fixed seed gives every benchmark the same keys
// in the same order.
std::vector<unsigned long> keys(bool sparse)
{
    std::vector<unsigned long> k(N);
    std::mt19937_64 rng(1);
    for (unsigned long i = 0; i < N; i++)
        k[i] = sparse ? (rng() >> 16) : i;
    if (!sparse)
        std::shuffle(k.begin(), k.end(), rng);
    return k;
}

// Encodes the index itself as a tagged value entry, so no object is allocated per key. The mask
// clears the top two bits to leave room for the tag; keys here have at most 48 bits and pass
// unchanged.
void *val(unsigned long i) { return xa_mk_value(i & (ULONG_MAX >> 2)); }

// The enumerators are passed as benchmark arguments and cast back from state.range(), so their
// order has to agree with nothing but the names used at registration.
enum op { INSERT, LOOKUP, ERASE };

void bm_xarray(benchmark::State &state)
{
    bool sparse = state.range(0);
    op o = (op)state.range(1);
    auto k = keys(sparse);
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration starts from a new array, since an erase run leaves it empty and an
        // insert run leaves it full. Lookup and erase need it filled first, outside the timed
        // part.
        xarray xa;
        xa_init(&xa);
        if (o != INSERT)
            for (unsigned long i : k)
                xa_store(&xa, i, val(i), GFP_KERNEL);
        state.ResumeTiming();
        for (unsigned long i : k) {
            if (o == INSERT)
                xa_store(&xa, i, val(i), GFP_KERNEL);
            else if (o == LOOKUP)
                benchmark::DoNotOptimize(xa_load(&xa, i));
            else
                xa_erase(&xa, i);
        }
        // Teardown is untimed. The barrier waits for node frees queued through RCU, so they do not
        // run on into the next iteration's timing.
        state.PauseTiming();
        xa_destroy(&xa);
        rcu_barrier();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// Takes the same arguments, keys and values as bm_xarray, so the rows compare one to one.
void bm_std_map(benchmark::State &state)
{
    bool sparse = state.range(0);
    op o = (op)state.range(1);
    auto k = keys(sparse);
    for (auto _ : state) {
        state.PauseTiming();
        std::map<unsigned long, void *> m;
        if (o != INSERT)
            for (unsigned long i : k)
                m[i] = val(i);
        state.ResumeTiming();
        for (unsigned long i : k) {
            if (o == INSERT)
                m[i] = val(i);
            else if (o == LOOKUP)
                benchmark::DoNotOptimize(m.find(i));
            else
                m.erase(i);
        }
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// Ranges [10i, 10i + 5] stored in random order; lookups of indices inside.
void bm_maple(benchmark::State &state)
{
    op o = (op)state.range(0);
    bool rcu = state.range(1);
    // Dense keys are all distinct, so the ranges never overlap and four indices stay free between
    // neighbours.
    auto k = keys(false);
    for (auto _ : state) {
        state.PauseTiming();
        maple_tree mt;
        mt_init_flags(&mt, rcu ? MAPLE_FLAG_RCU : 0);
        if (o != INSERT)
            for (unsigned long i : k)
                (void)mtree_store_range(&mt, i * 10, i * 10 + 5, val(i), GFP_KERNEL);
        state.ResumeTiming();
        // For i = 7 the range is 70 to 75, the lookup asks for 73 and the erase names 72. Erasing
        // one index inside a range removes the whole range.
        for (unsigned long i : k) {
            if (o == INSERT)
                (void)mtree_store_range(&mt, i * 10, i * 10 + 5, val(i), GFP_KERNEL);
            else if (o == LOOKUP)
                benchmark::DoNotOptimize(mtree_load(&mt, i * 10 + 3));
            else
                mtree_erase(&mt, i * 10 + 2);
        }
        state.PauseTiming();
        mtree_destroy(&mt);
        rcu_barrier();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// The same ranges in a map of interval starts.
void bm_std_map_ranges(benchmark::State &state)
{
    op o = (op)state.range(0);
    auto k = keys(false);
    for (auto _ : state) {
        state.PauseTiming();
        // Maps the start of a range to its last index and its value.
        std::map<unsigned long, std::pair<unsigned long, void *>> m;
        if (o != INSERT)
            for (unsigned long i : k)
                m[i * 10] = {i * 10 + 5, val(i)};
        state.ResumeTiming();
        for (unsigned long i : k) {
            if (o == INSERT) {
                m[i * 10] = {i * 10 + 5, val(i)};
            } else {
                // The first start above the probe is one past the range wanted, so step back once.
                // For i = 7 the probe is 73, upper_bound gives 80 or a later start, and the step
                // back lands on 70. It cannot step before begin(), because each key is visited
                // once and its own range is still there.
                auto it = m.upper_bound(i * 10 + 3);
                --it;
                if (o == LOOKUP)
                    benchmark::DoNotOptimize(it->second.second);
                else
                    m.erase(it);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// Start 0 and end 0 ask for the lowest free id with no upper limit. Nothing is released during the
// run, so the ids come out as 0, 1, 2 and so on.
void bm_idr_alloc(benchmark::State &state)
{
    for (auto _ : state) {
        idr r;
        idr_init(&r);
        for (unsigned long i = 0; i < N; i++)
            benchmark::DoNotOptimize(idr_alloc(&r, val(i), 0, 0, GFP_KERNEL));
        state.PauseTiming();
        idr_destroy(&r);
        rcu_barrier();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// The lowest free id in a map, found by walking from the last one handed out.
void bm_std_unordered_map_alloc(benchmark::State &state)
{
    for (auto _ : state) {
        std::unordered_map<int, void *> m;
        int next = 0;
        for (unsigned long i = 0; i < N; i++) {
            // Only the id handed out last is occupied, so after the first insertion the walk takes
            // one step: next = 0 is taken, 1 is free.
            while (m.count(next))
                next++;
            m[next] = val(i);
        }
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// The argument order must match state.range(0) and state.range(1) in the benchmarks. Two fixed
// iterations already mean two million timed operations per row.
#define OPS ->ArgNames({"sparse", "op"})->Args({0, INSERT})->Args({0, LOOKUP})->Args({0, ERASE}) \
    ->Args({1, INSERT})->Args({1, LOOKUP})->Args({1, ERASE})->Unit(benchmark::kMillisecond)->Iterations(2)
BENCHMARK(bm_xarray) OPS;
BENCHMARK(bm_std_map) OPS;
BENCHMARK(bm_maple)->ArgNames({"op", "rcu"})->Args({INSERT, 0})->Args({LOOKUP, 0})->Args({ERASE, 0})
    ->Args({INSERT, 1})->Args({LOOKUP, 1})->Args({ERASE, 1})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(bm_std_map_ranges)->ArgNames({"op"})->Arg(INSERT)->Arg(LOOKUP)->Arg(ERASE)
    ->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(bm_idr_alloc)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(bm_std_unordered_map_alloc)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
