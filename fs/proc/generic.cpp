// The proc entry registry: one tree of named entries shared by every proc
// mount, with creation, removal, name lookup, listing and attributes of the
// registered directories.
#include "internal.h"

#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/idr.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

// Each directory keeps its children in a red-black tree that changes only under proc_tree_lock
// held for writing. __proc_create resolves the parent and builds a private entry, the caller fills
// in operations and data, and proc_register numbers it and makes it visible. Lookup and listing
// find an entry under the read lock, take a reference and drop the lock before work that may
// sleep. Removal unlinks first, then runs proc_entry_rundown without the lock to wait for callers,
// and last drops the reference set at creation. A registered entry is freed with its last
// reference, so inodes can outlive the registration.
DEFINE_RWLOCK(proc_tree_lock);

static kmem_cache *proc_dir_entry_cache;
static DEFINE_IDA(proc_inum_ida);

// Inode numbers of registered entries run from here to 0xffffffff.
#define PROC_DYNAMIC_FIRST 0xF0000000U

// Orders by length first and bytes second, so "net" sorts before "apple" since 3 < 5. Insertion
// and search must share this order, and listings come out in it too. The name need not be
// terminated, so callers can pass one component out of a longer path.
static int proc_match(const char *name, proc_dir_entry *de, unsigned int len)
{
    if (len < de->name_len)
        return -1;
    if (len > de->name_len)
        return 1;
    return memcmp(name, de->name, len);
}

static proc_dir_entry *pde_subdir_first(proc_dir_entry *dir)
{
    return rb_entry_safe(rb_first(&dir->children), proc_dir_entry, sibling_node);
}

static proc_dir_entry *pde_subdir_next(proc_dir_entry *dir)
{
    return rb_entry_safe(rb_next(&dir->sibling_node), proc_dir_entry, sibling_node);
}

static proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned int len)
    __requires_shared(proc_tree_lock)
{
    rb_node *node = dir->children.rb_node;
    while (node) {
        proc_dir_entry *de = rb_entry(node, proc_dir_entry, sibling_node);
        int result = proc_match(name, de, len);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return de;
    }
    return nullptr;
}

// Remembers the link it last followed, so a new entry is hung where the search fell off the tree.
// A name already present gives false and leaves the tree untouched.
static bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de) __requires(proc_tree_lock)
{
    rb_root *root = &dir->children;
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        proc_dir_entry *cur = rb_entry(*link, proc_dir_entry, sibling_node);
        int result = proc_match(de->name, cur, de->name_len);
        parent = *link;
        if (result < 0)
            link = &(*link)->rb_left;
        else if (result > 0)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, root);
    return true;
}

// Walks every component but the last; answers the last in *residual and the
// directory that must hold it in *ret.
static int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
    __requires_shared(proc_tree_lock)
{
    // For "driver/rtc/info" the loop finds "driver", then "rtc" inside it, and leaves "info" as
    // the residual. A trailing slash leaves an empty residual, and a leading one fails because an
    // empty component matches no entry.
    const char *cp = name, *next;
    proc_dir_entry *de = *ret ? *ret : &proc_root_entry;
    while ((next = strchr(cp, '/')) != nullptr) {
        de = pde_subdir_find(de, cp, (unsigned int)(next - cp));
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

// The allocator hands out 0 to 0x0FFFFFFF, so adding the base cannot wrap: id 5 becomes
// 0xF0000005. On failure *inum is left unwritten.
int proc_alloc_inum(unsigned int *inum)
{
    int i = ida_alloc_range(&proc_inum_ida, 0, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
    return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

// Parses a plain decimal name; ~0U means it is not one. "0" gives 0, but "007" is refused, so each
// number has exactly one spelling.
unsigned int name_to_int(const char *name, unsigned int len)
{
    unsigned int n = 0;
    if (len == 0 || (len > 1 && *name == '0'))
        return ~0U;
    while (len-- > 0) {
        unsigned int c = (unsigned char)*name++ - '0';
        if (c > 9)
            return ~0U;
        // Checked before the multiplication so that n can neither wrap nor reach the ~0U error
        // value. The bound is 429496728, so 4294967279 is the largest number accepted and
        // 4294967280 is refused at its last digit.
        if (n >= (~0U - 9) / 10)
            return ~0U;
        n = n * 10 + c;
    }
    return n;
}

// ---- dentries and attributes ----

static int proc_misc_d_revalidate(dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // proc_entry_rundown adds PDE_USERS_BIAS to users, so a negative count marks an entry being
    // removed; returning 0 has the VFS drop the dentry and look the name up again.
    if (atomic_read(&PDE(d_inode(dentry))->users) < 0)
        return 0;
    return 1;
}

// A nonzero answer keeps the dentry of a removed entry from staying cached once its last user lets
// go.
static int proc_misc_d_delete(const dentry *dentry) { return atomic_read(&PDE(d_inode(dentry))->users) < 0; }

const dentry_operations proc_misc_dentry_ops = {
    .d_revalidate = proc_misc_d_revalidate,
    .d_delete = proc_misc_d_delete,
};

// Every cached dentry is stale: the lookup runs again on each access.
static int proc_net_d_revalidate(dentry *dentry, unsigned int flags) { return 0; }

const dentry_operations proc_net_dentry_ops = {
    .d_revalidate = proc_net_d_revalidate,
    .d_delete = always_delete_dentry,
};

// Changes go to the shared entry as well as to this inode, because proc_get_inode builds later
// inodes, also those of other mounts, from the entry.
int proc_notify_change(user_namespace *mnt_userns, dentry *dentry, iattr *iattr)
{
    inode *inode = d_inode(dentry);
    proc_dir_entry *de = PDE(inode);
    int error = setattr_prepare(&init_user_ns, dentry, iattr);
    if (error)
        return error;
    setattr_copy(&init_user_ns, inode, iattr);
    mark_inode_dirty(inode);
    proc_set_user(de, inode->i_uid, inode->i_gid);
    de->mode = inode->i_mode;
    return 0;
}

int proc_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                 unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    proc_dir_entry *de = PDE(inode);
    if (de) {
        // The link count moves in the entry as subdirectories come and go, so the inode's copy is
        // refreshed before it is reported.
        unsigned int nlink = READ_ONCE(de->nlink);
        if (nlink > 0)
            set_nlink(inode, nlink);
    }
    generic_fillattr(&init_user_ns, inode, stat);
    return 0;
}

static const inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

// ---- lookup and listing ----

static bool pde_subset_pid(const inode *dir)
{
    // Mounts with pid_only hide registered entries: proc_lookup and proc_readdir test this, while
    // their _de variants do not.
    proc_mount_info *fs_info = proc_sb_info(dir->i_sb);
    return fs_info && fs_info->pid_only;
}

dentry *proc_lookup_de(inode *dir, dentry *dentry, proc_dir_entry *de)
{
    read_lock(&proc_tree_lock);
    de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
    if (de) {
        // Taken before the lock drops, since a concurrent removal could otherwise free the entry.
        // proc_get_inode then owns this reference and releases it itself when no inode can be
        // made, so the error path below has nothing to undo.
        pde_get(de);
        read_unlock(&proc_tree_lock);
        inode *inode = proc_get_inode(dir->i_sb, de);
        if (!inode)
            return (struct dentry *)ERR_PTR(-ENOMEM);
        d_set_d_op(dentry, de->dops);
        return d_splice_alias(inode, dentry);
    }
    read_unlock(&proc_tree_lock);
    return (struct dentry *)ERR_PTR(-ENOENT);
}

dentry *proc_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    if (pde_subset_pid(dir))
        return (struct dentry *)ERR_PTR(-ENOENT);
    return proc_lookup_de(dir, dentry, PDE(dir));
}

// Positions 0 and 1 stand for "." and "..", and 2 onward count entries in tree order. Returns 0
// when the caller's buffer is full, with ctx->pos at the entry still to be emitted, and 1 at the
// end of the directory.
int proc_readdir_de(file *file, dir_context *ctx, proc_dir_entry *de)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    // Resuming at position 5 gives i = 3: three entries are walked past and the fourth is emitted
    // next. Running out of entries while skipping means the listing is complete.
    loff_t i = ctx->pos - 2;
    read_lock(&proc_tree_lock);
    de = pde_subdir_first(de);
    for (;;) {
        if (!de) {
            read_unlock(&proc_tree_lock);
            return 1;
        }
        if (!i)
            break;
        de = pde_subdir_next(de);
        i--;
    }
    do {
        // the filler may sleep: hold the entry, not the lock
        pde_get(de);
        read_unlock(&proc_tree_lock);
        if (!dir_emit(ctx, de->name, de->name_len, de->ino, fs_umode_to_dtype(de->mode))) {
            pde_put(de);
            return 0;
        }
        ctx->pos++;
        read_lock(&proc_tree_lock);
        proc_dir_entry *next = pde_subdir_next(de);
        pde_put(de);
        de = next;
    } while (de);
    read_unlock(&proc_tree_lock);
    return 1;
}

int proc_readdir(file *file, dir_context *ctx)
{
    inode *inode = file_inode(file);
    if (pde_subset_pid(inode))
        return 1;
    return proc_readdir_de(file, ctx, PDE(inode));
}

static const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

static const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

// ---- creation ----

static bool pde_is_empty_dir(const proc_dir_entry *de) { return S_ISDIR(de->mode) && !de->iops; }

// Builds an entry nobody else can see yet. *parent is replaced by the directory that is to hold
// the last component, so callers must register against the updated pointer. Returns null, with
// nothing left allocated, on a bad path, name or parent or when memory runs out.
static proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode, unsigned int nlink)
{
    const char *fn;
    read_lock(&proc_tree_lock);
    int err = xlate_proc_name(name, parent, &fn);
    read_unlock(&proc_tree_lock);
    if (err)
        return nullptr;
    struct {
        const char *name;
        u32 len;
    } qstr = {fn, (u32)strlen(fn)};
    if (qstr.len == 0 || qstr.len >= 256) {
        WARN(1, "name len %u\n", qstr.len);
        return nullptr;
    }
    if (qstr.len == 1 && fn[0] == '.') {
        WARN(1, "name '.'\n");
        return nullptr;
    }
    if (qstr.len == 2 && fn[0] == '.' && fn[1] == '.') {
        WARN(1, "name '..'\n");
        return nullptr;
    }
    // Numeric names in the root belong to process directories, so "12" is refused there, while
    // "012" passes because name_to_int does not take it for a number.
    if (*parent == &proc_root_entry && name_to_int(fn, qstr.len) != ~0U) {
        WARN(1, "create '/proc/%s' by hand\n", qstr.name);
        return nullptr;
    }
    if (pde_is_empty_dir(*parent)) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }

    proc_dir_entry *ent = (proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
    if (!ent)
        return nullptr;
    // Strictly less, since the terminating NUL needs a byte of the inline buffer as well.
    if (qstr.len < PROC_INLINE_NAME_LEN) {
        ent->name = ent->inline_name;
    } else {
        ent->name = (char *)kmalloc(qstr.len + 1, GFP_KERNEL);
        if (!ent->name) {
            kmem_cache_free(proc_dir_entry_cache, ent);
            return nullptr;
        }
    }
    memcpy(ent->name, fn, qstr.len + 1);
    ent->name_len = (u8)qstr.len;
    ent->mode = mode;
    ent->nlink = nlink;
    ent->children = RB_ROOT;
    // This first reference belongs to the registration; remove_proc_entry or remove_proc_subtree
    // drops it.
    refcount_set(&ent->refcount, 1);
    spin_lock_init(&ent->unload_lock);
    INIT_LIST_HEAD(&ent->openers);
    proc_set_user(ent, (*parent)->uid, (*parent)->gid);
    // everything below a forced-lookup directory is looked up afresh too
    ent->dops = ((*parent)->dops == &proc_net_dentry_ops) ? &proc_net_dentry_ops : &proc_misc_dentry_ops;
    return ent;
}

// Frees the record only; the inode number is left to pde_put or to the failure path in
// proc_register. A symlink owns its target string, while the data of other entries stays with
// whoever supplied it.
static void pde_free(proc_dir_entry *pde)
{
    if (S_ISLNK(pde->mode))
        kfree(pde->data);
    if (pde->name != pde->inline_name)
        kfree(pde->name);
    kmem_cache_free(proc_dir_entry_cache, pde);
}

void pde_put(proc_dir_entry *pde)
{
    // Giving the number back this late keeps it from being reused while an inode still holds the
    // entry.
    if (refcount_dec_and_test(&pde->refcount)) {
        proc_free_inum(pde->ino);
        pde_free(pde);
    }
}

// Copies facts about the operations into the entry, so that later code can choose by flag without
// reading ops, which may be gone once the entry is removed.
static void pde_set_flags(proc_dir_entry *pde)
{
    const proc_ops *ops = pde->ops;
    if (ops->proc_flags & PROC_ENTRY_PERMANENT)
        pde->flags |= pde_permanent;
    if (ops->proc_read_iter)
        pde->flags |= pde_has_read_iter;
    if (ops->proc_compat_ioctl)
        pde->flags |= pde_has_compat_ioctl;
    if (ops->proc_lseek)
        pde->flags |= pde_has_lseek;
}

// Takes over dp: on failure the entry is freed and null returned, so the caller must not touch it
// again. Operations and data have to be set before the call, because the entry can be looked up as
// soon as the lock drops.
proc_dir_entry *proc_register(proc_dir_entry *dir, proc_dir_entry *dp)
{
    if (proc_alloc_inum(&dp->ino)) {
        pde_free(dp);
        return nullptr;
    }
    if (!S_ISDIR(dp->mode) && dp->ops)
        pde_set_flags(dp);

    write_lock(&proc_tree_lock);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        write_unlock(&proc_tree_lock);
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        proc_free_inum(dp->ino);
        pde_free(dp);
        return nullptr;
    }
    // A subdirectory's ".." counts as a link to its parent; both removal functions take it off
    // again.
    if (S_ISDIR(dp->mode))
        dir->nlink++;
    write_unlock(&proc_tree_lock);
    return dp;
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest)
{
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    // The size leaves out the terminating NUL, as a symlink's length should, while the copy below
    // includes it.
    ent->size = (loff_t)strlen(dest);
    ent->data = kmemdup(dest, (size_t)ent->size + 1, GFP_KERNEL);
    if (!ent->data) {
        pde_free(ent);
        return nullptr;
    }
    ent->iops = &proc_link_inode_operations;
    return proc_register(parent, ent);
}

// A mode of 0 becomes 0555. The link count starts at 2, for the name and the directory's own ".".
// With force_lookup the directory gets dentry operations that entries created under it inherit in
// __proc_create.
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data, bool force_lookup)
{
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->dir_ops = &proc_dir_operations;
    ent->iops = &proc_dir_inode_operations;
    if (force_lookup)
        ent->dops = &proc_net_dentry_ops;
    return proc_register(parent, ent);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

proc_dir_entry *proc_create_mount_point(const char *name)
{
    proc_dir_entry *parent = nullptr;
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!ent)
        return nullptr;
    ent->data = nullptr;
    ent->dir_ops = nullptr;
    // Null iops is what marks the directory as permanently empty: __proc_create refuses children
    // in it, and proc_get_inode gives it an empty-directory inode.
    ent->iops = nullptr;
    return proc_register(parent, ent);
}

// Prepares a regular file without registering it, so that callers can set ops first. A mode of 0
// becomes S_IFREG | 0444, and 0200 keeps its permission and gains only the file type; other file
// types are refused.
proc_dir_entry *proc_create_reg(const char *name, umode_t mode, proc_dir_entry **parent, void *data)
{
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    proc_dir_entry *p = __proc_create(parent, name, mode, 1);
    if (p) {
        p->iops = &proc_file_inode_operations;
        p->data = data;
    }
    return p;
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const proc_ops *proc_ops, void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->ops = proc_ops;
    return proc_register(parent, p);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *proc_ops)
{
    return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

// With a state size, seq_open_private allocates a block of that many bytes for the iterator;
// proc_seq_release tests the same field so that the matching call frees it.
static int proc_seq_open(inode *inode, file *file)
{
    proc_dir_entry *de = PDE(inode);
    if (de->state_size)
        return seq_open_private(file, de->seq_ops, (int)de->state_size);
    return seq_open(file, de->seq_ops);
}

static int proc_seq_release(inode *inode, file *file)
{
    proc_dir_entry *de = PDE(inode);
    if (de->state_size)
        return seq_release_private(inode, file);
    return seq_release(inode, file);
}

static const proc_ops proc_seq_table = {
    .proc_open = proc_seq_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = proc_seq_release,
};

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    // The table is shared by the files made here; what differs sits in the entry, where
    // proc_seq_open finds it.
    p->ops = &proc_seq_table;
    p->seq_ops = ops;
    p->state_size = state_size;
    return proc_register(parent, p);
}

static int proc_single_open(inode *inode, file *file)
{
    proc_dir_entry *de = PDE(inode);
    return single_open(file, de->show, de->data);
}

static const proc_ops proc_single_table = {
    .proc_open = proc_single_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->ops = &proc_single_table;
    p->show = show;
    return proc_register(parent, p);
}

// Inodes copy the size when they are made, so existing ones keep the old value.
void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void *pde_data(const inode *inode) { return inode->i_private; }

void *proc_get_parent_data(const inode *inode)
{
    proc_dir_entry *de = PDE(inode);
    return de->parent->data;
}

// ---- removal ----

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    proc_dir_entry *de = nullptr;
    const char *fn = name;
    write_lock(&proc_tree_lock);
    if (xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_tree_lock);
        return;
    }
    unsigned int len = (unsigned int)strlen(fn);
    de = pde_subdir_find(parent, fn, len);
    if (de) {
        if (unlikely(pde_is_permanent(de))) {
            WARN(1, "removing permanent /proc entry '%s'", de->name);
            de = nullptr;
        } else {
            rb_erase(&de->sibling_node, &parent->children);
            if (S_ISDIR(de->mode))
                parent->nlink--;
        }
    }
    write_unlock(&proc_tree_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    // May sleep waiting for running calls, hence after the unlock; the entry is already out of the
    // tree, so no new lookup finds it.
    proc_entry_rundown(de);
    WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
         "remove_proc_entry", de->parent->name, de->name, pde_subdir_first(de)->name);
    pde_put(de);
}

// Unlinks going down and tears down coming up. For a chain a/b/c rooted at a, all three are
// unlinked in turn, then c is run down and released, then b, and a last. Returns -ENOENT for an
// unknown name and -EINVAL when a permanent entry is met.
int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
    const char *fn = name;
    write_lock(&proc_tree_lock);
    if (xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
    if (!root) {
        write_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    if (unlikely(pde_is_permanent(root))) {
        write_unlock(&proc_tree_lock);
        WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
        return -EINVAL;
    }
    rb_erase(&root->sibling_node, &parent->children);
    if (S_ISDIR(root->mode))
        parent->nlink--;

    proc_dir_entry *de = root;
    for (;;) {
        proc_dir_entry *next = pde_subdir_first(de);
        if (next) {
            if (unlikely(pde_is_permanent(next))) {
                write_unlock(&proc_tree_lock);
                WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
                return -EINVAL;
            }
            rb_erase(&next->sibling_node, &de->children);
            if (S_ISDIR(next->mode))
                de->nlink--;
            de = next;
            continue;
        }
        // Read before the lock drops and de is released. The parent is still alive, as its own
        // reference is dropped only after the walk has found it empty.
        next = de->parent;
        write_unlock(&proc_tree_lock);
        proc_entry_rundown(de);
        if (de == root)
            break;
        pde_put(de);
        write_lock(&proc_tree_lock);
        de = next;
    }
    pde_put(root);
    return 0;
}

// Accepts null. The stored name is a single component, so the search goes straight to the parent
// directory.
void proc_remove(proc_dir_entry *de)
{
    if (de)
        (void)remove_proc_subtree(de->name, de->parent); // nothing to report to the caller
}

// Hands the entry's write callback a terminated kernel copy of the whole buffer. A result of 0
// reports the full size as consumed, and other results are passed on unchanged; the position is
// not moved.
ssize_t proc_simple_write(file *f, const char __user *ubuf, size_t size, loff_t *pos)
{
    proc_dir_entry *pde = PDE(file_inode(f));
    if (!pde->write)
        return -EACCES;
    // One byte is kept for the added terminator, so with 4096-byte pages at most 4095 bytes are
    // accepted.
    if (size == 0 || size > PAGE_SIZE - 1)
        return -EINVAL;
    char *buf = (char *)memdup_user_nul(ubuf, size);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int ret = pde->write(f, buf, size);
    kfree(buf);
    return ret == 0 ? (ssize_t)size : ret;
}

void proc_init_kmemcache(void)
{
    // short names are copied to user space straight from the record
    proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", sizeof(proc_dir_entry), 0,
                                                      SLAB_PANIC_ON_FAILURE, offsetof(proc_dir_entry, inline_name),
                                                      sizeof(proc_dir_entry::inline_name), nullptr);
}
