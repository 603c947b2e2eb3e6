#pragma once
// A task's root, working directory and file-creation mask.
//
// Locking: `lock` serializes writers and `users`; writers of root and pwd
// bracket the change with the sequence count inside the lock, so lock-free
// readers (the RCU path walk) sample both consistently. Order: task lock,
// then this lock.
#include <ovrel/path.h>
#include <ovrel/spinlock.h>
#include <ovrel/types.h>
#include <ovrel/seqlock.h>

struct task_struct;
struct inode;

struct fs_struct {
    int users; // tasks sharing the record; protected by lock
    spinlock lock;
    seqcount_spinlock_t seq;
    int umask;
    int in_exec; // set while a sharing task executes a new program
    // written under lock inside a seq write section; the lock-free walk
    // reads them under seq, so they carry no guarded_by
    struct path root;
    struct path pwd;
};

// The first task's record: users 1, umask 0022; root and pwd set at boot.
extern fs_struct init_fs;

void set_fs_root(fs_struct *fs, const struct path *path);
void set_fs_pwd(fs_struct *fs, const struct path *path);
// In every task, replaces a root or pwd equal to old_root by new_root.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
// A new record with users 1 and references on old's root and pwd, or null.
[[nodiscard]] fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Detaches tsk from its record, freeing it with the last user.
void exit_fs(task_struct *tsk);
// Gives the current task a private copy: 0 or -ENOMEM.
[[nodiscard]] int unshare_fs_struct(void);
// The fork hook: shares the parent's record with CLONE_SHARE_FS, else copies
// it; 0 or -ENOMEM.
[[nodiscard]] int copy_fs(unsigned long long clone_flags, task_struct *tsk);
int current_umask(void);
// Creates the "fs_cache" slab cache (process caches set-up, before the first fork).
void fs_struct_cache_init(void);

// Root and pwd with references, taken under the lock.
void get_fs_root(fs_struct *fs, struct path *root);
void get_fs_pwd(fs_struct *fs, struct path *pwd);

// Copies between stacked inodes.
void fsstack_copy_inode_size(inode *dst, inode *src);
void fsstack_copy_attr_all(inode *dst, const inode *src);

// File-type codes (one byte per directory entry in file systems) and the
// directory-entry type codes that directory reading reports.
#define FT_UNKNOWN 0
#define FT_REG_FILE 1
#define FT_DIR 2
#define FT_CHRDEV 3
#define FT_BLKDEV 4
#define FT_FIFO 5
#define FT_SOCK 6
#define FT_SYMLINK 7
#define FT_MAX 8

#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14
#endif

unsigned char fs_ftype_to_dtype(unsigned int filetype);
unsigned char fs_umode_to_ftype(umode_t mode);
unsigned char fs_umode_to_dtype(umode_t mode);
