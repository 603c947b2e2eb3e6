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

// --- file sync and folio dirtying (page cache and write-back) -------------------
// No data is written back yet: a sync is the file system's own fsync, and
// dirtying a folio sets its flag and tree mark without any accounting.
#include <ovrel/file.h>
#include <ovrel/pagemap.h>
STANDIN int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync)
{
    if (!f->f_op->fsync)
        return -EINVAL;
    return f->f_op->fsync(f, start, end, datasync);
}
STANDIN bool noop_dirty_folio(address_space *mapping, folio *f) { return !folio_test_set_dirty(f); }
STANDIN bool filemap_dirty_folio(address_space *mapping, folio *f)
{
    if (folio_test_set_dirty(f))
        return false;
    unsigned long flags;
    xa_lock_irqsave(&mapping->folio_tree, flags);
    if (f->page.mapping == mapping)
        __xa_set_mark(&mapping->folio_tree, f->page.index, MARK_DIRTY);
    xa_unlock_irqrestore(&mapping->folio_tree, flags);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return true;
}
STANDIN bool folio_mark_dirty(folio *f)
{
    address_space *mapping = folio_mapping(f);
    if (mapping && mapping->aops && mapping->aops->dirty_folio)
        return mapping->aops->dirty_folio(mapping, f);
    if (mapping)
        return filemap_dirty_folio(mapping, f);
    return !folio_test_set_dirty(f);
}
