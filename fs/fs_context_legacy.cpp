// The adapter for file-system types that only have the older mount method:
// individual parameters are assembled back into one comma-separated option
// text (at most a page), or a monolithic data block is passed through.
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "fs_context_internal.h"

// Collects mount options in the form that the older mount and remount_fs methods take.
// legacy_init_fs_context attaches a zeroed legacy_fs_context and installs the operations; then
// legacy_parse_param appends options one by one, or legacy_parse_monolithic records a whole block.
// The first option or block stored fixes param_type, after which the other style is refused.
// legacy_get_tree and legacy_reconfigure hand the result over, and param_type tells
// legacy_fs_context_free whether the text is owned.
enum legacy_fs_param {
    LEGACY_FS_UNSET_PARAMS = 0,
    LEGACY_FS_MONOLITHIC_PARAMS = 1,
    LEGACY_FS_INDIVIDUAL_PARAMS = 2,
};

struct legacy_fs_context {
    char *legacy_data; // owned only for individual parameters
    // Text length without the closing NUL; it stays 0 for a monolithic block.
    size_t data_size;
    legacy_fs_param param_type;
};

#define LEGACY_DATA_SIZE 4096

static void legacy_fs_context_free(fs_context *fc)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    // Null when legacy_fs_context_dup failed: vfs_dup_fs_context then releases a copy that never
    // got its own state.
    if (ctx) {
        if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
            kfree(ctx->legacy_data);
        kfree(ctx);
    }
}

static int legacy_fs_context_dup(fs_context *fc, fs_context *src_fc)
{
    legacy_fs_context *src_ctx = (legacy_fs_context *)src_fc->fs_private;
    legacy_fs_context *ctx = (legacy_fs_context *)kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
        ctx->legacy_data = (char *)kmemdup(src_ctx->legacy_data, src_ctx->data_size + 1, GFP_KERNEL);
        if (!ctx->legacy_data) {
            kfree(ctx);
            return -ENOMEM;
        }
    }
    // Set only once the copy is complete; on the failure paths above it stays null.
    fc->fs_private = ctx;
    return 0;
}

static int legacy_parse_param(fs_context *fc, fs_parameter *param)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    // Tried first so that "source" reaches mount as its own argument and does not end up in the
    // option text.
    int ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
        return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

    size_t len = 0;
    switch (param->type) {
    case fs_value_is_string:
        // Counts the '=' and the value; the fall-through then adds the key.
        len = 1 + param->size;
        fallthrough;
    case fs_value_is_flag:
        len += strlen(param->key);
        break;
    default:
        return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
    }
    // The 2 covers a joining comma and the closing NUL. With "ro" stored (2) and "size=10" coming
    // (7), the sum is 11, just what "ro,size=10" and its NUL occupy.
    if (ctx->data_size + len + 2 > LEGACY_DATA_SIZE)
        return invalf(fc, "VFS: Legacy: Cumulative options too large");
    // A comma inside a key or value would read as the start of another option once the text is
    // joined.
    if (strchr(param->key, ',') || (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
        return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
    if (!ctx->legacy_data) {
        ctx->legacy_data = (char *)kmalloc(LEGACY_DATA_SIZE, GFP_KERNEL);
        if (!ctx->legacy_data)
            return -ENOMEM;
    }
    // Works on a local length; data_size and param_type change only after the text is complete.
    size_t size = ctx->data_size;
    if (size)
        ctx->legacy_data[size++] = ',';
    len = strlen(param->key);
    memcpy(ctx->legacy_data + size, param->key, len);
    size += len;
    if (param->type == fs_value_is_string) {
        ctx->legacy_data[size++] = '=';
        memcpy(ctx->legacy_data + size, param->string, param->size);
        size += param->size;
    }
    ctx->legacy_data[size] = '\0';
    ctx->data_size = size;
    ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
    return 0;
}

// The block is borrowed, not copied, so it must outlive the later mount or remount call. A second
// block is refused as well.
static int legacy_parse_monolithic(fs_context *fc, void *data)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
        pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
        return -EINVAL;
    }
    ctx->legacy_data = (char *)data;
    ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
    // FIXME: the security modules take their options out of textual data
    // (types without FS_BINARY_MOUNTDATA) once the security framework exists
    return 0;
}

static int legacy_get_tree(fs_context *fc)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    dentry *root = fc->fs_type->mount(fc->fs_type, fc->sb_flags, fc->source, ctx->legacy_data);
    if (IS_ERR(root))
        return PTR_ERR(root);
    // The context takes over the returned root; put_fs_context or fc_drop_locked drops it.
    fc->root = root;
    return 0;
}

static int legacy_reconfigure(fs_context *fc)
{
    legacy_fs_context *ctx = (legacy_fs_context *)fc->fs_private;
    super_block *sb = fc->root->d_sb;
    // A type without remount_fs counts as reconfigured, with nothing changed.
    if (!sb->s_op->remount_fs)
        return 0;
    int flags = fc->sb_flags;
    int ret = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
    // remount_fs may alter the flags, and they are copied back even when it fails.
    fc->sb_flags = flags;
    return ret;
}

static const fs_context_operations legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .dup = legacy_fs_context_dup,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(fs_context *fc)
{
    // Zeroed memory means LEGACY_FS_UNSET_PARAMS and no text.
    fc->fs_private = kzalloc(sizeof(legacy_fs_context), GFP_KERNEL_ACCOUNT);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}

// Whether the context uses the adapter (fsconfig refuses binary, path and
// descriptor values then).
bool fc_is_legacy(const fs_context *fc) { return fc->ops == &legacy_fs_context_ops; }
