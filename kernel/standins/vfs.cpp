// Stand-ins of files, pipes and program execution (VFS) not built yet.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/pipe_fs_i.h>

// --- buffer-head limits ------------------------------------------------------------------
// Nothing derives limits from the amount of memory yet.
STANDIN void buffer_init(void) {}

// --- pipes ---------------------------------------------------------------------------------
// No pipe exists, so no iterator ever appends to one; the buffer operations
// are empty tables.
STANDIN extern const pipe_buf_operations page_cache_pipe_buf_ops = {};

// --- splice transfer core ------------------------------------------------------------------
// No splice engine yet: copies between files (sendfile, copy_file_range)
// are refused.
STANDIN ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
                                 unsigned int flags)
{
    return -EINVAL;
}
