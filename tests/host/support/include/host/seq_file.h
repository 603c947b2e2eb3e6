#pragma once
// Host stand-ins for the few VFS and seq_file services the library calls
// (d_path, mangle_path, seq_write), for host tests only.
#include <string>

struct path;
struct seq_file;

// A path whose d_path text is name (which must outlive its use).
static inline const path *host_path(const char *name) { return (const path *)name; }
// A seq_file whose seq_write appends to out; seq_write fails (-1) once out
// would grow beyond limit bytes.
struct host_seq_file {
    std::string out;
    size_t limit = 1 << 20;
    seq_file *file() { return (seq_file *)this; }
};
