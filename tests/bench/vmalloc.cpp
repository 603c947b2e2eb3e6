// Allocation and free rates of the vmap address space with many areas
// already in use and the free space fragmented: the lowest-fit search
// should stay logarithmic in the number of free ranges.
#include <benchmark/benchmark.h>
#include <ovrel/vmalloc.h>
#include <ovrel/err.h>
#include <random>
#include <vector>

namespace {

void ensure_init()
{
    static bool done;
    if (!done) {
        vmalloc_init();
        done = true;
    }
}

// n busy areas with every other one freed: n / 2 free holes of one page.
std::vector<vmap_area *> fragment(long n)
{
    std::vector<vmap_area *> busy;
    for (long i = 0; i < n; i++)
        busy.push_back(alloc_vmap_area(4096, 4096, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL));
    std::vector<vmap_area *> kept;
    for (long i = 0; i < n; i++) {
        if (i % 2)
            free_vmap_area_noflush(busy[i]);
        else
            kept.push_back(busy[i]);
    }
    purge_vmap_area_lazy();
    return kept;
}

void BM_alloc_free_fragmented(benchmark::State &state)
{
    ensure_init();
    std::vector<vmap_area *> kept = fragment(state.range(0));
    std::mt19937_64 rng(1);
    unsigned long n = 0;
    for (auto _ : state) {
        // purge here rather than in the background drain (a host thread
        // that would contend as if it were the same CPU)
        if (++n % 4096 == 0)
            purge_vmap_area_lazy();
        // two pages fit in no hole: the search has to pass all of them
        vmap_area *va = alloc_vmap_area(2 * 4096, 1UL << (12 + rng() % 4), VMALLOC_START, VMALLOC_END,
                                        NUMA_NO_NODE, GFP_KERNEL);
        benchmark::DoNotOptimize(va);
        free_vmap_area_noflush(va);
    }
    for (vmap_area *va : kept)
        free_vmap_area_noflush(va);
    purge_vmap_area_lazy();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_alloc_free_fragmented)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_vmalloc_vfree(benchmark::State &state)
{
    ensure_init();
    unsigned long n = 0;
    for (auto _ : state) {
        if (++n % 1024 == 0)
            purge_vmap_area_lazy();
        void *p = vmalloc(state.range(0));
        benchmark::DoNotOptimize(p);
        vfree(p);
    }
    purge_vmap_area_lazy();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_vmalloc_vfree)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
