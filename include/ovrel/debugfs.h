#pragma once
// debugfs: an in-memory file system through which kernel code publishes
// debugging files. Entries live from their creation until their creator
// removes them; removal waits for running operations on a file to return.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/completion.h>
#include <ovrel/refcount.h>

struct dentry;
struct file;
struct file_operations;
struct inode;

#define DEBUGFS_MAGIC 0x64626720 // "dbg "

// Bits of debugfs_allow (boot parameter "debugfs").
#define DEBUGFS_ALLOW_API (1U << 0)   // creation calls succeed
#define DEBUGFS_ALLOW_MOUNT (1U << 1) // the file system is registered

// Mount options of the one super block.
struct debugfs_mount_opts {
    u32 uid;
    u32 gid;
    u16 mode;
    u32 opts; // bits of the options given: DEBUGFS_OPT_*
};
#define DEBUGFS_OPT_UID (1U << 0)
#define DEBUGFS_OPT_GID (1U << 1)
#define DEBUGFS_OPT_MODE (1U << 2)
#define DEBUGFS_OPT_UNKNOWN (1U << 3)

struct vfsmount;
// Called when a path crosses an automount directory: the mount to graft
// there, holding an extra reference for the caller.
typedef vfsmount *(*debugfs_automount_t)(dentry *, void *);

// Per regular file once it was opened: the creator's operations and the
// count of operations running on it (1 for the entry itself). An automount
// directory keeps its function in the second word instead.
struct debugfs_fsdata {
    const file_operations *real_fops;
    union {
        debugfs_automount_t automount;
        struct {
            refcount_t active_users;
            completion active_users_drained;
        };
    };
};

// Payloads of typed files; the caller owns them.
struct debugfs_blob_wrapper {
    void *data;
    unsigned long size;
};

struct debugfs_u32_array {
    u32 *array;
    u32 n_elements;
};

// One 32-bit register at a byte offset from a mapped base.
struct debugfs_reg32 {
    const char *name;
    unsigned long offset;
};
struct device;
struct debugfs_regset32 {
    const debugfs_reg32 *regs;
    int nregs;
    void __iomem *base;
    device *dev; // resumed around each read; may be null
};
struct seq_file;

// Creation: the new dentry or an error pointer. A null parent is the root.
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops);
// As debugfs_create_file, but fops protect themselves with
// debugfs_file_get/debugfs_file_put.
dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops);
void debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                              const file_operations *fops, loff_t file_size);
dentry *debugfs_create_dir(const char *name, dentry *parent);
// An empty directory whose crossing grafts the mount f(dentry, data) returns.
dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f, void *data);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target);
[[nodiscard]] bool debugfs_initialized(void);
// The positive entry with a reference, or null.
[[nodiscard]] dentry *debugfs_lookup(const char *name, dentry *parent);

// Renames old_dentry into new_dir as new_name: old_dentry, or an error
// (-EINVAL when the target exists or the source cannot move).
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name);

// Removes an entry and everything below it; null and error values are ignored.
void debugfs_remove(dentry *dentry);
#define debugfs_remove_recursive debugfs_remove
void debugfs_lookup_and_remove(const char *name, dentry *parent);

// Active-use protection of a file created with the unsafe variant.
[[nodiscard]] int debugfs_file_get(dentry *dentry);
void debugfs_file_put(dentry *dentry);
const file_operations *debugfs_real_fops(const file *filp);

// Typed files bound to a variable; mode decides read-only, write-only or both.
void debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value);
void debugfs_create_ulong(const char *name, umode_t mode, dentry *parent, unsigned long *value);
void debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value);
void debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value);
void debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value);
void debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value);
void debugfs_create_atomic_t(const char *name, umode_t mode, dentry *parent, atomic_t *value);
void debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value);
// A read-only view of *value (writes fail with -EINVAL); nothing is
// created for a null pointer or string.
void debugfs_create_str(const char *name, umode_t mode, dentry *parent, char **value);
// The elements as decimal numbers separated by blanks, ending in a newline.
void debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, debugfs_u32_array *array);
// "name = 0x%08x" lines of the registers, read at each open.
void debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset);
void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void __iomem *base,
                          const char *prefix);
// A 0444 file showing read(seq, ...) with the device as the sequence
// file's private data; its record is freed with dev.
void debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                 int (*read)(seq_file *s, void *data));
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob);

// The operations of the typed files, for callers' own attribute files.
ssize_t debugfs_attr_read(file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write_signed(file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_read_file_bool(file *file, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(file *file, const char __user *user_buf, size_t count, loff_t *ppos);
