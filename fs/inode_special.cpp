// Device nodes, FIFOs and sockets: which file operations their inodes get,
// and the table of inodes that cannot be opened at all.
#include <ovrel/fs.h>
#include <ovrel/cdev.h>
#include <ovrel/pipe_fs_i.h>
#include <ovrel/printk.h>

static int no_open(inode *inode, file *file) { return -ENXIO; }

const file_operations no_open_fops = {.open = no_open};

void init_special_inode(inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        // FIXME: block-device files come with the block layer; until then
        // they keep the no_open operations.
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
        ; // leave it no_open_fops
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
               inode->i_ino);
    }
}
