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
const inode_operations nt_dir_iops = {.lookup = nt_lookup};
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
    inode *make_inode(umode_t mode, const char *link)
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
            i->i_link = (char *)link; // a string literal: lives for good
            i_size_write(i, (loff_t)strlen(link));
        } else {
            i->i_op = &nt_file_iops;
        }
        return i;
    }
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
