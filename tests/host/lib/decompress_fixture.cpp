/*
 * Runs shell tools over temporary files, makes repeatable input, and records what decoders pass to
 * their callbacks. Piping data chains the directory, write, run and read helpers. The callbacks
 * share global state, so reset_capture belongs before each decode, and fill_source must be set
 * after it, since the reset empties it.
 */
#include "decompress_fixture.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

std::string fixture_dir(const std::string &name)
{
    // The process id keeps test programs running in parallel out of each other's directories;
    // within one process, reusing a name wipes the earlier contents.
    std::string dir = std::string(VMOVREL_BINARY_DIR) + "/test-tmp/decompress-" +
                      std::to_string(getpid()) + "-" + name;
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

int run(const std::string &cmd)
{
    int r = system(cmd.c_str());
    // A command ended by a signal has no exit status and answers -1.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)data.data(), data.size());
}

bytes pipe_through(const std::string &cmd, const bytes &input)
{
    static int counter;
    std::string dir = fixture_dir("pipe" + std::to_string(counter++));
    write_file(dir + "/in", input);
    // The redirections bind to the last command of cmd, so in a pipeline the first one would not
    // get the input. A failure is recorded, but whatever was written is still returned.
    EXPECT_EQ(run(cmd + " < '" + dir + "/in' > '" + dir + "/out'"), 0) << cmd;
    bytes out = read_file(dir + "/out");
    run("rm -rf '" + dir + "'");
    return out;
}

bytes sample_data(size_t size, unsigned seed)
{
    // Using the generator's raw numbers makes the same size and seed give the same bytes on every
    // run.
    std::mt19937 rng(seed);
    bytes out;
    const char *words[] = {"kernel ", "initramfs ", "archive ", "block ", "page\n", "vector, "};
    while (out.size() < size) {
        switch (rng() % 8) {
        case 0: // noise
            for (int i = 0, n = rng() % 600; i < n; i++)
                out.push_back(rng());
            break;
        case 1: // zero run
            out.insert(out.end(), rng() % 3000, 0);
            break;
        default:
            for (const char *c = words[rng() % 6]; *c; c++)
                out.push_back(*c);
        }
    }
    out.resize(size);
    return out;
}

std::string last_error;
bytes flushed;
bytes fill_source;
size_t fill_offset, fill_chunk = 1000;

void capture_error(const char *msg)
{
    // The first message is kept, so follow-on errors cannot hide the cause.
    if (last_error.empty())
        last_error = msg;
}

long capture_flush(void *buf, unsigned long len)
{
    flushed.insert(flushed.end(), (unsigned char *)buf, (unsigned char *)buf + len);
    return len;
}

long serve_fill(void *buf, unsigned long len)
{
    // With 2500 bytes and a chunk of 1000, calls with enough room answer 1000, 1000, 500 and then
    // 0 for the end.
    size_t n = std::min<size_t>({len, fill_chunk, fill_source.size() - fill_offset});
    memcpy(buf, fill_source.data() + fill_offset, n);
    fill_offset += n;
    return n;
}

void reset_capture()
{
    last_error.clear();
    flushed.clear();
    fill_source.clear();
    fill_offset = 0;
    fill_chunk = 1000;
}
