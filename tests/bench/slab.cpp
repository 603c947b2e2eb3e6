// kmalloc/kfree figures over the simulated 256 MB memory map, beside the host
// C library's malloc/free on the same pattern: one object at a time (the
// per-CPU fast path) and batches of 64 (slabs filled and emptied).
#include "../host/slab/slab_build.cpp"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

namespace {

struct Arena {
    Arena() { slab_setup(256); }
    ~Arena() { slab_teardown(); }
};

template <typename Alloc, typename Free>
void loop(benchmark::State &state, Alloc alloc, Free release)
{
    size_t size = (size_t)state.range(0);
    int batch = (int)state.range(1);
    std::vector<void *> held((size_t)batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            held[(size_t)i] = alloc(size);
        benchmark::DoNotOptimize(held.data());
        for (int i = 0; i < batch; i++)
            release(held[(size_t)i]);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_kmalloc(benchmark::State &state)
{
    Arena arena;
    loop(state, [](size_t n) { return kmalloc(n, GFP_KERNEL); }, [](void *p) { kfree(p); });
}

void BM_malloc(benchmark::State &state)
{
    loop(state, [](size_t n) { return malloc(n); }, [](void *p) { free(p); });
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (long size : {8, 64, 256, 1024, 4096})
        for (long batch : {1, 64})
            b->Args({size, batch});
}

BENCHMARK(BM_kmalloc)->Apply(sizes);
BENCHMARK(BM_malloc)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
