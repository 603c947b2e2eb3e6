// bzip2 and LZMA decoding, the system's own decoders against the host's
// libbz2 and liblzma on the same streams (figures only).
#include <ovrel/decompress/generic.h>
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds a little over 4 MB of mixed data from a fixed seed. One pass in 16 adds 300 random bytes
// and each pass adds a word averaging 6.5 bytes, so about 18.75 of every 25.25 bytes are noise.
// The decoders therefore meet both repeats and stretches that barely compress.
bytes sample()
{
    std::mt19937 rng(2);
    bytes v;
    const char *w[] = {"kernel ", "archive ", "page ", "block\n"};
    while (v.size() < (4u << 20)) {
        if (rng() % 16 == 0)
            for (int i = 0; i < 300; i++)
                v.push_back(rng());
        for (const char *c = w[rng() % 4]; *c; c++)
            v.push_back(*c);
    }
    return v;
}

// Runs a shell command with in as its standard input and returns what it prints. The input goes
// through a temporary file because feeding 4 MB down a pipe while the command's output pipe fills
// could leave both sides waiting. The tools named by the callers, bzip2 and xz, must be on the
// PATH.
bytes through(const char *cmd, const bytes &in)
{
    char tmpl[] = "/tmp/benchXXXXXX";
    int fd = mkstemp(tmpl);
    FILE *f = fdopen(fd, "wb");
    fwrite(in.data(), 1, in.size(), f);
    // Closing flushes the buffered data, so the command sees the whole file.
    fclose(f);
    std::string c = std::string(cmd) + " < " + tmpl;
    FILE *p = popen(c.c_str(), "r");
    bytes out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    pclose(p);
    remove(tmpl);
    return out;
}

// Returning the full length tells the decoder that the chunk was taken; a different value would
// count as a write error. The output is dropped.
long sink(void *, unsigned long len) { return len; }
void no_error(const char *) {}

void bunzip2_ours(benchmark::State &s)
{
    bytes in = sample(), packed = through("bzip2 -9 -c", in);
    for (auto _ : s) {
        long pos;
        // The whole stream is already in memory, so there is no fill callback, and with no output
        // buffer the decoder hands its data to sink.
        benchmark::DoNotOptimize(bunzip2(packed.data(), packed.size(), nullptr, sink, nullptr, &pos, no_error));
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

void bunzip2_libbz2(benchmark::State &s)
{
    bytes in = sample(), packed = through("bzip2 -9 -c", in);
    bytes out(in.size());
    for (auto _ : s) {
        // Holds the buffer's capacity going in and the decoded size coming out, so it is set again
        // for each call.
        unsigned len = out.size();
        benchmark::DoNotOptimize(BZ2_bzBuffToBuffDecompress((char *)out.data(), &len, (char *)packed.data(),
                                                            packed.size(), 0, 0));
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

void unlzma_ours(benchmark::State &s)
{
    // Asks for the older .lzma container, not .xz, since that is the format both unlzma and
    // lzma_alone_decoder read.
    bytes in = sample(), packed = through("xz --format=lzma -c", in);
    for (auto _ : s) {
        long pos;
        benchmark::DoNotOptimize(unlzma(packed.data(), packed.size(), nullptr, sink, nullptr, &pos, no_error));
    }
    s.SetBytesProcessed(s.iterations() * in.size());
}

void unlzma_liblzma(benchmark::State &s)
{
    bytes in = sample(), packed = through("xz --format=lzma -c", in);
    bytes out(in.size());
    for (auto _ : s) {
        lzma_stream st = LZMA_STREAM_INIT;
        // The decoder is set up and released once per iteration; UINT64_MAX means no memory limit.
        lzma_alone_decoder(&st, UINT64_MAX);
        st.next_in = packed.data();
        st.avail_in = packed.size();
        st.next_out = out.data();
        st.avail_out = out.size();
        benchmark::DoNotOptimize(lzma_code(&st, LZMA_FINISH));
        lzma_end(&st);
    }
    // Counts decoded bytes, not packed ones, so the rate is output speed and comparable between
    // formats.
    s.SetBytesProcessed(s.iterations() * in.size());
}

} // namespace

BENCHMARK(bunzip2_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(bunzip2_libbz2)->Unit(benchmark::kMillisecond);
BENCHMARK(unlzma_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(unlzma_liblzma)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
