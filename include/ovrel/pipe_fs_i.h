#pragma once
// The pipe ring as the I/O iterators see it: `bufs` holds `ring_size` slots
// (a power of two); the free-running 32-bit `head` and `tail` index it
// modulo ring_size; the pipe is full when head - tail >= usage_limit.
// Only the fields the iterators use are defined here; the pipe code owns
// the record.
#include <ovrel/mm_types.h>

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

// One slot; `ops` is NULL when empty.
struct pipe_buf {
    struct page *page;
    u32 offset;
    u32 len;
    const pipe_buf_operations *ops;
    u32 flags;
    unsigned long private_data;
};

struct pipe_info {
    u32 head;
    u32 tail;
    u32 usage_limit;
    u32 ring_size;
    pipe_buf *bufs;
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
