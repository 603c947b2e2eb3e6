// Page allocator figures over the simulated 256 MB memory map: order 0
// through the per-CPU lists, order 3, and order 9 (pageblocks).
#include "../host/pagealloc/pagealloc_build.cpp"
#include <benchmark/benchmark.h>

namespace {

struct Arena {
    Arena() { pa_setup(pa_one_node(256)); }
    ~Arena() { pa_teardown(); }
};

void alloc_free_loop(benchmark::State &state, unsigned int order, int batch)
{
    Arena arena;
    std::vector<page *> held((size_t)batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            held[(size_t)i] = alloc_pages(GFP_KERNEL, order);
        for (int i = 0; i < batch; i++)
            __free_pages(held[(size_t)i], order);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_order0_pcp(benchmark::State &state) { alloc_free_loop(state, 0, (int)state.range(0)); }
void BM_order3(benchmark::State &state) { alloc_free_loop(state, 3, (int)state.range(0)); }
void BM_order9(benchmark::State &state) { alloc_free_loop(state, 9, (int)state.range(0)); }
// order 4 bypasses the per-CPU lists: the buddy lists under the zone lock
void BM_order4_buddy(benchmark::State &state) { alloc_free_loop(state, 4, (int)state.range(0)); }

BENCHMARK(BM_order0_pcp)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_order3)->Arg(1)->Arg(64);
BENCHMARK(BM_order9)->Arg(1)->Arg(32);
BENCHMARK(BM_order4_buddy)->Arg(1)->Arg(64);

} // namespace

BENCHMARK_MAIN();
