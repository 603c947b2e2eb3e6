// The proc file system's registry of named entries: the files, directories
// and links that subsystems publish under /proc, and the operation table
// through which a registered file is served.
#pragma once

#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>
#include <ovrel/refcount.h>
#include <ovrel/spinlock.h>
#include <ovrel/uidgid.h>
#include <ovrel/poll.h>

struct inode;
struct file;
struct dentry;
struct kiocb;
struct iov_iter;
struct poll_table;
struct seq_file;
struct seq_operations;
struct vm_area_struct;
struct inode_operations;
struct file_operations;
struct dentry_operations;
struct completion;
struct dir_context;
struct user_namespace;
struct iattr;
struct kstat;
struct path;
struct super_block;

// proc_flags bit: the entry is never removed, so its calls skip use counting.
#define PROC_ENTRY_PERMANENT 1U

// The operations of a registered regular file.
struct proc_ops {
    unsigned int proc_flags;
    int (*proc_open)(inode *, file *);
    ssize_t (*proc_read)(file *, char __user *, size_t, loff_t *);
    ssize_t (*proc_read_iter)(kiocb *, iov_iter *);
    ssize_t (*proc_write)(file *, const char __user *, size_t, loff_t *);
    loff_t (*proc_lseek)(file *, loff_t, int);
    int (*proc_release)(inode *, file *);
    __poll_t (*proc_poll)(file *, poll_table *);
    long (*proc_ioctl)(file *, unsigned int, unsigned long);
    long (*proc_compat_ioctl)(file *, unsigned int, unsigned long);
    int (*proc_mmap)(file *, vm_area_struct *);
    unsigned long (*proc_get_unmapped_area)(file *, unsigned long, unsigned long, unsigned long,
                                            unsigned long);
};

// Entry flags (proc_dir_entry::flags).
enum : u8 {
    pde_permanent = 1U << 0,       // never removed; calls skip use counting
    pde_has_read_iter = 1U << 1,
    pde_has_compat_ioctl = 1U << 2,
    pde_has_lseek = 1U << 3,
};

typedef int (*proc_write_t)(file *, char *, size_t);

// Names shorter than this live inside the record.
#define PROC_INLINE_NAME_LEN 16

// One registered name. Removal adds PDE_USERS_BIAS to `users`, which refuses
// new callers for good while the count drains.
struct proc_dir_entry {
    atomic_t users;
    refcount_t refcount;
    list_head openers; // pde_opener records of files still needing release
    spinlock_t unload_lock;
    completion *unload_done;
    const inode_operations *iops;
    union {
        const proc_ops *ops;            // regular file
        const file_operations *dir_ops; // directory
    };
    const dentry_operations *dops;
    union {
        const seq_operations *seq_ops;
        int (*show)(seq_file *, void *);
    };
    proc_write_t write;
    void *data;
    unsigned int state_size;
    unsigned int ino;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    proc_dir_entry *parent;
    rb_root children;
    rb_node sibling_node;
    char *name;
    umode_t mode;
    u8 flags;
    u8 name_len;
    char inline_name[PROC_INLINE_NAME_LEN];
};

#define PDE_USERS_BIAS (-2147483647 - 1)

// Every creator returns the new entry or NULL; a NULL parent means /proc.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const proc_ops *proc_ops, void *data);
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
                            const proc_ops *proc_ops);
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data);
static inline proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                                   const seq_operations *ops, void *data)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
static inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode, proc_dir_entry *parent,
                                              const seq_operations *ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data);
static inline proc_dir_entry *proc_create_single(const char *name, umode_t mode, proc_dir_entry *parent,
                                                 int (*show)(seq_file *, void *))
{
    return proc_create_single_data(name, mode, parent, show, nullptr);
}
proc_dir_entry *proc_create_reg(const char *name, umode_t mode, proc_dir_entry **parent, void *data);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data,
                            bool force_lookup);
proc_dir_entry *proc_create_mount_point(const char *name);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);
proc_dir_entry *proc_register(proc_dir_entry *dir, proc_dir_entry *dp);
void remove_proc_entry(const char *name, proc_dir_entry *parent);
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);
void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *proc_get_parent_data(const inode *inode);
void *pde_data(const inode *inode);
void pde_put(proc_dir_entry *pde);
[[nodiscard]] int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
unsigned int name_to_int(const char *name, unsigned int len);
ssize_t proc_simple_write(file *f, const char __user *ubuf, size_t size, loff_t *pos);

// Makes the entry permanent (never removed, served without use counting).
static inline void pde_make_permanent(proc_dir_entry *pde) { pde->flags |= pde_permanent; }

extern proc_dir_entry proc_root_entry;

// Terminal drivers' files under /proc/tty/driver.
struct tty_driver;
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);

// Invalidates the dentries of a reaped process's /proc directories.
struct pid;
void proc_flush_pid(pid *pid);

