// File-system contexts: creation for a mount, a sub-mount or a
// reconfiguration, parameter parsing (the flag keywords every context knows,
// the source, then the file system's own parser), duplication, cleaning for
// another round, and the release of everything a context holds.
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_parser.h>
#include <ovrel/dcache.h>
#include <ovrel/filename.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/module.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>
#include "fs_context_internal.h"

// Flag keywords handled by every context: they set or clear a super-block
// flag and add it to the mask.
static const constant_table common_set_sb_flag[] = {
    { "dirsync", SB_DIRSYNC }, { "lazytime", SB_LAZYTIME }, { "mand", SB_MANDLOCK },
    { "ro", SB_RDONLY },       { "sync", SB_SYNCHRONOUS },  {},
};

// The counterparts of the table above: a match clears the flag but still adds it to the mask, so
// an explicit "rw" differs from saying nothing. "async" clears the flag that "sync" sets. The
// empty entry ends the table.
static const constant_table common_clear_sb_flag[] = {
    { "async", SB_SYNCHRONOUS }, { "nolazytime", SB_LAZYTIME }, { "nomand", SB_MANDLOCK }, { "rw", SB_RDONLY }, {},
};

// Whether the key is a flag keyword: 0 when handled, -ENOPARAM otherwise.
static int vfs_parse_sb_flag(fs_context *fc, const char *key)
{
    // The third argument is the not-found result. Using 0 works only while each table value is a
    // non-zero flag. For "ro,rw" the first call sets SB_RDONLY in both fields; the second clears
    // it in sb_flags and leaves it in the mask, so the later keyword wins.
    unsigned int token = lookup_constant(common_set_sb_flag, key, 0);
    if (token) {
        fc->sb_flags |= token;
        fc->sb_flags_mask |= token;
        return 0;
    }
    token = lookup_constant(common_clear_sb_flag, key, 0);
    if (token) {
        fc->sb_flags &= ~token;
        fc->sb_flags_mask |= token;
        return 0;
    }
    return -ENOPARAM;
}

// Returns -ENOPARAM for a key other than "source", which tells the caller to keep looking rather
// than to fail.
int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    fc->source = param->string;
    // The context now owns the string. Without this, both vfs_parse_fs_string and put_fs_context
    // would free it.
    param->string = nullptr;
    return 0;
}

// Offers the parameter to each parser in turn; -ENOPARAM alone means "not mine", and another
// result ends the search. A flag keyword therefore never reaches the file system's own parser, and
// that parser sees "source" before the generic handler does.
int vfs_parse_fs_param(fs_context *fc, fs_parameter *param)
{
    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");
    int ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;
    // FIXME: the security modules' parameter hook comes with the security framework
    if (fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }
    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;
    return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size)
{
    fs_parameter param = {};
    param.key = key;
    // A null value makes a flag ("ro"), while an empty one ("size=") still makes a string of
    // length 0.
    param.type = fs_value_is_flag;
    if (value) {
        param.string = kstrndup(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
        param.size = v_size;
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string); // null when a parser took it
    return ret;
}

// Splits the text in place, overwriting commas and the first '=' of each option with NULs, so the
// block must be writable. "ro,,a=b=c" yields the flag "ro", skips the empty piece, then passes key
// "a" with value "b=c". The first error stops the loop, but options already parsed stay applied.
int generic_parse_monolithic(fs_context *fc, void *data)
{
    char *options = (char *)data;
    if (!options)
        return 0;
    // FIXME: the security modules remove their own options first once the
    // security framework exists
    while (options) {
        char *key = options;
        char *comma = strchr(options, ',');
        if (comma)
            *comma = '\0';
        options = comma ? comma + 1 : nullptr;
        if (!*key)
            continue;
        char *value = strchr(key, '=');
        size_t v_len = 0;
        if (value) {
            // A piece with no key, such as "=x", is skipped without an error.
            if (value == key)
                continue;
            *value++ = '\0';
            v_len = strlen(value);
        }
        int ret = vfs_parse_fs_string(fc, key, value, v_len);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int parse_monolithic_mount_data(fs_context *fc, void *data)
{
    int (*monolithic)(fs_context *, void *) = generic_parse_monolithic;
    if (fc->ops->parse_monolithic)
        monolithic = fc->ops->parse_monolithic;
    return monolithic(fc, data);
}

static fs_context *alloc_fs_context(file_system_type *fs_type, dentry *reference, unsigned int sb_flags,
                                    unsigned int sb_flags_mask, fs_context_purpose purpose)
{
    // Zeroed memory matters: root, ops and need_free start out empty, so put_fs_context can undo a
    // half-built context.
    fs_context *fc = (fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL_ACCOUNT);
    if (!fc)
        return (fs_context *)ERR_PTR(-ENOMEM);
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = fs_type;
    get_filesystem(fs_type);
    fc->cred = get_cred(current_cred());
    fc->net_ns = nullptr; // FIXME: network namespaces
    fc->log.prefix = fs_type->name;
    mutex_init(&fc->uapi_mutex);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        // A new mount belongs to the caller's user namespace; the other two purposes take the one
        // of the existing super block.
        fc->user_ns = get_user_ns(fc->cred->user_ns);
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        // This active reference and the root reference below are given back together by
        // put_fs_context.
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dget(reference);
        break;
    }

    int (*init_fs_context)(fs_context *) = fc->fs_type->init_fs_context;
    if (!init_fs_context)
        init_fs_context = legacy_init_fs_context;
    int ret = init_fs_context(fc);
    if (ret < 0) {
        // need_free is still false here, so the type's free operation is not run for a setup that
        // failed.
        put_fs_context(fc);
        return (fs_context *)ERR_PTR(ret);
    }
    fc->need_free = true;
    return fc;
}

fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags)
{
    return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags, unsigned int sb_flags_mask)
{
    return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context *fs_context_for_submount(file_system_type *type, dentry *reference)
{
    // FIXME: copying the reference's security options comes with the
    // security framework
    return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

fs_context *vfs_dup_fs_context(fs_context *src_fc)
{
    if (!src_fc->ops->dup)
        return (fs_context *)ERR_PTR(-EOPNOTSUPP);
    // The byte copy shares the source's pointers. Before anything can fail, each one below is
    // either cleared or given its own reference; otherwise put_fs_context on the copy would
    // release what the source still owns.
    fs_context *fc = (fs_context *)kmemdup(src_fc, sizeof(*src_fc), GFP_KERNEL);
    if (!fc)
        return (fs_context *)ERR_PTR(-ENOMEM);
    mutex_init(&fc->uapi_mutex);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->security = nullptr;
    fc->root = nullptr; // the copy owns no root reference
    get_filesystem(fc->fs_type);
    fc->user_ns = fc->user_ns ? get_user_ns(fc->user_ns) : nullptr;
    fc->cred = fc->cred ? get_cred(fc->cred) : nullptr;
    if (fc->log.log)
        refcount_inc(&fc->log.log->usage);
    int ret = fc->ops->dup(fc, src_fc);
    // FIXME: the security duplication hook comes with the security framework
    if (ret < 0) {
        // need_free was copied from the source, so the free operation can run here with a null
        // fs_private and must cope with that.
        put_fs_context(fc);
        return (fs_context *)ERR_PTR(ret);
    }
    return fc;
}

void put_fc_log(fs_context *fc)
{
    fc_log *log = fc->log.log;
    if (!log)
        return;
    if (refcount_dec_and_test(&log->usage)) {
        fc->log.log = nullptr;
        // Bit i of need_free marks buffer[i] as heap memory; a value of 5 frees slots 0 and 2. The
        // fixed out-of-memory text has its bit clear and must not be freed.
        for (int i = 0; i < 8; i++)
            if (log->need_free & (1 << i))
                kfree(log->buffer[i]);
        kfree(log);
    }
}

void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        // Remembered first, because the dentry must not be touched once its reference is dropped.
        // The super block's active reference goes last.
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    // Runs while the credentials, namespace and type reference are still held; the type reference
    // also keeps the module containing this function loaded.
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    // FIXME: security options come with the security framework
    if (fc->user_ns)
        put_user_ns(fc->user_ns);
    if (fc->cred)
        put_cred(fc->cred);
    put_fc_log(fc);
    put_filesystem(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

// Drops the root while the caller holds s_umount, which deactivate_locked_super releases. Clearing
// root keeps a later put_fs_context from dropping it again.
void fc_drop_locked(fs_context *fc) __no_thread_safety_analysis // the caller's s_umount
{
    super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

// First half of recycling a context: per-round state goes, while the type, credentials, namespace,
// log and root stay. finish_clean_context does the second half.
void vfs_clean_context(fs_context *fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    // Prevents a second free if the context is released before it is initialised again.
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int finish_clean_context(fs_context *fc)
{
    // Only a cleaned context needs setting up, so calling this in another phase does nothing and
    // returns 0.
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int (*init_fs_context)(fs_context *) = fc->fs_type->init_fs_context;
    if (!init_fs_context)
        init_fs_context = legacy_init_fs_context;
    int error = init_fs_context(fc);
    if (unlikely(error)) {
        fc->phase = FS_CONTEXT_FAILED;
        return error;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

// On success the caller owns the reference in _path and must drop it with path_put.
int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags, path *_path)
{
    filename *f;
    bool put_f;
    switch (param->type) {
    case fs_value_is_string:
        f = getname_kernel(param->string);
        if (IS_ERR(f))
            return PTR_ERR(f);
        put_f = true;
        break;
    case fs_value_is_filename:
        f = param->name;
        // This name still belongs to the parameter; only one made by getname_kernel is released at
        // the end.
        put_f = false;
        break;
    default:
        return invalf(fc, "%s: not usable as path", param->key);
    }
    int ret = filename_lookup(param->dirfd, f, flags, _path, nullptr);
    if (ret < 0) {
        errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
        goto out;
    }
    if (want_bdev && !S_ISBLK(d_backing_inode(_path->dentry)->i_mode)) {
        path_put(_path);
        // Cleared so that the caller cannot release the path a second time after the error.
        _path->dentry = nullptr;
        _path->mnt = nullptr;
        errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
        ret = -ENOTBLK;
    }
out:
    // Comes after the messages above, which still read f->name.
    if (put_f)
        putname(f);
    return ret;
}
