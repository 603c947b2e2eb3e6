// Symbolic-link helpers: link targets kept in page 0 of the link's page
// cache (the memory file systems' links), readlink, and the copy of a
// target to user memory.
//
// Locking: the text lives in a page that the returned reference keeps
// alive until the deferred release runs; IOP_DEFAULT_READLINK is set once,
// under the inode's i_lock.
#include "namei_internal.h"
#include <ovrel/bug.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    size_t len = strlen(link);
    if ((size_t)(unsigned int)buflen < len)
        len = (unsigned int)buflen;
    if (WARN_ON_ONCE(len > 0x7fffffff))
        return -EFAULT;
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return (int)len;
}

void page_put_link(void *arg) { put_page((page *)arg); }

const char *page_get_link_raw(struct dentry *dentry, inode *inode, delayed_call *callback)
{
    address_space *mapping = inode->i_mapping;
    page *pg;

    if (!dentry) {
        // lock-free walk: only a cached, up-to-date page will do
        folio *f = filemap_get_folio(mapping, 0);
        if (IS_ERR_OR_NULL(f))
            return (const char *)ERR_PTR(-ECHILD);
        pg = &f->page;
        if (!PageUptodate(pg)) {
            put_page(pg);
            return (const char *)ERR_PTR(-ECHILD);
        }
    } else {
        pg = read_mapping_page(mapping, 0, nullptr);
        if (IS_ERR(pg))
            return (const char *)pg;
    }
    set_delayed_call(callback, page_put_link, pg);
    // the mapping never uses high memory: the text is read at the page's address
    return (const char *)page_address(pg);
}

const char *page_get_link(struct dentry *dentry, inode *inode, delayed_call *callback)
{
    const char *link = page_get_link_raw(dentry, inode, callback);
    if (!IS_ERR(link)) {
        loff_t size = i_size_read(inode);
        ((char *)link)[size < PAGE_SIZE - 1 ? size : PAGE_SIZE - 1] = '\0';
    }
    return link;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    delayed_call done = {nullptr, nullptr};
    int res = readlink_copy(buffer, buflen, page_get_link(dentry, dentry->d_inode, &done));
    do_delayed_call(&done);
    return res;
}

int page_symlink(inode *inode, const char *symname, int len)
{
    address_space *mapping = inode->i_mapping;
    const address_space_operations *aops = mapping->aops;
    bool nofs = !(mapping_gfp_mask(mapping) & __GFP_FS);
    page *pg;
    void *fsdata = nullptr;
    int err;

    for (;;) {
        unsigned int old_flags = current->flags;
        if (nofs)
            current->flags |= PF_MEMALLOC_NOFS;
        err = aops->write_begin(nullptr, mapping, 0, (unsigned int)len - 1, &pg, &fsdata);
        if (nofs)
            current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | (old_flags & PF_MEMALLOC_NOFS);
        if (err)
            return err;
        memcpy(page_address(pg), symname, (size_t)len - 1);
        err = aops->write_end(nullptr, mapping, 0, (unsigned int)len - 1, (unsigned int)len - 1, pg,
                              fsdata);
        if (err < 0)
            return err;
        if (err >= len - 1)
            break;
        // a short write: start again
    }
    mark_inode_dirty(inode);
    return 0;
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    inode *inode = dentry->d_inode;
    delayed_call done = {nullptr, nullptr};
    const char *link;
    int res;

    if (!(inode->i_opflags & IOP_DEFAULT_READLINK)) {
        if (inode->i_op->readlink)
            return inode->i_op->readlink(dentry, buffer, buflen);
        if (!d_is_symlink(dentry))
            return -EINVAL;
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOP_DEFAULT_READLINK;
        spin_unlock(&inode->i_lock);
    }
    link = READ_ONCE(inode->i_link);
    if (!link) {
        link = inode->i_op->get_link(dentry, inode, &done);
        if (IS_ERR(link))
            return (int)PTR_ERR(link);
    }
    res = readlink_copy(buffer, buflen, link);
    do_delayed_call(&done);
    return res;
}

const char *vfs_get_link(struct dentry *dentry, delayed_call *done)
{
    if (!d_is_symlink(dentry))
        return (const char *)ERR_PTR(-EINVAL);
    // FIXME: the security modules' inode-readlink hook is asked here once it exists.
    inode *inode = dentry->d_inode;
    return inode->i_op->get_link(dentry, inode, done);
}

const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};
