#pragma once
// Helpers shared by the open-file code (file_table, open, read_write).
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/errno.h>

void files_struct_cache_init(void);
void file_init_iocb_flags(struct file *f);

// The inode's count of read-only opens.
static inline void file_readcount_inc(struct inode *inode) { atomic_inc(&inode->i_readcount); }
static inline void file_readcount_dec(struct inode *inode) { atomic_dec(&inode->i_readcount); }

// Write access on an inode: i_writecount is negative while it is mapped
// for execution (or write is denied), so a writer then gets -ETXTBSY.
[[nodiscard]] static inline int file_get_write_access(struct inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    do {
        if (c < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
    return 0;
}
static inline void file_put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
