// Stand-ins of write-back limits (page cache and write-back).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- write-back limits (page cache and write-back) -------------------------------
// Nothing is written back yet: no dirty limits.
STANDIN void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    *pbackground = 0;
    *pdirty = 0;
}

// --- inode write-back (page cache and write-back) ---------------------------------
// No inode is ever written back: dirtiness is not tracked, nothing is on a
// write-back list and nothing waits.
#include <ovrel/fs.h>
STANDIN void __mark_inode_dirty(inode *inode, int flags) {}
STANDIN int write_inode_now(inode *inode, int sync) { return 0; }
STANDIN void inode_io_list_del(inode *inode) {}
STANDIN void inode_wait_for_writeback(inode *inode) {}
