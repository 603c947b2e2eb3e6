#pragma once
// Helpers of the decompression and initramfs tests: running the real
// compressors and cpio on data the test makes, and capturing the decoders'
// callbacks (plain function pointers, so the state is global).
#include <string>
#include <vector>
#include "decompress_oracle.h"

// A fresh directory under the build tree's temporary area.
std::string fixture_dir(const std::string &name);
// Runs a shell command; answers its exit status.
int run(const std::string &cmd);
bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
// Pipes data through a shell command (e.g. "gzip -c") and answers its output.
bytes pipe_through(const std::string &cmd, const bytes &input);

// Sample data: text with repeats, a stretch of noise, and zero runs.
bytes sample_data(size_t size, unsigned seed);

// Callback capture for the common decompressor signature.
extern std::string last_error;
extern bytes flushed;
void capture_error(const char *msg);
long capture_flush(void *buf, unsigned long len);
// fill serves fill_source in chunks of at most fill_chunk bytes
extern bytes fill_source;
extern size_t fill_offset, fill_chunk;
long serve_fill(void *buf, unsigned long len);
void reset_capture();
