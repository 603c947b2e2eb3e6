// tmpfs mounts: the options (size, nr_blocks, nr_inodes, mode, uid, gid,
// huge, inode32/inode64), the super block and its statfs figures, remount,
// the internal kernel mount, and the unlinked files other subsystems get
// from it (shared anonymous memory among them).
#include <ovrel/shmem_fs.h>
#include <ovrel/cmdline.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_parser.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/mm.h>
#include <ovrel/mount.h>
#include <ovrel/printk.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>
#include <ovrel/sched.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/statfs.h>
#include <ovrel/string.h>

// Turns mount options into a tmpfs super block and handles its remount, statistics, option listing
// and teardown. A mount request starts in shmem_init_fs_context, which allocates a shmem_options;
// shmem_parse_one fills it, and shmem_fill_super or shmem_reconfigure copies it into the shmem_sb
// behind s_fs_info. Bits in seen record which options were named, so that defaults and remounts
// touch the right fields. shmem_init registers the type and creates the internal mount, on which
// the setup functions at the end place unlinked files unless the caller passes a mount.
vfsmount *shmem_internal_mount;

// Which options a mount request named (remount changes only those).
#define SHMEM_SEEN_BLOCKS 1
#define SHMEM_SEEN_INODES 2
#define SHMEM_SEEN_HUGE 4
#define SHMEM_SEEN_INUMS 8

// Lives in fc->fs_private until shmem_free_fc. Zero blocks or inodes means no limit, so an unnamed
// option is recognised by seen, not by its value. mode, uid and gid have no seen bit: they take
// effect when the super block is filled, and a remount does not apply them.
struct shmem_options {
    unsigned long long blocks;
    unsigned long long inodes;
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    signed char huge;
    bool full_inums;
    int seen;
};

// Indexed by the policy value when parsing and when printing, so the order must match the HUGE_
// constants. deny and force are not listed and are therefore refused as mount options.
static const char *const shmem_huge_names[] = {"never", "always", "within_size", "advise"};

static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }
static unsigned long shmem_default_max_inodes(void) { return totalram_pages() / 2; }

enum shmem_param { Opt_gid, Opt_huge, Opt_mode, Opt_mpol, Opt_nr_blocks, Opt_nr_inodes, Opt_size, Opt_uid, Opt_inode32, Opt_inode64 };

static const fs_parameter_spec shmem_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_string("huge", Opt_huge),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_string("mpol", Opt_mpol),
    fsparam_string("nr_blocks", Opt_nr_blocks),
    fsparam_string("nr_inodes", Opt_nr_inodes),
    fsparam_string("size", Opt_size),
    fsparam_u32("uid", Opt_uid),
    fsparam_flag("inode32", Opt_inode32),
    fsparam_flag("inode64", Opt_inode64),
    {},
};

// Handles one option per call and writes to the shmem_options alone, so a bad value leaves a live
// super block untouched. size and nr_blocks share a field, so the later one wins.
static int shmem_parse_one(fs_context *fc, fs_parameter *param)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    fs_parse_result result;
    char *rest;
    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_size: {
        unsigned long long size = memparse(param->string, &rest);
        // memparse leaves rest at the first character it did not use. With 4 KiB pages and 1000000
        // pages of RAM, 50% gives 50 * 4096 * 1000000 / 100 = 2048000000 bytes, or 500000 blocks.
        if (*rest == '%') {
            size <<= PAGE_SHIFT;
            size *= totalram_pages();
            size /= 100; // a percentage of memory
            rest++;
        }
        if (*rest)
            goto bad_value;
        // Rounds up, so 1 byte still allows one block, while 0 stays 0 and means no limit.
        ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_blocks:
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks > S64_MAX)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes > (unsigned long long)ULONG_MAX / 2)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        ctx->mode = result.uint_32 & 07777;
        break;
    case Opt_uid:
        // The number is read in the caller's user namespace but must also map in the mount's
        // namespace, which otherwise could not express the owner.
        ctx->uid = make_kuid(current_user_ns(), result.uint_32);
        if (!uid_valid(ctx->uid) || !kuid_has_mapping(fc->user_ns, ctx->uid))
            goto bad_value;
        break;
    case Opt_gid:
        ctx->gid = make_kgid(current_user_ns(), result.uint_32);
        if (!gid_valid(ctx->gid) || !kgid_has_mapping(fc->user_ns, ctx->gid))
            goto bad_value;
        break;
    case Opt_huge: {
        int i;
        for (i = 0; i < (int)ARRAY_SIZE(shmem_huge_names); i++)
            if (!strcmp(param->string, shmem_huge_names[i]))
                break;
        if (i == (int)ARRAY_SIZE(shmem_huge_names))
            goto bad_value;
        ctx->huge = (signed char)i;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    }
    case Opt_mpol:
        // FIXME: NUMA memory policies do not exist yet; only the default is accepted
        if (strcmp(param->string, "default"))
            goto bad_value;
        break;
    case Opt_inode32:
        ctx->full_inums = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64:
        ctx->full_inums = true;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    }
    return 0;
bad_value:
    return invalf(fc, "Bad value for '%s'", param->key);
}

// Makes every check before the first assignment, all under limits_lock, so a refused remount
// changes nothing and the limit and free count move together.
static int shmem_reconfigure(fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    shmem_sb *sbinfo = SHMEM_SB(fc->root->d_sb);
    const char *err = nullptr;
    spin_lock(&sbinfo->limits_lock);
    unsigned long inodes_used = sbinfo->inode_limit - sbinfo->inodes_free;
    // A limit can be raised, lowered as far as current use, or removed with 0, but a mount running
    // without one cannot gain one.
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->block_limit)
            err = "Cannot retroactively limit size";
        else if (percpu_counter_compare(&sbinfo->blocks_used, (s64)ctx->blocks) > 0)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->inode_limit)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes < inodes_used)
            err = "Too few inodes for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INUMS) && !ctx->full_inums && sbinfo->next_inum > 0xffffffffUL)
        err = "Current inum too high to switch to 32-bit inums";
    if (err) {
        spin_unlock(&sbinfo->limits_lock);
        return invalf(fc, "%s", err);
    }
    if (ctx->seen & SHMEM_SEEN_HUGE)
        sbinfo->huge_policy = ctx->huge;
    if (ctx->seen & SHMEM_SEEN_INUMS)
        sbinfo->wide_inums = ctx->full_inums;
    if (ctx->seen & SHMEM_SEEN_BLOCKS)
        sbinfo->block_limit = (unsigned long)ctx->blocks;
    if (ctx->seen & SHMEM_SEEN_INODES) {
        sbinfo->inode_limit = (unsigned long)ctx->inodes;
        // Keeps inodes in use accounted for: limit 100 with 40 free means 60 used, so a new limit
        // of 80 leaves 20 free.
        sbinfo->inodes_free = ctx->inodes ? (unsigned long)ctx->inodes - inodes_used : 0;
    }
    spin_unlock(&sbinfo->limits_lock);
    return 0;
}

static int shmem_show_options(seq_file *seq, dentry *root)
{
    shmem_sb *sbinfo = SHMEM_SB(root->d_sb);
    // The shift turns pages into KiB: with 4 KiB pages, 2560 blocks print as size=10240k. An
    // unlimited mount prints size=0k, since 0 differs from the default.
    if (sbinfo->block_limit != shmem_default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->block_limit << (PAGE_SHIFT - 10));
    if (sbinfo->inode_limit != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->inode_limit);
    if (sbinfo->root_mode != (S_IRWXUGO | S_ISVTX))
        seq_printf(seq, ",mode=%03ho", sbinfo->root_mode);
    if (!uid_eq(sbinfo->root_uid, GLOBAL_ROOT_UID))
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->root_uid));
    if (!gid_eq(sbinfo->root_gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->root_gid));
    seq_printf(seq, ",inode%d", sbinfo->wide_inums ? 64 : 32);
    if (sbinfo->huge_policy > HUGE_NEVER)
        seq_printf(seq, ",huge=%s", shmem_huge_names[sbinfo->huge_policy]);
    return 0;
}

static int shmem_statfs(dentry *dentry, fs_stats *buf)
{
    shmem_sb *sbinfo = SHMEM_SB(dentry->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = 255;
    // Without a limit the matching fields keep what the caller put there.
    if (sbinfo->block_limit) {
        // Adds up the per-CPU parts for an accurate figure. Use at or above the limit reports 0
        // free, as the unsigned subtraction would otherwise wrap.
        s64 used = percpu_counter_sum(&sbinfo->blocks_used);
        buf->f_blocks = sbinfo->block_limit;
        buf->f_bavail = buf->f_bfree = used < (s64)sbinfo->block_limit ? sbinfo->block_limit - (u64)used : 0;
    }
    if (sbinfo->inode_limit) {
        buf->f_files = sbinfo->inode_limit;
        buf->f_ffree = sbinfo->inodes_free;
    }
    return 0;
}

static void shmem_put_super(super_block *sb)
{
    shmem_sb *sbinfo = SHMEM_SB(sb);
    // The counter owns per-CPU memory, so it goes before the structure that contains it.
    percpu_counter_destroy(&sbinfo->blocks_used);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

static const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

static int shmem_fill_super(super_block *sb, fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    shmem_sb *sbinfo = (shmem_sb *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    // the internal mount has no limits; user mounts default to half of memory
    if (!(sb->s_flags & SB_KERNMOUNT)) {
        // An explicit size=0 has its bit set and stays unlimited; the default applies only when
        // the option was not named.
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
        if (!(ctx->seen & SHMEM_SEEN_INUMS))
            ctx->full_inums = true;
    } else {
        // FIXME: the internal mount hands out numbers from per-CPU batches
        // once creating its files is frequent enough to contend here
        ctx->full_inums = true;
        // Keeps user space from mounting the internal instance.
        sb->s_flags |= SB_NOUSER;
    }
    sb->s_flags |= SB_NOSEC | SB_I_VERSION;
    sbinfo->wide_inums = ctx->full_inums;
    sbinfo->block_limit = (unsigned long)ctx->blocks;
    sbinfo->inode_limit = (unsigned long)ctx->inodes;
    sbinfo->inodes_free = (unsigned long)ctx->inodes;
    spin_lock_init(&sbinfo->limits_lock);
    sbinfo->next_inum = 1;
    sbinfo->root_uid = ctx->uid;
    sbinfo->root_gid = ctx->gid;
    sbinfo->root_mode = ctx->mode;
    sbinfo->huge_policy = ctx->huge;
    if (percpu_counter_init(&sbinfo->blocks_used, 0, GFP_KERNEL))
        return -ENOMEM; // put_super frees sbinfo
    sb->s_maxbytes = S64_MAX;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_xattr = shmem_xattr_handlers;
    sb->s_time_gran = 1;
    sb->s_d_op = nullptr;
    inode *root = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->root_mode, 0, VM_NORESERVE);
    if (!root)
        return -ENOMEM;
    // Set after creation, so the owner from the mount options replaces the one shmem_get_inode
    // chose.
    root->i_uid = sbinfo->root_uid;
    root->i_gid = sbinfo->root_gid;
    sb->s_root = d_make_root(root);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

static int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(fs_context *fc) { kfree(fc->fs_private); }

static const fs_context_operations shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

// Sets the values used when no option is named: mode 1777, the caller's fsuid and fsgid, no huge
// folios. The limits stay 0 here because their defaults depend on whether the mount is internal,
// which shmem_fill_super checks.
int shmem_init_fs_context(fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->mode = S_IRWXUGO | S_ISVTX;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    ctx->huge = HUGE_NEVER;
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

// kill_litter_super drops the extra dentry references that keep tmpfs names in memory.
// FS_USERNS_MOUNT permits mounts from user namespaces, hence the mapping tests on uid and gid.
static file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = kill_litter_super,
};

// Registration comes first because kern_mount needs the type. On failure shmem_internal_mount
// holds an error pointer, which __shmem_file_setup passes on and shmem_enabled_store tests for.
static int __init shmem_init(void)
{
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
        shmem_internal_mount = (vfsmount *)ERR_PTR(error);
        return error;
    }
    shmem_internal_mount = kern_mount(&shmem_fs_type);
    if (IS_ERR(shmem_internal_mount)) {
        pr_err("Could not kern_mount tmpfs\n");
        int error = (int)PTR_ERR(shmem_internal_mount);
        (void)unregister_filesystem(&shmem_fs_type); // the mount error is the one reported
        return error;
    }
    // the internal mount follows the global policy unless it is deny or force
    if (shmem_huge_global >= HUGE_NEVER)
        SHMEM_SB(shmem_internal_mount->mnt_sb)->huge_policy = shmem_huge_global;
    else
        shmem_huge_global = HUGE_NEVER;
    return 0;
}
fs_initcall(shmem_init);

// --- unlinked files for other subsystems ---------------------------------------------------

static file *__shmem_file_setup(vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
                                unsigned int i_flags)
{
    // A null mount gives -ENODEV; an error pointer is returned with its own code.
    if (!mnt || IS_ERR(mnt))
        return ERR_CAST<file>(mnt ? mnt : (vfsmount *)ERR_PTR(-ENODEV));
    if (size < 0 || size > S64_MAX)
        return (file *)ERR_PTR(-EINVAL);
    // Without VM_NORESERVE the whole size is charged up front in whole pages: 4097 bytes charge 2
    // pages of 4 KiB. The refund below tests the same flag, so charge and refund stay paired.
    long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (!(flags & VM_NORESERVE) && security_vm_enough_memory_mm(current->mm, pages))
        return (file *)ERR_PTR(-ENOMEM);
    inode *inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!inode) {
        if (!(flags & VM_NORESERVE))
            vm_unacct_memory(pages);
        return (file *)ERR_PTR(-ENOSPC);
    }
    inode->i_flags |= i_flags;
    inode->i_size = size;
    clear_nlink(inode); // unlinked from the start
    // On success the file takes over the inode reference, so iput belongs to the failure path
    // alone.
    file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(res))
        iput(inode); // eviction gives the commitment back
    return res;
}

file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount, name, size, flags, 0);
}

// S_PRIVATE marks the inode as internal to the kernel, so security modules skip it.
file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount, name, size, flags, S_PRIVATE);
}

// The file counts against the given mount and follows its huge policy, not the internal mount's.
file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(vm_area_struct *vma)
{
    loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
    file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    // The new file already exists here, so a failed setup leaves the vma as it was. The old file's
    // reference is dropped, and the vma takes over the new one.
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}
