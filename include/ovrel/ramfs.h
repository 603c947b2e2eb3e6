#pragma once
// ramfs: files are page-cache pages that are never written anywhere and
// never reclaimed. Also the initial root file system.
#include <ovrel/types.h>

struct fs_context;
struct inode;
struct super_block;

#define RAMFS_MAGIC 0x858458f6

// Sets up a ramfs mount context (mode 0755): 0 or -ENOMEM.
[[nodiscard]] int ramfs_init_fs_context(fs_context *fc);
// A new ramfs inode of the given mode, or null.
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
// Registers the type at boot.
int init_ramfs_fs(void);
