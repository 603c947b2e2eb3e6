#pragma once
// tracefs: the in-memory file system of the tracing control and output
// files. The trace core creates its entries; the "instances" directory hands
// mkdir(2) and rmdir(2) to the trace core's callbacks.
#include <ovrel/types.h>

struct dentry;
struct file_operations;

#define TRACEFS_MAGIC 0x74726163 // "trac"

// Mount options of the one super block (bits of opts as in debugfs).
struct tracefs_mount_opts {
    u32 uid;
    u32 gid;
    u16 mode;
    u32 opts;
};
#define TRACEFS_OPT_UID (1U << 0)
#define TRACEFS_OPT_GID (1U << 1)
#define TRACEFS_OPT_MODE (1U << 2)
#define TRACEFS_OPT_UNKNOWN (1U << 3)

// Creators return the new dentry, or null on any failure. A null parent is
// the tracefs root.
dentry *tracefs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops);
dentry *tracefs_create_dir(const char *name, dentry *parent);
// The one "instances" directory: mkdir and rmdir in it call these with the
// name alone, the parent's lock dropped around the call.
dentry *tracefs_create_instance_dir(const char *name, dentry *parent, int (*mkdir)(const char *name),
                                    int (*rmdir)(const char *name));
void tracefs_remove(dentry *dentry);
[[nodiscard]] bool tracefs_initialized(void);
