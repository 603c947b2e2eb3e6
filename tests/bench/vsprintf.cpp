// vsnprintf against the host C library's snprintf on the conversions both
// share. Figures only.
#include <ovrel/sprintf.h>
#include <benchmark/benchmark.h>

namespace {
// Shared by all six benchmarks. The longest line comes from the decimal format, at most 20 + 1 +
// 11 + 1 + 10 = 43 characters, so nothing is truncated at 256.
char buf[256];

void BM_Kernel_Decimal(benchmark::State &state)
{
    // The value is stepped by a multiply-and-add that wraps modulo 2^64, so the number of digits
    // varies between iterations. The host twin starts at the same value and sees the same
    // sequence.
    unsigned long long v = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%llu %d %5u", v, -(int)v, (unsigned)v));
        v = v * 6364136223846793005ULL + 1;
    }
}
void BM_Host_Decimal(benchmark::State &state)
{
    unsigned long long v = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), "%llu %d %5u", v, -(int)v, (unsigned)v));
        v = v * 6364136223846793005ULL + 1;
    }
}
void BM_Kernel_HexAndString(benchmark::State &state)
{
    unsigned long v = 0x1234;
    for (auto _ : state) {
        // The width of 18 counts the 0x prefix: 0x1234 prints as 0x0000000000001234, and "value"
        // is padded on the right to ten columns.
        benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%s: %#018lx %-10s|", "name", v, "value"));
        v += 0x10001;
    }
}
void BM_Host_HexAndString(benchmark::State &state)
{
    unsigned long v = 0x1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), "%s: %#018lx %-10s|", "name", v, "value"));
        v += 0x10001;
    }
}
// With no conversion in the format, this times the scan and copy of literal text alone.
void BM_Kernel_Literal(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "a plain line of log text without conversions\n"));
}
void BM_Host_Literal(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), "a plain line of log text without conversions\n"));
}
} // namespace

BENCHMARK(BM_Kernel_Decimal);
BENCHMARK(BM_Host_Decimal);
BENCHMARK(BM_Kernel_HexAndString);
BENCHMARK(BM_Host_HexAndString);
BENCHMARK(BM_Kernel_Literal);
BENCHMARK(BM_Host_Literal);
BENCHMARK_MAIN();
