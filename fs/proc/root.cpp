// The "proc" file-system type: mount requests, options, the root directory
// (registered entries merged with the process directories) and boot set-up.
#include "internal.h"

#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_parser.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>
#include <ovrel/sprintf.h>
#include <ovrel/user_namespace.h>

// One mount request's options.
struct proc_mount_context {
    // A counted reference, taken in proc_init_fs_context and dropped in proc_fs_context_free. A
    // superblock takes its own in proc_fill_super, so a mount does not depend on the request that
    // made it.
    pid_namespace *pid_ns;
    // One bit for each option seen, 1 << Opt_*. The option fields below count only when their bit
    // is set, which lets a remount that names one option leave the others as they were. A request
    // with gid and subset gives 1 | 4 = 5.
    unsigned int mask;
    int hidepid;
    // The plain number from the request; proc_apply_options turns it into a kgid.
    int gid;
    int pid_only;
};

// The values double as bit positions in proc_mount_context's mask, so they must stay distinct and
// below 32.
enum proc_param {
    Opt_gid,
    Opt_hidepid,
    Opt_subset,
};

// fs_parse matches a parameter against this table and returns the Opt_ value; the empty entry ends
// it. hidepid is declared as a string because it may be given as a number or as a name.
static const fs_parameter_spec proc_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_string("hidepid", Opt_hidepid),
    fsparam_string("subset", Opt_subset),
    {},
};

// A mode added here also needs a case in hidepid2str, or showing the mount options runs into the
// warning there.
static bool valid_hidepid(unsigned int value)
{
    return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
           value == HIDEPID_NOT_PTRACEABLE;
}

// Tries the text as a number first and as a name only when it is not one. A number that parses but
// is no known mode is refused at once and never reaches the name comparison.
static int proc_parse_hidepid_param(fs_context *fc, fs_parameter *param)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    if (param->type != fs_value_is_string)
        return invalf(fc, "proc: unexpected type of hidepid value\n");
    unsigned int base = 0;
    // Base 0 lets the prefix choose the radix, so "1" and "0x1" mean the same mode.
    if (!kstrtouint(param->string, 0, &base)) {
        if (!valid_hidepid(base))
            return invalf(fc, "proc: unknown value of hidepid - %s\n", param->string);
        ctx->hidepid = (int)base;
        return 0;
    }
    if (!strcmp(param->string, "off"))
        ctx->hidepid = HIDEPID_OFF;
    else if (!strcmp(param->string, "noaccess"))
        ctx->hidepid = HIDEPID_NO_ACCESS;
    else if (!strcmp(param->string, "invisible"))
        ctx->hidepid = HIDEPID_INVISIBLE;
    else if (!strcmp(param->string, "ptraceable"))
        ctx->hidepid = HIDEPID_NOT_PTRACEABLE;
    else
        return invalf(fc, "proc: unknown value of hidepid - %s\n", param->string);
    return 0;
}

// Cuts the comma-separated list in place, so the caller's string is modified. "pid,,pid" gives
// "pid", "" and "pid": the empty piece is skipped and the repeat sets the same flag again. After
// the last piece ptr is null, which ends the loop.
static int proc_parse_subset_param(fs_context *fc, char *value)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    while (value) {
        char *ptr = strchr(value, ',');
        if (ptr)
            *ptr++ = '\0';
        if (*value != '\0') {
            if (!strcmp(value, "pid"))
                ctx->pid_only = 1;
            else
                return invalf(fc, "proc: unsupported subset option - %s\n", value);
        }
        value = ptr;
    }
    return 0;
}

// Only records values in the request's context; they reach a mount through proc_apply_options. If
// gid or hidepid is given twice, the later value wins.
static int proc_parse_param(fs_context *fc, fs_parameter *param)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    fs_parse_result result;
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_gid:
        ctx->gid = (int)result.uint_32;
        break;
    case Opt_hidepid:
        if (proc_parse_hidepid_param(fc, param))
            return -EINVAL;
        break;
    case Opt_subset:
        if (proc_parse_subset_param(fc, param->string) < 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // Set last, so a value that was refused above never marks its option as given.
    ctx->mask |= 1U << opt;
    return 0;
}

// Serves both a new mount and a remount. An option without its mask bit keeps what fs_info holds:
// the zeros from kzalloc on a new mount, the present setting on a remount.
static void proc_apply_options(proc_mount_info *fs_info, fs_context *fc, user_namespace *user_ns)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    // The number is read in the caller's user namespace, so the same gid= may name different
    // groups for different callers.
    if (ctx->mask & (1U << Opt_gid))
        fs_info->allowed_gid = make_kgid(user_ns, (gid_t)ctx->gid);
    if (ctx->mask & (1U << Opt_hidepid))
        fs_info->hide_pid = ctx->hidepid;
    if (ctx->mask & (1U << Opt_subset))
        fs_info->pid_only = ctx->pid_only;
}

// The order matters: proc_setup_self and proc_setup_thread_self hang their links below s_root and
// store them through s_fs_info, so both must be set before those calls.
static int proc_fill_super(super_block *s, fs_context *fc)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    proc_mount_info *fs_info = (proc_mount_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
    if (!fs_info)
        return -ENOMEM;
    fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
    proc_apply_options(fs_info, fc, current_user_ns());

    // The two block size fields must agree: 1 << 10 = 1024.
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_super_ops;
    s->s_time_gran = 1;
    s->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
    s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    // no stacking file system may be mounted on top
    s->s_stack_depth = FILESYSTEM_MAX_STACK_DEPTH;
    // From here on the superblock owns fs_info. The error returns below free nothing themselves,
    // because proc_kill_sb releases whatever hangs from the superblock.
    s->s_fs_info = fs_info;
    // FIXME: the zero reclaim cost of dentries and inodes comes with the shrinker seeks.

    pde_get(&proc_root_entry);
    inode *root_inode = proc_get_inode(s, &proc_root_entry);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    // d_make_root takes over the inode reference even when it fails, so the error path must not
    // drop it again.
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    int ret = proc_setup_self(s);
    if (ret)
        return ret;
    return proc_setup_thread_self(s);
}

// Changes the live proc_mount_info in place. The pid namespace is not among the options, so a
// remount keeps the one chosen at the first mount, whoever asks.
static int proc_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    // proc has nothing to write back
    proc_apply_options(proc_sb_info(sb), fc, current_user_ns());
    return 0;
}

// get_tree_nodev makes a new superblock for each mount, so every mount has its own options and pid
// namespace.
static int proc_get_tree(fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(fs_context *fc)
{
    proc_mount_context *ctx = (proc_mount_context *)fc->fs_private;
    put_pid_ns(ctx->pid_ns);
    kfree(ctx);
}

static const fs_context_operations proc_fs_context_ops = {
    .free = proc_fs_context_free,
    .parse_param = proc_parse_param,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

// The caller's active pid namespace decides which processes the mount will show. The user
// namespace reference that came with fc is exchanged for one on the owner of that pid namespace,
// so the mount belongs to the owner and not to whoever happens to ask.
static int proc_init_fs_context(fs_context *fc)
{
    proc_mount_context *ctx = (proc_mount_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
    put_user_ns(fc->user_ns);
    // FIXME: the initial pid namespace carries no owner until user namespaces
    // own pid namespaces; the initial user namespace owns it.
    fc->user_ns = get_user_ns(ctx->pid_ns->user_ns ? ctx->pid_ns->user_ns : &init_user_ns);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

// The two link dentries are dropped first, since kill_anon_super tears down the dentry tree and
// expects no references to be left in it. fs_info is freed only afterwards, so it stays readable
// during the teardown.
static void proc_kill_sb(super_block *sb)
{
    proc_mount_info *fs_info = proc_sb_info(sb);
    // Null when proc_fill_super failed before it attached its data.
    if (!fs_info) {
        kill_anon_super(sb);
        return;
    }
    // Either pointer is still null if setting up its link failed; dput ignores null.
    dput(fs_info->self_dentry);
    dput(fs_info->thread_self_dentry);
    kill_anon_super(sb);
    put_pid_ns(fs_info->pid_ns);
    kfree(fs_info);
}

static file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_fs_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_sb,
};

// Uses the same words that proc_parse_hidepid_param accepts, so a displayed option can be given
// back to mount.
static const char *hidepid2str(int v)
{
    switch (v) {
    case HIDEPID_OFF: return "off";
    case HIDEPID_NO_ACCESS: return "noaccess";
    case HIDEPID_INVISIBLE: return "invisible";
    case HIDEPID_NOT_PTRACEABLE: return "ptraceable";
    }
    WARN_ONCE(1, "bad hide_pid value: %d\n", v);
    return "unknown";
}

// Prints only settings that differ from the defaults, each with a leading comma because the text
// continues an option list. A mount with all three set shows, for example,
// ",gid=10,hidepid=invisible,subset=pid".
int proc_show_options(seq_file *seq, dentry *root)
{
    proc_mount_info *fs_info = proc_sb_info(root->d_sb);
    if (!gid_eq(fs_info->allowed_gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->allowed_gid));
    if (fs_info->hide_pid != HIDEPID_OFF)
        seq_printf(seq, ",hidepid=%s", hidepid2str(fs_info->hide_pid));
    if (fs_info->pid_only)
        seq_printf(seq, ",subset=pid");
    return 0;
}

// ---- the root directory ----

static int proc_root_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                             unsigned int query_flags)
{
    generic_fillattr(&init_user_ns, d_inode(path->dentry), stat);
    // Process directories are not registered entries, so the count in proc_root_entry leaves them
    // out and they are added here.
    stat->nlink = proc_root_entry.nlink + (unsigned int)nr_processes();
    return 0;
}

// Processes are tried first, and null means that the name was settled there. Any other result is
// discarded and the registered entries get their turn.
static dentry *proc_root_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    if (!proc_pid_lookup(dentry, flags))
        return nullptr;
    return proc_lookup(dir, dentry, flags);
}

// Directory positions below this belong to registered entries, the rest to processes.
#define FIRST_PROCESS_ENTRY 256

static int proc_root_readdir(file *file, dir_context *ctx)
{
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(file, ctx);
        // Zero or less means that the registered entries are not finished, so the position stays
        // below the border and the next call continues there. Only a positive result moves on to
        // the processes, and later calls then skip this block.
        if (unlikely(error <= 0))
            return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(file, ctx);
}

const file_operations proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

// Built statically, so the tree has a root before anything can be allocated. It is its own parent,
// and name_len must match the five characters of "/proc".
constinit proc_dir_entry proc_root_entry = {
    .users = ATOMIC_INIT(0),
    .refcount = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root_entry.openers),
    .unload_lock = __SPIN_LOCK_UNLOCKED(proc_root_entry.unload_lock),
    .unload_done = nullptr,
    .iops = &proc_root_inode_operations,
    .dir_ops = &proc_root_operations,
    .dops = nullptr,
    .seq_ops = nullptr,
    .write = nullptr,
    .data = nullptr,
    .state_size = 0,
    .ino = PROC_ROOT_INO,
    .nlink = 2,
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .size = 0,
    .parent = &proc_root_entry,
    .children = RB_ROOT,
    .sibling_node = {},
    .name = const_cast<char *>("/proc"),
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .flags = 0,
    .name_len = 5,
    .inline_name = {},
};

// ---- "self" and "thread-self" ----

unsigned int self_inum;
// Like self_inum, set once at boot and then used by every mount for its own link inode.
unsigned int thread_self_inum;

// The text is made anew on each call, from the calling process as numbered in the mount's pid
// namespace, so one link leads each reader to its own directory.
static const char *proc_self_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
    pid_t tgid = task_tgid_nr_ns(current, ns);
    // Zero means that the caller has no number in this mount's pid namespace, so there is nothing
    // to point to.
    if (!tgid)
        return (const char *)ERR_PTR(-ENOENT);
    // Ten digits hold the largest 32-bit value, 4294967295, and one byte ends the string. A null
    // dentry means a path walk that must not sleep, hence the atomic allocation; -ECHILD then asks
    // for a retry in the mode that may sleep.
    char *name = (char *)kmalloc(10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
    if (unlikely(!name))
        return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
    snprintf(name, 10 + 1, "%u", (unsigned int)tgid);
    // Hands the string over to the caller, which frees it through kfree_link once the link has
    // been followed.
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const char *proc_thread_self_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
    pid_t tgid = task_tgid_nr_ns(current, ns);
    pid_t pid = task_pid_nr_ns(current, ns);
    if (!pid)
        return (const char *)ERR_PTR(-ENOENT);
    // Two numbers of up to ten digits, the six characters of "/task/" and the end byte make 27.
    // Thread 1235 of process 1234 reads "1234/task/1235".
    char *name = (char *)kmalloc(10 + 6 + 10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
    if (unlikely(!name))
        return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
    snprintf(name, 10 + 6 + 10 + 1, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

static const inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

// Puts a symbolic link straight into the dentry cache below the root. The reference from
// d_alloc_name is kept in *slot until proc_kill_sb, which keeps the dentry in place for the life
// of the mount. *slot is written on success only.
static int proc_setup_link(super_block *s, const char *name, unsigned int ino, const inode_operations *iops,
                           dentry **slot)
{
    inode *root_inode = d_inode(s->s_root);
    dentry *self;
    int ret = -ENOMEM;
    inode_lock(root_inode);
    self = d_alloc_name(s->s_root, name);
    if (self) {
        inode *inode = new_inode(s);
        if (inode) {
            inode->i_ino = ino;
            inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = GLOBAL_ROOT_UID;
            inode->i_gid = GLOBAL_ROOT_GID;
            inode->i_op = iops;
            // The dentry takes over the inode reference here.
            d_add(self, inode);
            ret = 0;
        } else {
            dput(self);
        }
    }
    inode_unlock(root_inode);
    if (ret)
        pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
    else
        *slot = self;
    return ret;
}

int proc_setup_self(super_block *s)
{
    return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &proc_sb_info(s)->self_dentry);
}

int proc_setup_thread_self(super_block *s)
{
    return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
                           &proc_sb_info(s)->thread_self_dentry);
}

void __init proc_self_init(void) { (void)proc_alloc_inum(&self_inum); } // boot: cannot fail usefully

void __init proc_thread_self_init(void) { (void)proc_alloc_inum(&thread_self_inum); } // as above

// ---- boot ----

void proc_init_caches(void);

// Parents come before children, as "fs" before "fs/nfsd". The inode numbers of the two links must
// exist before the file system is registered, because each mount reads them. Failures are at most
// logged: a /proc without some entry is still useful, so the result is 0 in any case.
static int __init proc_root_init(void)
{
    proc_init_caches();
    proc_init_kmemcache();
    set_proc_pid_nlink();
    proc_self_init();
    proc_thread_self_init();
    (void)proc_symlink("mounts", nullptr, "self/mounts"); // failure only leaves the link out
    // FIXME: the "net" tree comes with the network namespaces' proc files.
    (void)proc_mkdir("fs", nullptr);
    (void)proc_mkdir("driver", nullptr);
    (void)proc_create_mount_point("fs/nfsd");
    proc_tty_init();
    (void)proc_mkdir("bus", nullptr);
    if (proc_sys_init())
        pr_err("proc: cannot set up /proc/sys\n");
    if (register_filesystem(&proc_fs_type))
        pr_err("proc: cannot register the file system\n");
    proc_misc_init();
    return 0;
}
fs_initcall(proc_root_init);
