// Host service: the two pipe-slot operation tables the I/O iterators fill
// pipes with. An anonymous slot owns its page (freed on release); a
// page-cache slot holds a reference (dropped on release).
#include <ovrel/pipe_fs_i.h>
#include <ovrel/mm.h>

static void host_anon_release(pipe_info *, pipe_buf *buf) { __free_pages(buf->page, 0); }
static void host_page_cache_release(pipe_info *, pipe_buf *buf) { put_page(buf->page); }

const pipe_buf_operations anon_pipe_buf_ops = {
    .confirm = nullptr,
    .release = host_anon_release,
    .try_steal = nullptr,
    .get = nullptr,
};
const pipe_buf_operations page_cache_pipe_buf_ops = {
    .confirm = nullptr,
    .release = host_page_cache_release,
    .try_steal = nullptr,
    .get = nullptr,
};

