#pragma once
// Core dumps: deciding whether a dying process dumps, naming the
// destination from the "core_pattern" setting (a file name or a helper
// command line), and the output primitives the executable format's core
// writer uses, bounded by the size limit.
#include <ovrel/types.h>

struct file;
struct pt_regs;
struct kernel_siginfo;
struct task_struct;
struct pid;

// One memory area as the core writer sees it: its bounds, flags, how many
// of its bytes are dumped, and the mapped file (a counted reference).
struct vma_dump_record {
    unsigned long start, end;
    unsigned long flags;
    unsigned long dump_size;
    unsigned long pgoff;
    struct file *file;
};

// One dump, on the dumping thread's stack.
struct dump_context {
    const kernel_siginfo *siginfo;
    pt_regs *regs;
    struct file *file;     // regular file or the write end of the helper's pipe
    unsigned long limit;   // bytes; all ones for a pipe
    unsigned long mm_flags; // snapshot: dumpable mode in bits 0-1, filter above
    loff_t written;
    loff_t pos;
    loff_t to_skip;        // bytes to skip before the next write
    int vma_count;
    size_t vma_data_size;  // total dump size of all areas
    vma_dump_record *vma_meta;
    struct pid *pid;       // thread-group leader, only when the pattern uses %F
};

// The modes of the dumpable setting: no dump, dump as the owner, dump as
// root to a pipe or an absolute path only.
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2

// The settings "core_pattern", "core_uses_pid" and "core_pipe_limit".
#define CORENAME_MAX_SIZE 128
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

// ---- building the name ----

// The growing name buffer.
struct core_name_buffer {
    char *corename;
    int used, size;
};

// The most arguments of a helper command line.
#define CORE_ARGV_MAX 64

// What the specifiers of a pattern expand to. The executable's path is
// asked for only when the pattern needs it: the path (NUL-terminated, in
// buf), null when the process has no executable, or an error pointer.
struct core_name_source {
    int tgid, tgid_init, tid, tid_init; // ids in the process's / initial pid namespace
    unsigned int uid, gid;              // real ids in the initial user namespace
    int dumpable, signo;
    long long time;                     // seconds since the epoch
    unsigned long core_limit;           // soft RLIMIT_CORE
    const char *comm;                   // command name of the dumping thread
    bool core_uses_pid;
    // Copies the host name into buf (len bytes, NUL-terminated).
    void (*hostname)(const core_name_source *src, char *buf, size_t len);
    const char *(*exe_path)(const core_name_source *src, char *buf, size_t len);
    void *ctx;
};

// The result of an expansion: the name or NUL-separated helper arguments.
struct core_name {
    core_name_buffer cn;
    bool ispipe;
    bool uses_pidfd;              // %F in a pipe pattern
    int argc;
    int argv[CORE_ARGV_MAX];      // offsets of the helper's arguments
};

// Expands pattern: 0, -ENOMEM, or -EINVAL (a formatting failure). The
// buffer is allocated here and freed by the caller (kfree of cn.corename)
// also after a failure.
[[nodiscard]] int format_corename(core_name *out, const char *pattern, const core_name_source *src);
// The name buffer's starting size: raised when a larger one was needed.
extern int core_name_size;

// ---- the dump ----
// Called by the signal code in the dying thread for a dump signal.
void do_coredump(const kernel_siginfo *siginfo);
// Warns about a relative pattern when suid_dumpable is 2.
void validate_coredump_safety(void);

// ---- output primitives for the core writers: 1 on success, 0 on failure ----
[[nodiscard]] int dump_emit(dump_context *cprm, const void *addr, int nr);
void dump_skip(dump_context *cprm, size_t nr);
void dump_skip_to(dump_context *cprm, unsigned long to);
[[nodiscard]] int dump_align(dump_context *cprm, int align);
[[nodiscard]] int dump_user_range(dump_context *cprm, unsigned long start, unsigned long len);
// True when the dumping thread has SIGKILL pending or is being frozen.
bool dump_interrupted(void);

// The memory-area snapshot, taken before the writer runs and freed after.
[[nodiscard]] bool dump_vma_snapshot(dump_context *cprm);
void dump_vma_snapshot_free(dump_context *cprm);
