#pragma once
// Moving data between files and pipes by handing over page references
// instead of copying through user memory: filling a pipe from a file,
// draining a pipe through an actor (a file's write path, a socket, user
// memory, an in-kernel consumer), and file-to-file copies through a
// per-task internal pipe.
#include <ovrel/types.h>
#include <ovrel/pipe_fs_i.h>

struct file;
struct iovec;

// Flags of splice, vmsplice and tee; any other bit is refused.
// MOVE is accepted and has no effect; NONBLOCK refuses to sleep on a pipe;
// MORE tells a socket more data follows; GIFT hands vmsplice pages over.
#define SPLICE_F_MOVE 0x01U
#ifndef SPLICE_F_NONBLOCK
#define SPLICE_F_NONBLOCK 0x02U
#endif
#define SPLICE_F_MORE 0x04U
#define SPLICE_F_GIFT 0x08U
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

// Pipe-buffer flags beyond those of pipe_fs_i.h: the page was taken off the
// LRU by a steal; vmsplice pages the user gave away.
#define PIPE_BUF_FLAG_LRU 0x01U
#define PIPE_BUF_FLAG_GIFT 0x04U

// Message flags handed to a socket's sendpage: more data follows; the
// pipe holds more than this page.
#define SPLICE_MSG_MORE 0x8000
#define SPLICE_MSG_SENDPAGE_NOTLAST 0x20000

// One pipe-draining transfer.
struct splice_state {
    u64 remaining;       // bytes still wanted
    u32 cur_len;         // bytes of the current buffer offered to the actor
    u32 flags;           // SPLICE_F_* of the call
    union {
        void *cookie;    // an in-kernel caller's own target
        struct file *file;
        struct iov_iter *iter;
    } target;
    // Called when the source ends after some bytes were sent without MORE.
    void (*on_eof)(struct pipe_info *pipe, splice_state *sd);
    loff_t pos;          // file position of the transfer
    loff_t *out_pos;     // output position of an in-kernel transfer
    u64 done;            // bytes moved so far
    bool wake_writers;   // a buffer was freed: writers should be woken
};

// The offset, length and private word of one page of a splice_pages batch.
struct splice_partial {
    u32 offset;
    u32 len;
    unsigned long private_data;
};

// A batch of pages to push into a pipe. Callers start with arrays of
// SPLICE_PAGES_STACK entries on their stack; splice_grow_spd replaces them
// with heap arrays when the pipe has more usable slots.
#define SPLICE_PAGES_STACK 16
struct splice_pages {
    struct page **pages;
    splice_partial *partial;
    int nr_pages;         // pages still to add
    unsigned int nr_pages_max;
    const pipe_buf_operations *buf_ops;
    void (*release_page)(splice_pages *spd, unsigned int i);
};

// Takes bytes of one pipe buffer: bytes taken or a negative error.
typedef int (*splice_actor)(pipe_info *pipe, pipe_buf *buf, splice_state *sd);
// Drains the internal pipe of an in-kernel transfer: bytes taken or an error.
typedef int (*splice_direct_actor)(pipe_info *pipe, splice_state *sd);

// Buffer tables: page-cache pages, vmsplice user pages, and pages other
// subsystems put into pipes that must never be stolen.
extern const pipe_buf_operations page_cache_pipe_buf_ops;
extern const pipe_buf_operations user_page_pipe_buf_ops;
extern const pipe_buf_operations nosteal_pipe_buf_ops;
extern const pipe_buf_operations default_pipe_buf_ops;

// ---- filling pipes (pipe lock held) ----
ssize_t splice_to_pipe(pipe_info *pipe, splice_pages *spd);
ssize_t add_to_pipe(pipe_info *pipe, pipe_buf *buf);
[[nodiscard]] int splice_grow_spd(const pipe_info *pipe, splice_pages *spd);
void splice_shrink_spd(splice_pages *spd);

// ---- draining pipes ----
ssize_t splice_from_pipe(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor actor);
ssize_t __splice_from_pipe(pipe_info *pipe, splice_state *sd, splice_actor actor);
// The actor copying into the user-memory iterator in sd->target.iter.
int pipe_to_user(pipe_info *pipe, pipe_buf *buf, splice_state *sd);

// ---- file methods ----
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t iter_file_splice_write(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t generic_splice_sendpage(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);

// Wake a pipe's readers (writers) and signal their async owners.
void wakeup_pipe_readers(pipe_info *pipe);
void wakeup_pipe_writers(pipe_info *pipe);

// ---- transfers ----
// Reads up to len bytes of in at *ppos into the pipe (lock held).
ssize_t do_splice_to(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                     unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, splice_state *sd, splice_direct_actor actor);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                         unsigned int flags);
ssize_t splice_file_to_pipe(struct file *in, pipe_info *opipe, loff_t *offset, size_t len,
                            unsigned int flags);
// The splice system call's work with kernel offset pointers.
ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                  unsigned int flags);
ssize_t do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);

// Frees a task's internal transfer pipe at exit.
struct task_struct;
void exit_splice_pipe(task_struct *tsk);
