// The path walk over a bare in-memory tree (dentries made directly, links
// with cached texts), walked below a caller-given root: for images whose
// boot has no root file system yet. With one, the same ground is covered
// over the real root (test_namei.cpp) and this case skips.
#include "../../fs/dcache-internal.h"
#include "../../fs/mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/ktest.h>
#include <ovrel/list_lru.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>

namespace {

// Names not in the cache do not exist.
dentry *nt_lookup(inode *dir, dentry *d, unsigned int flags)
{
    d_add(d, nullptr);
    return nullptr;
}
const char *nt_get_link(dentry *d, inode *inode, delayed_call *done) { return inode->i_link; }
extern const inode_operations nt_dir_iops;

// The directory operations of a memory file system: each positive dentry is
// pinned by one reference of the tree, dropped when the name goes.
inode *nt_new_inode(super_block *sb, umode_t mode, const char *link);

int nt_mknod_common(inode *dir, dentry *d, umode_t mode, const char *link)
{
    inode *i = nt_new_inode(dir->i_sb, mode, link);
    if (!i)
        return -ENOMEM;
    d_instantiate(d, i);
    dget(d);
    if (S_ISDIR(mode))
        inc_nlink(dir);
    return 0;
}
int nt_create(user_namespace *ns, inode *dir, dentry *d, umode_t mode, bool excl)
{
    return nt_mknod_common(dir, d, mode | S_IFREG, nullptr);
}
int nt_mkdir(user_namespace *ns, inode *dir, dentry *d, umode_t mode)
{
    return nt_mknod_common(dir, d, mode | S_IFDIR, nullptr);
}
int nt_symlink(user_namespace *ns, inode *dir, dentry *d, const char *target)
{
    char *text = kstrdup(target, GFP_KERNEL); // kept for good: tests are short
    return text ? nt_mknod_common(dir, d, S_IFLNK | 0777, text) : -ENOMEM;
}
int nt_link(dentry *old, inode *dir, dentry *d)
{
    inode *i = d_inode(old);
    inc_nlink(i);
    ihold(i);
    d_instantiate(d, i);
    dget(d);
    return 0;
}
bool nt_empty(dentry *dir)
{
    bool empty = true;
    spin_lock(&dir->d_lock);
    dentry *child;
    list_for_each_entry(child, &dir->d_subdirs, d_child) {
        if (simple_positive(child)) {
            empty = false;
            break;
        }
    }
    spin_unlock(&dir->d_lock);
    return empty;
}
int nt_unlink(inode *dir, dentry *d)
{
    drop_nlink(d_inode(d));
    dput(d); // the tree's pin
    return 0;
}
int nt_rmdir(inode *dir, dentry *d)
{
    if (!nt_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    drop_nlink(dir);
    return nt_unlink(dir, d);
}
int nt_rename(user_namespace *ns, inode *old_dir, dentry *old_dentry, inode *new_dir,
              dentry *new_dentry, unsigned int flags)
{
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return 0; // the names swap in the dentry cache
    if (d_really_is_positive(new_dentry)) {
        if (d_is_dir(new_dentry))
            return nt_rmdir(new_dir, new_dentry);
        return nt_unlink(new_dir, new_dentry);
    }
    return 0;
}
const inode_operations nt_dir_iops = {
    .lookup = nt_lookup,
    .create = nt_create,
    .link = nt_link,
    .unlink = nt_unlink,
    .symlink = nt_symlink,
    .mkdir = nt_mkdir,
    .rmdir = nt_rmdir,
    .rename = nt_rename,
};
const inode_operations nt_link_iops = {.get_link = nt_get_link};
const inode_operations nt_file_iops = {};
const super_operations nt_sops = {};
file_system_type nt_type = {.name = "nameitree"};

struct nt_fs {
    super_block *sb = nullptr;
    mount *mnt = nullptr;
    struct path root = {nullptr, nullptr};

    bool setup()
    {
        // the boot sets the caches up once the VFS start-up is wired; an
        // image without it gets them here
        if (!dentry_cache) {
            int saved = hashdist;
            hashdist = 1; // boot memory is gone: allocate the table now
            dcache_init_early();
            dcache_init();
            hashdist = saved;
        }
        if (!inode_hash_size())
            inode_init();
        sb = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
        mnt = (mount *)kzalloc(sizeof(mount), GFP_KERNEL);
        if (!sb || !mnt)
            return false;
        sb->s_op = &nt_sops;
        sb->s_type = &nt_type;
        sb->s_user_ns = &init_user_ns;
        // no write-freeze state on a bare super block: no access-time updates
        sb->s_flags = SB_ACTIVE | SB_NOATIME;
        sb->s_blocksize_bits = 12;
        sb->s_maxbytes = 1LL << 40;
        sb->s_time_gran = 1;
        sb->s_time_min = -(1LL << 40);
        sb->s_time_max = 1LL << 40;
        strcpy(sb->s_id, "nameitree");
        INIT_LIST_HEAD(&sb->s_inodes);
        spin_lock_init(&sb->s_inode_list_lock);
        INIT_HLIST_BL_HEAD(&sb->s_roots);
        init_rwsem(&sb->s_umount);
        mutex_init(&sb->s_vfs_rename_mutex);
        if (list_lru_init(&sb->s_inode_lru) || list_lru_init(&sb->s_dentry_lru))
            return false;
        inode *ri = make_inode(S_IFDIR | 0755, nullptr);
        if (!ri)
            return false;
        sb->s_root = d_make_root(ri);
        if (!sb->s_root)
            return false;
        // a bare mount record: its own parent, nothing mounted on it
        mnt->mnt_parent = mnt;
        mnt->mnt_mountpoint = sb->s_root;
        mnt->mnt.mnt_root = sb->s_root;
        mnt->mnt.mnt_sb = sb;
        mnt->mnt.mnt_userns = &init_user_ns;
        root.mnt = &mnt->mnt;
        root.dentry = sb->s_root;
        return true;
    }
    ~nt_fs()
    {
        if (sb && sb->s_root) {
            d_genocide(sb->s_root); // the tree's own references
            down_write(&sb->s_umount);
            shrink_dcache_for_umount(sb);
            up_write(&sb->s_umount);
            sb->s_flags &= ~SB_ACTIVE;
            evict_inodes(sb);
            rcu_barrier();
        }
        // the lists stay: the freeing of inodes and dentries after a grace
        // period may still reach them
        kfree(mnt);
    }
    inode *make_inode(umode_t mode, const char *link) { return nt_new_inode(sb, mode, link); }
    // A hashed positive child, pinned by the tree (its creation reference).
    dentry *add(dentry *parent, const char *name, umode_t mode, const char *link = nullptr)
    {
        dentry *d = d_alloc_name(parent, name);
        if (!d)
            return nullptr;
        inode *i = make_inode(mode, link);
        if (!i) {
            dput(d);
            return nullptr;
        }
        d_add(d, i);
        return d;
    }
    int walk(const char *name, unsigned int flags, struct path *out)
    {
        out->mnt = nullptr;
        out->dentry = nullptr;
        return vfs_path_lookup(root.dentry, root.mnt, name, flags, out);
    }
};

inode *nt_new_inode(super_block *sb, umode_t mode, const char *link)
{
    inode *i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    if (S_ISDIR(mode)) {
        i->i_op = &nt_dir_iops;
        set_nlink(i, 2);
    } else if (S_ISLNK(mode)) {
        i->i_op = &nt_link_iops;
        i->i_link = (char *)link; // lives as long as the test
        i_size_write(i, (loff_t)strlen(link));
    } else {
        i->i_op = &nt_file_iops;
    }
    return i;
}

} // namespace

KTEST(namei_tree_walk)
{
    if (current->fs && current->fs->root.dentry)
        KSKIP("covered over the root file system");
    nt_fs fs;
    KASSERT(fs.setup());
    dentry *root = fs.root.dentry;
    dentry *a = fs.add(root, "a", S_IFDIR | 0755);
    KASSERT(a);
    dentry *b = fs.add(a, "b", S_IFDIR | 0755);
    dentry *f = fs.add(a, "f", S_IFREG | 0644);
    KASSERT(b && f);
    dentry *l0 = fs.add(root, "l0", S_IFLNK | 0777, "a/f");
    KASSERT(l0);
    static char targets[LINK_LIMIT + 1][8];
    char name[8];
    for (int i = 1; i <= LINK_LIMIT; i++) {
        snprintf(targets[i], sizeof(targets[i]), "l%d", i - 1);
        snprintf(name, sizeof(name), "l%d", i);
        KASSERT(fs.add(root, name, S_IFLNK | 0777, targets[i]));
    }
    KASSERT(fs.add(root, "loopa", S_IFLNK | 0777, "loopb"));
    KASSERT(fs.add(root, "loopb", S_IFLNK | 0777, "loopa"));
    KASSERT(fs.add(root, "toroot", S_IFLNK | 0777, "///"));
    KASSERT(fs.add(root, "abs", S_IFLNK | 0777, "/a/b"));
    KASSERT(fs.add(root, "n3", S_IFLNK | 0777, "a"));
    KASSERT(fs.add(root, "n2", S_IFLNK | 0777, "n3/../n3"));
    dentry *n1 = fs.add(root, "n1", S_IFLNK | 0777, "n2/f");
    KASSERT(n1);

    enum { AT_ROOT, AT_A, AT_B, AT_F, AT_LINK };
    static const struct {
        const char *name;
        unsigned int flags;
        int err;
        int at;
    } cases[] = {
        {"a/b", 0, 0, AT_B},
        {"a/b/", 0, 0, AT_B},
        {"a//b//", 0, 0, AT_B},
        {"/a/./b/..", 0, 0, AT_A},
        {"a/b/../../a/f", 0, 0, AT_F},
        {"..", 0, 0, AT_ROOT},
        {"/../..", 0, 0, AT_ROOT},
        {"a/f/", 0, -ENOTDIR, 0},
        {"a/f/.", 0, -ENOTDIR, 0},
        {"a/f/x", 0, -ENOTDIR, 0},
        {"a/f", LOOKUP_DIRECTORY, -ENOTDIR, 0},
        {"a/none", 0, -ENOENT, 0},
        {"a/none/x", 0, -ENOENT, 0},
        {"a/none/", 0, -ENOENT, 0},
        {"l0", 0, 0, AT_LINK},
        {"l0", LOOKUP_FOLLOW, 0, AT_F},
        {"l39", LOOKUP_FOLLOW, 0, AT_F},
        {"l40", LOOKUP_FOLLOW, -ELOOP, 0},
        {"l40/", 0, -ELOOP, 0},
        {"loopa", LOOKUP_FOLLOW, -ELOOP, 0},
        {"loopa/x", 0, -ELOOP, 0},
        {"l0", LOOKUP_FOLLOW | LOOKUP_NO_SYMLINKS, -ELOOP, 0},
        {"toroot", LOOKUP_FOLLOW, 0, AT_ROOT},
        {"toroot/abs/..", 0, 0, AT_A},
        {"n1", LOOKUP_FOLLOW, 0, AT_F},
        {"n2/b/..", 0, 0, AT_A},
        {"l3/..", 0, -ENOTDIR, 0},
        {"a/b", LOOKUP_CACHED, 0, AT_B},
        {"a/never", LOOKUP_CACHED, -EAGAIN, 0},
        {"..", LOOKUP_BENEATH, -EXDEV, 0},
        {"a/../..", LOOKUP_BENEATH, -EXDEV, 0},
        {"abs", LOOKUP_FOLLOW | LOOKUP_BENEATH, -EXDEV, 0},
    };
    for (const auto &c : cases) {
        struct path p;
        int err = fs.walk(c.name, c.flags, &p);
        if (err != c.err)
            pr_err("ktest: tree walk \"%s\" flags %#x: %d, expected %d\n", c.name, c.flags, err,
                   c.err);
        KEXPECT(err == c.err);
        if (err)
            continue;
        dentry *want = c.at == AT_ROOT ? root : c.at == AT_A ? a : c.at == AT_B ? b : f;
        if (c.at == AT_LINK)
            KEXPECT(d_is_symlink(p.dentry));
        else
            KEXPECT(p.dentry == want);
        if ((c.at == AT_LINK ? !d_is_symlink(p.dentry) : p.dentry != want))
            pr_err("ktest: tree walk \"%s\" ended at \"%s\"\n", c.name, p.dentry->d_name.name);
        path_put(&p);
    }
    // every walk gave back what it took: only the tree's own references remain
    // on the leaves and links the walks went through
    KEXPECT(d_count(b) == 1);
    KEXPECT(d_count(f) == 1);
    KEXPECT(d_count(l0) == 1);
    KEXPECT(d_count(n1) == 1);
}

namespace {

// One component below dir, with dir locked exclusively around fn(dir inode, dentry).
template <typename F> int nt_at(dentry *dir, const char *name, F fn)
{
    inode *di = d_inode(dir);
    inode_lock_nested(di, I_MUTEX_PARENT);
    dentry *d = lookup_one_len(name, dir, (int)strlen(name));
    int err = IS_ERR(d) ? (int)PTR_ERR(d) : fn(di, d);
    if (!IS_ERR(d))
        dput(d);
    inode_unlock(di);
    return err;
}

int nt_rename(dentry *odir, const char *oname, dentry *ndir, const char *nname, unsigned int flags)
{
    dentry *trap = lock_rename(ndir, odir);
    int err;
    dentry *od = lookup_one_len(oname, odir, (int)strlen(oname));
    dentry *nd = IS_ERR(od) ? od : lookup_one_len(nname, ndir, (int)strlen(nname));
    if (IS_ERR(od) || IS_ERR(nd)) {
        err = (int)PTR_ERR(IS_ERR(od) ? od : nd);
    } else if ((flags & RENAME_NOREPLACE) && d_is_positive(nd)) {
        err = -EEXIST; // the system call's check
    } else if (od == trap) {
        err = -EINVAL;
    } else if (nd == trap) {
        err = -ENOTEMPTY;
    } else {
        inode *delegated = nullptr;
        rename_request rd = {&init_user_ns, d_inode(odir), od, &init_user_ns, d_inode(ndir), nd,
                             &delegated, flags};
        err = vfs_rename(&rd);
    }
    if (!IS_ERR(nd) && nd != od)
        dput(nd);
    if (!IS_ERR(od))
        dput(od);
    unlock_rename(ndir, odir);
    return err;
}

} // namespace

KTEST(namei_tree_dirops)
{
    if (current->fs && current->fs->root.dentry)
        KSKIP("covered over the root file system by the user programs");
    nt_fs fs;
    KASSERT(fs.setup());
    dentry *root = fs.root.dentry;
    user_namespace *ns = &init_user_ns;
    auto mkdir = [&](inode *dir, dentry *d) { return vfs_mkdir(ns, dir, d, 0755); };
    auto create = [&](inode *dir, dentry *d) { return vfs_create(ns, dir, d, 0644, true); };
    auto unlink = [&](inode *dir, dentry *d) { return vfs_unlink(ns, dir, d, nullptr); };
    auto rmdir = [&](inode *dir, dentry *d) { return vfs_rmdir(ns, dir, d); };

    KEXPECT(nt_at(root, "d", mkdir) == 0);
    KEXPECT(nt_at(root, "d", mkdir) == -EEXIST);
    struct path d;
    KASSERT(fs.walk("d", 0, &d) == 0);
    KEXPECT(nt_at(d.dentry, "x", create) == 0);
    KEXPECT(nt_at(d.dentry, "sub", mkdir) == 0);
    KEXPECT(nt_at(root, "d", rmdir) == -ENOTEMPTY);
    KEXPECT(nt_at(root, "d", unlink) == -EISDIR);
    KEXPECT(nt_at(d.dentry, "x", rmdir) == -ENOTDIR);
    KEXPECT(nt_at(d.dentry, "none", unlink) == -ENOENT);

    // symbolic links made by the operation are followed by the walk
    KEXPECT(nt_at(root, "sx", [&](inode *dir, dentry *dn) { return vfs_symlink(ns, dir, dn, "d/x"); }) == 0);
    struct path p, x;
    KASSERT(fs.walk("d/x", 0, &x) == 0);
    KEXPECT(fs.walk("sx", LOOKUP_FOLLOW, &p) == 0 && path_equal(&p, &x));
    if (p.dentry)
        path_put(&p);

    // hard links: a second name for a file, none for a directory
    KEXPECT(nt_at(root, "x2", [&](inode *dir, dentry *dn) {
                return vfs_link(x.dentry, ns, dir, dn, nullptr);
            }) == 0);
    KEXPECT(d_inode(x.dentry)->i_nlink == 2);
    KEXPECT(nt_at(root, "d2", [&](inode *dir, dentry *dn) {
                return vfs_link(d.dentry, ns, dir, dn, nullptr);
            }) == -EPERM);
    path_put(&x);

    // renames: a move, a no-replace refusal, the two traps, an exchange
    KEXPECT(nt_rename(d.dentry, "x", d.dentry, "y", 0) == 0);
    KEXPECT(fs.walk("d/x", 0, &p) == -ENOENT);
    KEXPECT(fs.walk("d/y", 0, &p) == 0);
    if (!IS_ERR_OR_NULL(p.dentry))
        path_put(&p);
    KEXPECT(nt_rename(d.dentry, "y", root, "x2", RENAME_NOREPLACE) == -EEXIST);
    struct path sub;
    KASSERT(fs.walk("d/sub", 0, &sub) == 0);
    KEXPECT(nt_rename(root, "d", sub.dentry, "in", 0) == -EINVAL);     // into its own subtree
    KEXPECT(nt_rename(d.dentry, "sub", root, "d", 0) == -ENOTEMPTY);   // over its ancestor
    path_put(&sub);
    KEXPECT(nt_at(root, "s1", [&](inode *dir, dentry *dn) { return vfs_symlink(ns, dir, dn, "one"); }) == 0);
    KEXPECT(nt_at(root, "s2", [&](inode *dir, dentry *dn) { return vfs_symlink(ns, dir, dn, "two"); }) == 0);
    KEXPECT(nt_rename(root, "s1", root, "s2", RENAME_EXCHANGE) == 0);
    KASSERT(fs.walk("s1", 0, &p) == 0);
    KEXPECT(strcmp(d_inode(p.dentry)->i_link, "two") == 0);
    path_put(&p);
    // onto a hard link of itself: nothing changes
    KEXPECT(nt_rename(root, "x2", d.dentry, "y", 0) == 0);
    KEXPECT(fs.walk("x2", 0, &p) == 0);
    if (p.dentry)
        path_put(&p);
    // a file replaces a file; a directory moves under another parent
    KEXPECT(nt_at(root, "z", create) == 0);
    KEXPECT(nt_rename(root, "z", d.dentry, "y", 0) == 0);
    KEXPECT(fs.walk("z", 0, &p) == -ENOENT);
    KEXPECT(fs.walk("x2", 0, &p) == 0 && d_inode(p.dentry)->i_nlink == 1);
    if (p.dentry)
        path_put(&p);
    KEXPECT(nt_at(root, "e", mkdir) == 0);
    KEXPECT(nt_rename(d.dentry, "sub", root, "e/sub", 0) == -EACCES); // not one component
    KASSERT(fs.walk("e", 0, &p) == 0);
    KEXPECT(nt_rename(d.dentry, "sub", p.dentry, "sub", 0) == 0);
    struct path moved;
    KEXPECT(fs.walk("e/sub/..", 0, &moved) == 0 && path_equal(&moved, &p));
    if (moved.dentry)
        path_put(&moved);
    path_put(&p);

    // removal
    KEXPECT(nt_at(d.dentry, "y", unlink) == 0);
    KEXPECT(nt_at(root, "d", rmdir) == 0);
    path_put(&d);
    KEXPECT(fs.walk("d", 0, &p) == -ENOENT);
    KEXPECT(fs.walk("d/y", 0, &p) == -ENOENT);
}

namespace {

int rv_rcu_calls, rv_ref_calls, rv_answer;
// Cannot decide without blocking: asked again with references.
int rv_revalidate(dentry *d, unsigned int flags)
{
    if (flags & LOOKUP_RCU) {
        rv_rcu_calls++;
        return -ECHILD;
    }
    rv_ref_calls++;
    return rv_answer;
}
const dentry_operations rv_dops = {.d_revalidate = rv_revalidate};

} // namespace

KTEST(namei_tree_revalidate)
{
    if (current->fs && current->fs->root.dentry)
        KSKIP("bare mount records need the interim mount references");
    nt_fs fs;
    KASSERT(fs.setup());
    dentry *root = fs.root.dentry;
    dentry *d = d_alloc_name(root, "rv");
    KASSERT(d);
    d_set_d_op(d, &rv_dops);
    d_add(d, fs.make_inode(S_IFDIR | 0755, nullptr));
    dentry *in = fs.add(d, "in", S_IFREG | 0644);
    KASSERT(in);

    // -ECHILD in the lock-free run: the same dentry is asked again with
    // references and the walk goes on from there
    rv_rcu_calls = rv_ref_calls = 0;
    rv_answer = 1;
    struct path p;
    KEXPECT(fs.walk("rv/in", 0, &p) == 0);
    if (p.dentry)
        path_put(&p);
    KEXPECT(rv_rcu_calls == 1 && rv_ref_calls == 1);
    // an error answer is the walk's error
    rv_answer = -EIO;
    KEXPECT(fs.walk("rv/in", 0, &p) == -EIO);
    // stale: the name is looked up afresh in the file system (which here
    // knows only what the cache holds)
    rv_answer = 0;
    KEXPECT(fs.walk("rv/in", 0, &p) == -ENOENT);
    KEXPECT(d_unhashed(d));
    // the tree's pins below an invalidated name: the teardown skips them
    dput(in);
    dput(d);
}
