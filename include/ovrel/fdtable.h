#pragma once
// Descriptor tables: each task's array of open files, the bitmaps of taken
// and close-on-exec numbers, lock-free lookups and the calls that reserve,
// install, duplicate and close descriptors.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/rcupdate.h>
#include <ovrel/file.h>

struct task_struct;

// Slots of the table embedded in every files_struct.
#define NR_OPEN_DEFAULT 64U
#define BITS_PER_FD_WORD 64U

// One generation of a descriptor array. The two descriptor bitmaps and
// full_fds_bits share one allocation; a replaced table stays readable until
// an RCU grace period has passed.
struct fdtable {
    unsigned int max_fds; // always a multiple of 64
    struct file **fd;     // published with release ordering, read under RCU
    unsigned long *close_on_exec;
    unsigned long *open_fds;      // set: taken (maybe reserved, not installed)
    unsigned long *full_fds_bits; // bit i: word i of open_fds is all ones
    rcu_head rcu;
};

// A task's descriptor table, shared by reference count.
struct files_struct {
    atomic_t count;
    bool resize_in_progress;
    wait_queue_head_t resize_wait;
    fdtable *fdt; // RCU-published current table
    fdtable fdtab;
    // written by every open and close: kept off the lookup cache line
    alignas(64) spinlock_t file_lock;
    unsigned int next_fd; // every number below is taken
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    unsigned long full_fds_bits_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

extern files_struct init_files;
// The largest table size (fs.nr_open).
extern unsigned int sysctl_nr_open;
#define NR_OPEN_MIN 64U
#define NR_OPEN_MAX 0x7fffffc0U

static inline fdtable *files_fdtable(files_struct *files)
{
    return __atomic_load_n(&files->fdt, __ATOMIC_ACQUIRE);
}

// ---- light lookups: the file with FDPUT_* bits in its low bits ----
#define FDPUT_FPUT 1UL
#define FDPUT_POS_UNLOCK 2UL
struct fd {
    unsigned long word;
};
static inline struct file *fd_file(fd f) { return (struct file *)(f.word & ~3UL); }
static inline bool fd_empty(fd f) { return !f.word; }
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
static inline fd fdget(unsigned int n) { return fd{__fdget(n)}; }
static inline fd fdget_raw(unsigned int n) { return fd{__fdget_raw(n)}; }
static inline fd fdget_pos(unsigned int n) { return fd{__fdget_pos(n)}; }
static inline void fdput(fd f)
{
    if (f.word & FDPUT_FPUT)
        fput(fd_file(f));
}
static inline void fdput_pos(fd f)
{
    if (f.word & FDPUT_POS_UNLOCK)
        __f_unlock_pos(fd_file(f));
    fdput(f);
}

// ---- lookups with a reference ----
[[nodiscard]] struct file *fget(unsigned int fd);
[[nodiscard]] struct file *fget_raw(unsigned int fd);
[[nodiscard]] struct file *fget_task(task_struct *task, unsigned int fd);
// Without a reference, for callers inside an RCU read section.
struct file *task_lookup_fd_rcu(task_struct *task, unsigned int fd);
struct file *task_lookup_next_fd_rcu(task_struct *task, unsigned int *fd);
// The current task's file at fd without a reference (RCU or table lock held).
struct file *files_lookup_fd_raw(files_struct *files, unsigned int fd);

// ---- reserving, installing and closing ----
[[nodiscard]] int get_unused_fd_flags(unsigned int flags);
[[nodiscard]] int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int close_fd(unsigned int fd);
struct file *close_fd_get_file(unsigned int fd);
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
[[nodiscard]] int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
[[nodiscard]] int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
[[nodiscard]] int __receive_fd(struct file *file, int __user *ufd, unsigned int o_flags);
[[nodiscard]] int receive_fd(struct file *file, unsigned int o_flags);
[[nodiscard]] int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);
[[nodiscard]] int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);

// ---- close on exec ----
void do_close_on_exec(files_struct *files);
void set_close_on_exec(unsigned int fd, int flag);
[[nodiscard]] bool get_close_on_exec(unsigned int fd);

// ---- whole tables ----
// A copy of oldf with count 1, leaving out [hole_first, hole_last] when
// hole_first <= hole_last (close_range with unsharing); error pointer.
[[nodiscard]] files_struct *dup_fd(files_struct *oldf, unsigned int hole_first,
                                   unsigned int hole_last);
void put_files_struct(files_struct *files);
// Fork: share (CLONE_SHARE_FILES) or copy the parent's table into tsk.
[[nodiscard]] int copy_files(u64 clone_flags, task_struct *tsk);
// Exit: drop the task's table.
void exit_files(task_struct *tsk);
// Calls f(p, file, fd) for each open descriptor from n on, with file_lock
// held; the first non-zero answer ends the walk and is returned.
int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned),
               const void *p);

// ---- the portable bitmap rules (host-tested) ----
// Bytes of the bitmap allocation of a table of nr slots.
static inline size_t fdtable_bitmap_bytes(unsigned int nr)
{
    size_t full_words = (nr / BITS_PER_FD_WORD + 63) / 64;
    size_t b = nr / 4 + full_words * 8;
    return b < 64 ? 64 : b;
}
// The slot count for at least wanted slots under nr_open: a power of two,
// or nr_open rounded down to 64; 0 when that is still too small (-EMFILE).
unsigned int fdtable_size_for(unsigned int wanted, unsigned int nr_open);
// The lowest free number at or after start, or max_fds when none.
unsigned int fdtable_find_free(const fdtable *fdt, unsigned int start);
void fdtable_set_open(fdtable *fdt, unsigned int fd);
void fdtable_clear_open(fdtable *fdt, unsigned int fd);
// Copies nr_old slots' bits of ofdt into nfdt (the rest zeroed).
void fdtable_copy_bits(fdtable *nfdt, const fdtable *ofdt, unsigned int nr_old);
// The size a copy of the table needs (the last open number, ignoring
// [hole_first, hole_last] when hole_first <= hole_last), a multiple of 64.
unsigned int fdtable_sane_size(const fdtable *fdt, unsigned int hole_first,
                               unsigned int hole_last);
