#pragma once
// File-system contexts: everything needed to create a mount or to
// reconfigure a mounted super block, with a log ring of messages for the
// descriptor-based mount calls.
//
// Locking: uapi_mutex serialises user-space access to one context and comes
// before the super block's s_umount; kernel-internal contexts are used by
// one thread.
#include <ovrel/types.h>
#include <ovrel/mutex.h>
#include <ovrel/refcount.h>
#include <ovrel/fs_parser.h>
#include <ovrel/fs_super.h>

struct cred;
struct dentry;
struct file_operations;
struct net;
struct user_namespace;

enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,
    FS_CONTEXT_AWAITING_RECONF = 3,
    FS_CONTEXT_RECONF_PARAMS = 4,
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,
};

// The message ring of a context opened by fsopen or fspick: 8 slots; a slot
// whose need_free bit is clear holds a constant string.
struct fc_log {
    refcount_t usage;
    u8 head;
    u8 tail;
    u8 need_free;
    module *owner;
    char *buffer[8];
};

struct fs_context;
// A file system's context operations, in slot order.
struct fs_context_operations {
    void (*free)(fs_context *fc);
    int (*dup)(fs_context *fc, fs_context *src_fc);
    // 0, -ENOPARAM (not mine) or an error.
    int (*parse_param)(fs_context *fc, fs_parameter *param);
    int (*parse_monolithic)(fs_context *fc, void *data);
    // 0 with fc->root set, or an error.
    int (*get_tree)(fs_context *fc);
    int (*reconfigure)(fs_context *fc);
};

struct fs_context {
    const fs_context_operations *ops;
    mutex uapi_mutex;
    file_system_type *fs_type; // with a module reference
    void *fs_private;
    void *sget_key;
    dentry *root; // counted
    user_namespace *user_ns; // counted
    net *net_ns; // FIXME: network namespaces do not exist yet: always null
    const cred *cred; // counted
    p_log log;
    const char *source; // owned
    void *security;
    void *s_fs_info; // proposed private data of a new super block
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;
    fs_context_purpose purpose;
    fs_context_phase phase;
    bool need_free : 1;
    bool global : 1;
    bool oldapi : 1;
};

[[nodiscard]] fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags);
[[nodiscard]] fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags,
                                                     unsigned int sb_flags_mask);
[[nodiscard]] fs_context *fs_context_for_submount(file_system_type *fs_type, dentry *reference);
[[nodiscard]] fs_context *vfs_dup_fs_context(fs_context *fc);

[[nodiscard]] int vfs_parse_fs_param(fs_context *fc, fs_parameter *param);
[[nodiscard]] int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size);
[[nodiscard]] int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param);
[[nodiscard]] int generic_parse_monolithic(fs_context *fc, void *data);
[[nodiscard]] int parse_monolithic_mount_data(fs_context *fc, void *data);

void put_fs_context(fs_context *fc);
// Drops fc->root and its super block, which the caller holds write-locked.
void fc_drop_locked(fs_context *fc);
void vfs_clean_context(fs_context *fc);
[[nodiscard]] int finish_clean_context(fs_context *fc);

// Logs a configuration message: to the ring when there is one, else to the
// kernel log. level: 'e' error, 'w' warning, anything else notice.
void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...) __printf(4, 5);

// Message helpers. The fc forms carry no prefix; the p_log forms carry the
// log reference's prefix. invalf and inval_plog also answer -EINVAL.
#define __logfc(fc, l, fmt, ...) logfc((fc)->log.log, nullptr, l, fmt, ##__VA_ARGS__)
#define __plog(p, l, fmt, ...) logfc((p)->log, (p)->prefix, l, fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) __logfc(fc, 'i', fmt, ##__VA_ARGS__)
#define info_plog(p, fmt, ...) __plog(p, 'i', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) __logfc(fc, 'w', fmt, ##__VA_ARGS__)
#define warn_plog(p, fmt, ...) __plog(p, 'w', fmt, ##__VA_ARGS__)
#define errorf(fc, fmt, ...) __logfc(fc, 'e', fmt, ##__VA_ARGS__)
#define error_plog(p, fmt, ...) __plog(p, 'e', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)

// The descriptor-based calls' context file and its log.
extern const file_operations fscontext_fops;
[[nodiscard]] int fscontext_alloc_log(fs_context *fc);
