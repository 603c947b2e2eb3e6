#pragma once
// Shared between the iterator's set-up/movement, copy and page-extraction
// files: the pipe-kind helpers.
#include <ovrel/uio.h>
#include <ovrel/pipe_fs_i.h>

static inline pipe_buf *iov_pipe_slot(const pipe_info *pipe, u32 idx)
{
    return &pipe->bufs[idx & (pipe->ring_size - 1)];
}

// The iterator's view of the last buffer it wrote: an own page filled to n
// is n, a borrowed page ending at byte e is -e.
static inline int iov_pipe_last_offset(const pipe_buf *buf)
{
    if (buf->ops == &anon_pipe_buf_ops)
        return (int)(buf->offset + buf->len);
    return -(int)(buf->offset + buf->len);
}

// Checks that the pipe still ends where the iterator left it; logs the ring
// and warns when not.
bool iov_pipe_sane(const iov_iter *i);
// Appends up to `size` bytes of room: into the iterator's own last page when
// it has room, else a new page in a new slot. Answers the page and, in
// *offp, the offset of the room in it; NULL when the pipe is full or no page
// could be had. count and last_offset already account for the room given.
page *iov_pipe_append(iov_iter *i, size_t size, size_t *offp);
