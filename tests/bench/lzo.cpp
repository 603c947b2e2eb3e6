// LZO1X-1 compress and decompress throughput, the system's own against
// liblzo2 on the same inputs (figures only).
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

// The kernel's entry points, declared here because liblzo2's header uses
// the same macro names.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
                     void *wrkmem);
// With C++ linkage the symbol carries its parameter types, so it can sit in one program beside the
// plain C symbol of the same name.
int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
                          size_t *dst_len);
extern "C" {
int lzo1x_1_compress(unsigned char *src, unsigned long src_len, unsigned char *dst,
                     unsigned long *dst_len, void *wrkmem);
// The extra work-memory argument sets this apart from the four-argument function above, so
// decompress calls are told apart by their argument count.
int lzo1x_decompress_safe(unsigned char *src, unsigned long src_len, unsigned char *dst,
                          unsigned long *dst_len, void *wrkmem);
}

namespace {

// Returns 1 MB of the requested kind, identical on each call because the seed is fixed. The text
// loop also checks the size inside a word, so the last word is cut rather than written past the
// end.
std::vector<unsigned char> input(int kind)
{
    std::mt19937 rng(1);
    std::vector<unsigned char> v(1 << 20);
    if (kind == 0) { // text-like
        const char *w[] = {"alpha ", "beta ", "gamma ", "delta\n"};
        size_t i = 0;
        while (i < v.size())
            for (const char *c = w[rng() % 4]; *c && i < v.size(); c++)
                v[i++] = *c;
    } else if (kind == 1) { // noise
        for (auto &b : v)
            b = rng();
    } else { // sparse pages
        // Writes at offsets 0, 509, 1018 and so on, 2061 positions in all, and leaves the rest
        // zero. As 509 does not divide a page, the positions shift from one page to the next.
        for (size_t i = 0; i < v.size(); i += 509)
            v[i] = rng();
    }
    return v;
}

void compress_ours(benchmark::State &s)
{
    auto in = input(s.range(0));
    std::vector<unsigned char> out(in.size() * 2), wrk(1 << 16);
    for (auto _ : s) {
        size_t len;
        lzo1x_1_compress(in.data(), in.size(), out.data(), &len, wrk.data());
        benchmark::DoNotOptimize(len);
    }
    // The rate counts uncompressed bytes, so the three kinds compare directly however well each
    // one packs.
    s.SetBytesProcessed(s.iterations() * in.size());
}

void compress_liblzo2(benchmark::State &s)
{
    auto in = input(s.range(0));
    // Noise grows when packed: the LZO worst case is the input plus a sixteenth plus 67 bytes,
    // 1114179 here, well within the doubled buffer. The work memory is 131072 bytes, room for
    // 16384 pointers of 8 bytes.
    std::vector<unsigned char> out(in.size() * 2), wrk(1 << 17);
    for (auto _ : s) {
        unsigned long len;
        lzo1x_1_compress((unsigned char *)in.data(), (unsigned long)in.size(), out.data(), &len,
                         wrk.data());
        benchmark::DoNotOptimize(len);
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

void decompress_ours(benchmark::State &s)
{
    auto in = input(s.range(0));
    std::vector<unsigned char> packed(in.size() * 2), out(in.size()), wrk(1 << 16);
    size_t plen;
    lzo1x_1_compress(in.data(), in.size(), packed.data(), &plen, wrk.data());
    for (auto _ : s) {
        // On entry this is the room in out, and on return the number of bytes produced, so it is
        // reset for each call.
        size_t len = out.size();
        lzo1x_decompress_safe(packed.data(), plen, out.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

void decompress_liblzo2(benchmark::State &s)
{
    auto in = input(s.range(0));
    std::vector<unsigned char> packed(in.size() * 2), out(in.size()), wrk(1 << 16);
    size_t plen;
    lzo1x_1_compress(in.data(), in.size(), packed.data(), &plen, wrk.data());
    for (auto _ : s) {
        // Reset on each pass for the same reason: the call overwrites the capacity with the
        // decoded size.
        unsigned long len = out.size();
        lzo1x_decompress_safe((unsigned char *)packed.data(), (unsigned long)plen, out.data(), &len,
                              nullptr);
        benchmark::DoNotOptimize(len);
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

} // namespace

// args: 0 text, 1 noise, 2 sparse
BENCHMARK(compress_ours)->DenseRange(0, 2);
BENCHMARK(compress_liblzo2)->DenseRange(0, 2);
BENCHMARK(decompress_ours)->DenseRange(0, 2);
BENCHMARK(decompress_liblzo2)->DenseRange(0, 2);
BENCHMARK_MAIN();
