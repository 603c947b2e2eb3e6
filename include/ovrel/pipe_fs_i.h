#pragma once
// Pipes and FIFOs: the ring of page buffers shared by read and write ends.
// `bufs` holds `ring_size` slots (a power of two); the free-running 32-bit
// `head` and `tail` index it modulo ring_size; the pipe is full when
// head - tail >= usage_limit. The I/O iterators and splice fill and drain
// the same rings through the slot operations.
#include <ovrel/mm_types.h>
#include <ovrel/mutex.h>
#include <ovrel/wait.h>

struct pipe_info;
struct pipe_buf;

// Operations of one kind of slot. `release` drops the slot's page; `get`
// takes another page reference; `confirm` checks the contents are valid;
// `try_steal` hands the page over.
struct pipe_buf_operations {
    int (*confirm)(pipe_info *pipe, pipe_buf *buf);
    void (*release)(pipe_info *pipe, pipe_buf *buf);
    bool (*try_steal)(pipe_info *pipe, pipe_buf *buf);
    bool (*get)(pipe_info *pipe, pipe_buf *buf);
};

// Slot flags: a read returns at most this buffer and drops its remainder
// (O_DIRECT pipes); later small writes may append to the page; a read must
// take the buffer whole or fail.
#define PIPE_BUF_FLAG_PACKET 0x08U
#define PIPE_BUF_FLAG_CAN_MERGE 0x10U
#define PIPE_BUF_FLAG_WHOLE 0x20U

// One slot; `ops` is NULL when empty.
struct pipe_buf {
    struct page *page;
    u32 offset;
    u32 len;
    const pipe_buf_operations *ops;
    u32 flags;
    unsigned long private_data;
};

struct fasync_struct;
struct user_struct;

// One pipe. `mutex` serialises readers, writers, resizing and fcntl; head
// and tail are also written under rd_wait's lock (poll reads them without
// the mutex); `files` is under the inode's i_lock.
struct pipe_info {
    u32 head;
    u32 tail;
    u32 usage_limit;    // slots writers may fill
    u32 ring_size;
    pipe_buf *bufs;
    mutex mutex;
    wait_queue_head rd_wait, wr_wait;
    u32 accounted;      // slots charged to `user`
    unsigned int readers, writers;
    unsigned int files; // file references; 0: pipe_lock takes no lock
    unsigned int reader_opens, writer_opens;
    bool polled;
    page *spare_page;   // kept for the next write
    fasync_struct *fasync_readers, *fasync_writers;
    user_struct *user;
};

// Slots holding pages that belong to the buffer (written by write(2) or the
// iterators) and slots that borrow a page-cache page (a reference held).
extern const pipe_buf_operations anon_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;

static inline bool pipe_full(u32 head, u32 tail, u32 limit) { return head - tail >= limit; }
static inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
static inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
// Empties a slot: the slot is marked free before its page is dropped.
static inline void pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    const pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

// The slot functions other slot kinds share: drop the page, take another
// reference, hand the page over when nobody else holds it.
void generic_pipe_buf_release(pipe_info *pipe, pipe_buf *buf);
bool generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf);
bool generic_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf);

struct file;
struct inode;
// The pipe of a file using the pipe operations, else NULL.
pipe_info *get_pipe_info(file *filp, bool for_splice);
// The mutex, taken only while files reference the pipe.
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
// Both mutexes in address order (the pipes must differ).
void pipe_double_lock(pipe_info *a, pipe_info *b);
// Wait for data (or no writers) / room (or no readers) with the mutex dropped.
void pipe_wait_readable(pipe_info *pipe);
void pipe_wait_writable(pipe_info *pipe);
pipe_info *alloc_pipe_info(void);
void free_pipe_info(pipe_info *pipe);
// F_SETPIPE_SZ and F_GETPIPE_SZ: the new size in bytes, or an error.
long pipe_fcntl(file *filp, unsigned int cmd, unsigned long arg);
// 0 for a size above 2^31, else whole pages rounded up to a power of two.
unsigned int round_pipe_size(unsigned long size);
// The operations of pipe and FIFO files.
extern const struct file_operations pipefifo_fops;
// Both ends of a new anonymous pipe; 0 or an error.
[[nodiscard]] int create_pipe_files(file **res, int flags);
[[nodiscard]] int do_pipe_flags(int *fd, int flags);

// Limits (fs.pipe-max-size, fs.pipe-user-pages-hard, fs.pipe-user-pages-soft).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
