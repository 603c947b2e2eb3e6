// In-kernel tests of super blocks, file-system types and contexts: the type
// registry (with the module request for a missing type), ramfs mounted
// through a context (parameters, options shown, statistics), single-instance
// sharing, freeze and thaw, reconfiguration rules and the final teardown.
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/ktest.h>
#include <ovrel/libfs.h>
#include <ovrel/ramfs.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>
#include "ktest_log.h"

namespace {

file_system_type kt_blockfs = { .name = "ktsuperblk", .fs_flags = FS_REQUIRES_DEV, .kill_sb = kill_anon_super };
file_system_type kt_subfs = { .name = "ktsupersub", .fs_flags = FS_HAS_SUBTYPE, .kill_sb = kill_anon_super };

// Whether a NUL-separated list of count names holds name.
bool name_listed(const char *buf, int count, const char *name)
{
    for (int i = 0; i < count; i++, buf += strlen(buf) + 1)
        if (strcmp(buf, name) == 0)
            return true;
    return false;
}

} // namespace

KTEST(super_registry)
{
    KASSERT(register_filesystem(&kt_blockfs) == 0);
    KEXPECT(register_filesystem(&kt_blockfs) == -EBUSY);
    KASSERT(register_filesystem(&kt_subfs) == 0);

    file_system_type *t = get_fs_type("ktsuperblk");
    KEXPECT(t == &kt_blockfs);
    if (t)
        put_filesystem(t);
    // a dotted name needs a type that takes sub-types
    KEXPECT(get_fs_type("ktsuperblk.x") == nullptr);
    t = get_fs_type("ktsupersub.x");
    KEXPECT(t == &kt_subfs);
    if (t)
        put_filesystem(t);
    // a prefix is not a match; the missing type is asked for as a module
    u64 mark = ktest_log_mark();
    KEXPECT(get_fs_type("ktsuper") == nullptr);
    KEXPECT(ktest_log_has(mark, "fs-ktsuper"));

    // block-device types are listed; a buffer too small stops with a warning
    static char buf[256];
    int n = list_bdev_fs_names(buf, sizeof(buf));
    KEXPECT(name_listed(buf, n, "ktsuperblk"));
    KEXPECT(!name_listed(buf, n, "ktsupersub"));
    KEXPECT(!name_listed(buf, n, "ramfs"));
    mark = ktest_log_mark();
    KEXPECT(list_bdev_fs_names(buf, 3) == 0);
    KEXPECT(ktest_log_has(mark, "list_bdev_fs_names: truncating file system list"));

    KEXPECT(unregister_filesystem(&kt_blockfs) == 0);
    KEXPECT(unregister_filesystem(&kt_blockfs) == -EINVAL);
    KEXPECT(unregister_filesystem(&kt_subfs) == 0);
    KEXPECT(get_fs_type("ktsupersub") == nullptr);
}

KTEST(super_anon_bdev)
{
    dev_t a = 0, b = 0;
    KASSERT(get_anon_bdev(&a) == 0);
    KASSERT(get_anon_bdev(&b) == 0);
    KEXPECT(a != b && MAJOR(a) == 0 && MINOR(a) != 0);
    free_anon_bdev(a);
    dev_t c = 0;
    KEXPECT(get_anon_bdev(&c) == 0 && c == a); // the lowest free minor again
    free_anon_bdev(b);
    free_anon_bdev(c);
}

namespace {

// A new ramfs context, or null.
fs_context *ramfs_context(void)
{
    file_system_type *type = get_fs_type("ramfs");
    if (!type)
        return nullptr;
    fs_context *fc = fs_context_for_mount(type, 0);
    put_filesystem(type);
    return IS_ERR(fc) ? nullptr : fc;
}

// vfs_get_tree leaves the new super block write-locked.
void unlock_new_super(fs_context *fc) __no_thread_safety_analysis { up_write(&fc->root->d_sb->s_umount); }

void count_sb(super_block *sb, void *arg) { ++*(int *)arg; }

int count_ramfs_supers(void)
{
    int n = 0;
    file_system_type *type = get_fs_type("ramfs");
    if (type) {
        iterate_supers_type(type, count_sb, &n);
        put_filesystem(type);
    }
    return n;
}

} // namespace

KTEST(super_ramfs_mount)
{
    int before = count_ramfs_supers();
    fs_context *fc = ramfs_context();
    KASSERT(fc);
    KEXPECT(vfs_parse_fs_string(fc, "mode", "1777", 4) == 0);
    // unknown options are accepted and ignored
    KEXPECT(vfs_parse_fs_string(fc, "size", "10m", 3) == 0);
    // flag keywords: "ro" then "rw" leaves read-only clear, in the mask
    KEXPECT(vfs_parse_fs_string(fc, "ro", nullptr, 0) == 0);
    KEXPECT(vfs_parse_fs_string(fc, "rw", nullptr, 0) == 0);
    KEXPECT(!(fc->sb_flags & SB_RDONLY) && (fc->sb_flags_mask & SB_RDONLY));
    KEXPECT(vfs_parse_fs_string(fc, "mode", "9", 1) == -EINVAL);

    int err = vfs_get_tree(fc);
    KASSERT(err == 0);
    unlock_new_super(fc);
    dentry *root = fc->root;
    super_block *sb = root->d_sb;
    KEXPECT(sb->s_magic == RAMFS_MAGIC);
    KEXPECT(sb->s_flags & SB_BORN);
    KEXPECT(sb->s_blocksize == 4096 && sb->s_time_gran == 1);
    KEXPECT(d_inode(root)->i_mode == (S_IFDIR | 01777));
    KEXPECT(count_ramfs_supers() == before + 1);

    // the shown options name the mode, and nothing about "size"
    static char text[64];
    seq_file m = {};
    m.buf = text;
    m.size = sizeof(text);
    KEXPECT(sb->s_op->show_options(&m, root) == 0);
    text[m.count] = 0;
    KEXPECT(strcmp(text, ",mode=1777") == 0);

    fs_stats st = {};
    KEXPECT(sb->s_op->statfs(root, &st) == 0);
    KEXPECT(st.f_type == RAMFS_MAGIC && st.f_bsize == 4096 && st.f_namelen == 255);
    KEXPECT(st.f_blocks == 0 && st.f_files == 0);
    fs_fsid fsid;
    KEXPECT(vfs_get_fsid(root, &fsid) == 0);

    // a second mount gets its own super block
    fs_context *fc2 = ramfs_context();
    KASSERT(fc2);
    KASSERT(vfs_get_tree(fc2) == 0);
    KEXPECT(fc2->root->d_sb != sb);
    unlock_new_super(fc2);
    // the default mode shows nothing
    m.count = 0;
    KEXPECT(fc2->root->d_sb->s_op->show_options(&m, fc2->root) == 0 && m.count == 0);
    put_fs_context(fc2);

    // files and directories under the root, pinned by their names
    inode *dir = d_inode(root);
    dentry *f = d_alloc_name(root, "file");
    dentry *d = d_alloc_name(root, "dir");
    KASSERT(f && d);
    inode_lock(dir);
    KEXPECT(dir->i_op->create(&init_user_ns, dir, f, 0644, true) == 0);
    KEXPECT(dir->i_op->mkdir(&init_user_ns, dir, d, 0755) == 0);
    inode_unlock(dir);
    KEXPECT(d_inode(f) && S_ISREG(d_inode(f)->i_mode));
    KEXPECT(dir->i_nlink == 3); // ".", the name, and "dir"'s ".."
    KEXPECT(!simple_empty(root));
    dput(f);
    dput(d);

    // the last reference kills the super block with everything in it
    put_fs_context(fc);
    KEXPECT(count_ramfs_supers() == before);
}

KTEST(super_freeze_thaw)
{
    fs_context *fc = ramfs_context();
    KASSERT(fc);
    KASSERT(vfs_get_tree(fc) == 0);
    unlock_new_super(fc);
    super_block *sb = fc->root->d_sb;

    KEXPECT(thaw_super(sb) == -EINVAL); // not frozen
    KASSERT(freeze_super(sb) == 0);
    KEXPECT(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
    KEXPECT(freeze_super(sb) == -EBUSY);
    KEXPECT(!sb_start_write_trylock(sb)); // writers are held off
    // reconfiguring a frozen super block is refused
    fs_context *rc = fs_context_for_reconfigure(fc->root, 0, SB_SYNCHRONOUS);
    KASSERT(!IS_ERR(rc));
    down_write(&sb->s_umount);
    KEXPECT(reconfigure_super(rc) == -EBUSY);
    up_write(&sb->s_umount);
    KEXPECT(thaw_super(sb) == 0);
    KEXPECT(sb->s_writers.frozen == SB_UNFROZEN);
    KEXPECT(thaw_super(sb) == -EINVAL);
    KEXPECT(sb_start_write_trylock(sb));
    sb_end_write(sb);

    // flags outside the remount mask are refused; synchronous may change
    down_write(&sb->s_umount);
    KEXPECT(reconfigure_super(rc) == 0);
    KEXPECT(!(sb->s_flags & SB_SYNCHRONOUS));
    up_write(&sb->s_umount);
    put_fs_context(rc);
    rc = fs_context_for_reconfigure(fc->root, SB_NOSUID, SB_NOSUID);
    KASSERT(!IS_ERR(rc));
    down_write(&sb->s_umount);
    KEXPECT(reconfigure_super(rc) == -EINVAL);
    up_write(&sb->s_umount);
    put_fs_context(rc);

    // read-only: frozen at once, without the file system's freeze
    rc = fs_context_for_reconfigure(fc->root, SB_RDONLY | SB_FORCE, SB_RDONLY);
    KASSERT(!IS_ERR(rc));
    down_write(&sb->s_umount);
    KEXPECT(reconfigure_super(rc) == 0);
    up_write(&sb->s_umount);
    put_fs_context(rc);
    KEXPECT(sb_rdonly(sb));
    KEXPECT(freeze_super(sb) == 0 && sb->s_writers.frozen == SB_FREEZE_COMPLETE);
    KEXPECT(thaw_super(sb) == 0);
    put_fs_context(fc);
}

namespace {

int kt_single_fill(super_block *sb, fs_context *fc)
{
    static const tree_entry files[] = { {}, {}, { "a", nullptr, 0444 }, { "" } };
    return simple_fill_super(sb, 0x6b747367, files);
}
int kt_single_get_tree(fs_context *fc) { return get_tree_single(fc, kt_single_fill); }
const fs_context_operations kt_single_ops = { .get_tree = kt_single_get_tree };
int kt_single_init(fs_context *fc)
{
    fc->ops = &kt_single_ops;
    return 0;
}
file_system_type kt_singlefs = { .name = "ktsupersingle", .init_fs_context = kt_single_init,
                                 .kill_sb = kill_litter_super };

} // namespace

KTEST(super_single_and_log)
{
    KASSERT(register_filesystem(&kt_singlefs) == 0);
    fs_context *a = fs_context_for_mount(&kt_singlefs, 0);
    fs_context *b = fs_context_for_mount(&kt_singlefs, 0);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    KASSERT(vfs_get_tree(a) == 0);
    unlock_new_super(a);
    KASSERT(vfs_get_tree(b) == 0);
    unlock_new_super(b);
    // one super block for the whole type
    KEXPECT(a->root->d_sb == b->root->d_sb && a->root == b->root);
    KEXPECT(vfs_get_tree(a) == -EBUSY); // a root is set already
    dentry *file = d_alloc_name(a->root, "a");
    KASSERT(file);
    dentry *found = d_lookup(a->root, &file->d_name);
    KEXPECT(found && d_inode(found) && d_inode(found)->i_ino == 2);
    if (found)
        dput(found);
    dput(file);

    // messages of a context with a ring land there, one line each
    KASSERT(fscontext_alloc_log(b) == 0);
    KEXPECT(vfs_parse_fs_string(b, "source", "x", 1) == 0);
    KEXPECT(vfs_parse_fs_string(b, "source", "y", 1) == -EINVAL);
    KEXPECT(vfs_parse_fs_string(b, "bogus", nullptr, 0) == -EINVAL);
    fc_log *log = b->log.log;
    KEXPECT(log->head - log->tail == 2);
    KEXPECT(strcmp(log->buffer[0], "e Multiple sources\n") == 0);
    KEXPECT(strcmp(log->buffer[1], "e ktsupersingle: Unknown parameter 'bogus'\n") == 0);
    put_fs_context(b);
    put_fs_context(a);
    KEXPECT(unregister_filesystem(&kt_singlefs) == 0);
}

namespace {

// What the legacy mount method was given.
char kt_legacy_seen[4200];
char kt_legacy_source[16];

dentry *kt_legacy_mount(file_system_type *type, int flags, const char *dev_name, void *data)
{
    strscpy(kt_legacy_seen, data ? (const char *)data : "(null)", sizeof(kt_legacy_seen));
    strscpy(kt_legacy_source, dev_name ? dev_name : "(null)", sizeof(kt_legacy_source));
    return (dentry *)ERR_PTR(-EXDEV); // nothing to mount: the test looks only at the text
}

file_system_type kt_legacyfs = { .name = "ktsuperlegacy", .mount = kt_legacy_mount, .kill_sb = kill_anon_super };

} // namespace

KTEST(super_legacy_options)
{
    KASSERT(register_filesystem(&kt_legacyfs) == 0);
    fs_context *fc = fs_context_for_mount(&kt_legacyfs, 0);
    KASSERT(!IS_ERR(fc));
    KEXPECT(vfs_parse_fs_string(fc, "a", "1", 1) == 0);
    KEXPECT(vfs_parse_fs_string(fc, "flag", nullptr, 0) == 0);
    KEXPECT(vfs_parse_fs_string(fc, "ro", nullptr, 0) == 0); // a flag keyword, not text
    KEXPECT(vfs_parse_fs_string(fc, "source", "dev", 3) == 0);
    KEXPECT(vfs_parse_fs_string(fc, "b", "x,y", 3) == -EINVAL); // commas would split it
    static char mono[] = "m=1";
    KEXPECT(parse_monolithic_mount_data(fc, mono) == -EINVAL); // no mixing
    KEXPECT(vfs_get_tree(fc) == -EXDEV);
    KEXPECT(strcmp(kt_legacy_seen, "a=1,flag") == 0);
    KEXPECT(strcmp(kt_legacy_source, "dev") == 0);
    KEXPECT(fc->sb_flags & SB_RDONLY);
    put_fs_context(fc);

    // the text stops short of a page: key, '=', value, separators, NUL
    fc = fs_context_for_mount(&kt_legacyfs, 0);
    KASSERT(!IS_ERR(fc));
    static char value[201];
    memset(value, 'v', 200);
    int added = 0;
    while (vfs_parse_fs_string(fc, "k", value, 200) == 0)
        added++;
    KEXPECT(added == 4096 / 203); // each adds "k=" + 200 and a comma
    put_fs_context(fc);

    // monolithic data first: individual options are refused
    fc = fs_context_for_mount(&kt_legacyfs, 0);
    KASSERT(!IS_ERR(fc));
    KEXPECT(parse_monolithic_mount_data(fc, mono) == 0);
    KEXPECT(vfs_parse_fs_string(fc, "b", "2", 1) == -EINVAL);
    KEXPECT(vfs_get_tree(fc) == -EXDEV);
    KEXPECT(strcmp(kt_legacy_seen, "m=1") == 0);
    put_fs_context(fc);
    KEXPECT(unregister_filesystem(&kt_legacyfs) == 0);
}

// --- user programs -------------------------------------------------------------------------
#include "ktest_user.h"

static void super_user_expect_pass(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

KTEST(super_user_fsopen) { super_user_expect_pass(__kt, "super_fsopen"); }

KTEST(super_user_statfs) { super_user_expect_pass(__kt, "super_statfs"); }
