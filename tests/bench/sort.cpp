// Figures for the array heapsort and binary search against the host's
// std::sort and std::lower_bound (not pass/fail).
#include <benchmark/benchmark.h>
#include <ovrel/sort.h>
#if __has_include(<ovrel/bsearch.h>)
#include <ovrel/bsearch.h>
// Set only when the header exists. Without it the kernel_bsearch benchmark is left out and the
// rest still builds.
#define HAVE_KERNEL_BSEARCH 1
#endif

// The host prelude renames "sort" to the kernel's; reach the host's own.
#pragma push_macro("sort")
#undef sort
// Compares kernel_sort and kernel_bsearch with their standard library counterparts on arrays of 64
// to 1048576 random 32-bit values. Fixed seeds give both sides of a pair the same array and, for
// searches, the same sequence of keys. The search benchmarks use this std::sort wrapper to order
// their array before timing starts, since both searches require sorted input.
static void host_std_sort(std::vector<u32> &v) { std::sort(v.begin(), v.end()); }
#pragma pop_macro("sort")

// Compares instead of subtracting, because a difference of unsigned values can wrap: 0 -
// 3000000000 becomes 1294967296, which would place 0 after 3000000000.
static int cmp_u32(const void *a, const void *b)
{
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return (x > y) - (x < y);
}

static std::vector<u32> random_values(size_t n)
{
    std::mt19937 rng(42);
    std::vector<u32> v(n);
    for (auto &x : v)
        x = rng();
    return v;
}

static void BM_kernel_sort(benchmark::State &state)
{
    auto src = random_values(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Sorting works in place, so each iteration needs a new unsorted copy; otherwise later
        // ones would sort sorted data. The copy is made with the clock stopped.
        auto v = src;
        state.ResumeTiming();
        kernel_sort(v.data(), v.size(), sizeof(u32), cmp_u32, nullptr);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_kernel_sort)->Range(1 << 6, 1 << 20);

static void BM_std_sort(benchmark::State &state)
{
    auto src = random_values(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto v = src;
        state.ResumeTiming();
        host_std_sort(v);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_sort)->Range(1 << 6, 1 << 20);


#ifdef HAVE_KERNEL_BSEARCH
static void BM_kernel_bsearch(benchmark::State &state)
{
    auto v = random_values(state.range(0));
    host_std_sort(v);
    std::mt19937 rng(7);
    for (auto _ : state) {
        // The key is taken from the array, so each search succeeds. Drawing it is inside the timed
        // loop, here and in the lower_bound version alike.
        u32 key = v[rng() % v.size()];
        benchmark::DoNotOptimize(kernel_bsearch(&key, v.data(), v.size(), sizeof(u32), cmp_u32));
    }
}
BENCHMARK(BM_kernel_bsearch)->Range(1 << 6, 1 << 20);
#endif

static void BM_std_lower_bound(benchmark::State &state)
{
    auto v = random_values(state.range(0));
    host_std_sort(v);
    std::mt19937 rng(7);
    for (auto _ : state) {
        u32 key = v[rng() % v.size()];
        benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), key));
    }
}
BENCHMARK(BM_std_lower_bound)->Range(1 << 6, 1 << 20);
BENCHMARK_MAIN();
