// Stand-ins of files, pipes and program execution (VFS) not built yet.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/pipe_fs_i.h>

// --- buffer-head limits ------------------------------------------------------------------
// Nothing derives limits from the amount of memory yet.
STANDIN void buffer_init(void) {}
