// Stand-ins of files, mounts and program execution (VFS).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/seq_file.h>

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
STANDIN file *filp_open(const char *filename, int flags, umode_t mode) { return (file *)ERR_PTR(-ENOENT); }
// no file is ever opened, so none has flags to read
STANDIN unsigned int file_flags(const file *f) { return 0; }
STANDIN void fput(file *f) {}
STANDIN ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos) { return -EBADF; }
STANDIN int vfs_fchown(file *f, uid_t user, gid_t group) { return -EBADF; }
STANDIN int vfs_fchmod(file *f, umode_t mode) { return -EBADF; }
STANDIN void flush_delayed_fput(void) {}
STANDIN int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return -ENOENT;
}

// --- file-table and buffer-head limits (VFS) -------------------------------------------
// Nothing derives limits from the amount of memory yet.
STANDIN void files_maxfiles_init(void) {}
STANDIN void buffer_init(void) {}

// --- sequence files ------------------------------------------------------------------
// No proc file exists yet, so no reader ever hands out a sequence file: a
// write to one reports overflow.
STANDIN int seq_write(seq_file *m, const void *data, size_t len) { return -1; }

// pipes: no pipe exists, so no iterator ever appends to one; the buffer
// operations are empty tables
#include <ovrel/pipe_fs_i.h>
STANDIN extern const pipe_buf_operations anon_pipe_buf_ops = {};
STANDIN extern const pipe_buf_operations page_cache_pipe_buf_ops = {};

// --- dentry and mount references (paths need them before their owners land) ---
// Nothing is ever referenced before the dentry cache and mounts exist.
#include <ovrel/path.h>
STANDIN void dput(dentry *d) {}
STANDIN vfsmount *mntget(vfsmount *m) { return m; }
STANDIN void mntput(vfsmount *m) {}

// --- super (simple file-system library) ----------------------------------------------
#include <ovrel/libfs.h>
// No permanently empty directory exists yet.
STANDIN bool is_empty_dir_inode(inode *inode) { return false; }

// --- dcache ---------------------------------------------------------------------------
#include <ovrel/dcache.h>
// No dentry is ever freed through a shrink list yet: dropping it is enough.
STANDIN void dput_to_list(dentry *dentry, list_head *list) { dput(dentry); }
STANDIN void shrink_dentry_list(list_head *list) {}

// --- super ----------------------------------------------------------------------------
#include <ovrel/fs_super.h>
// No super block is ever shut down yet.
STANDIN void deactivate_super(super_block *sb) {}
