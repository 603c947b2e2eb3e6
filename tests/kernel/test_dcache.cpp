// Dentry cache cases over a small in-memory file system of the test's own:
// a super block with an LRU and fake inodes that the dentries release
// through d_iput, so every kill is counted.
#include "../../fs/dcache-internal.h"
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/list_lru.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>

namespace {

int nr_iput; // inodes released by killed dentries

// Each alias holds one count of the fake inode; the last frees it.
void fake_iput(dentry *d, inode *i)
{
    if (atomic_dec_and_test(&i->i_count)) {
        nr_iput++;
        kfree(i);
    }
}
int always_delete(const dentry *d) { return 1; }
const dentry_operations fake_dops = { .d_iput = fake_iput };
const dentry_operations nocache_dops = { .d_delete = always_delete, .d_iput = fake_iput };

dentry *fake_lookup(inode *dir, dentry *d, unsigned int flags) { return nullptr; }
const inode_operations dir_iops = { .lookup = fake_lookup };
const inode_operations file_iops = {};
file_system_type fake_type = { .name = "dcachetest" };
const super_operations fake_sops = {};

// The dentry cache is set up at boot by the VFS start-up; a test image
// without it sets it up here once.
void ensure_dcache(void)
{
    if (dentry_cache)
        return;
    int saved = hashdist;
    hashdist = 1; // boot memory is gone: allocate the table now
    dcache_init_early();
    dcache_init();
    hashdist = saved;
}

inode *fake_inode(super_block *sb, umode_t mode, unsigned long ino)
{
    inode *i = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
    spin_lock_init(&i->i_lock);
    i->i_dentry.first = nullptr;
    init_rwsem(&i->i_rwsem);
    i->i_mode = mode;
    i->i_op = S_ISDIR(mode) ? &dir_iops : &file_iops;
    i->i_sb = sb;
    i->i_ino = ino;
    i->__i_nlink = 1;
    atomic_set(&i->i_count, 1);
    return i;
}

struct fake_fs {
    super_block *sb;
    dentry *root;
    unsigned long next_ino = 2;

    explicit fake_fs(const dentry_operations *dops = &fake_dops)
    {
        ensure_dcache();
        sb = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
        (void)list_lru_init(&sb->s_dentry_lru);
        INIT_HLIST_BL_HEAD(&sb->s_roots);
        init_rwsem(&sb->s_umount);
        mutex_init(&sb->s_vfs_rename_mutex);
        sb->s_type = &fake_type;
        sb->s_op = &fake_sops;
        strcpy(sb->s_id, "dcachetest");
        sb->s_d_op = dops;
        root = d_make_root(fake_inode(sb, S_IFDIR | 0755, 1));
        sb->s_root = root;
    }
    ~fake_fs()
    {
        down_write(&sb->s_umount);
        shrink_dcache_for_umount(sb);
        up_write(&sb->s_umount);
        rcu_barrier(); // dentries are freed after a grace period
        list_lru_destroy(&sb->s_dentry_lru);
        kfree(sb);
    }
    inode *new_inode(umode_t mode) { return fake_inode(sb, mode, next_ino++); }
    // A hashed positive child of parent.
    dentry *add(dentry *parent, const char *name, umode_t mode)
    {
        dentry *d = d_alloc_name(parent, name);
        d_add(d, new_inode(mode));
        return d;
    }
};

qstr name_of(const dentry *parent, const char *s)
{
    qstr q;
    q.name = (const unsigned char *)s;
    q.hash_len = hashlen_string(parent, s);
    return q;
}

dentry *lookup(dentry *parent, const char *s)
{
    qstr q = name_of(parent, s);
    return d_lookup(parent, &q);
}

} // namespace

KTEST(dcache_names_inline_external_and_anonymous)
{
    fake_fs fs;
    const char *n31 = "abcdefghijklmnopqrstuvwxyz01234";
    const char *n32 = "abcdefghijklmnopqrstuvwxyz012345";
    dentry *a = d_alloc_name(fs.root, n31);
    dentry *b = d_alloc_name(fs.root, n32);
    KASSERT(a && b);
    KEXPECT(a->d_name.name == a->d_iname && a->d_name.len == 31);
    KEXPECT(b->d_name.name != b->d_iname && b->d_name.len == 32);
    KEXPECT(!strcmp((const char *)b->d_name.name, n32));
    KEXPECT(a->d_parent == fs.root && d_count(fs.root) == 3);

    dentry *anon = d_alloc_anon(fs.sb);
    KEXPECT(IS_ROOT(anon) && anon->d_name.len == 1 && anon->d_name.hash == 0 &&
            !strcmp((const char *)anon->d_name.name, "/"));

    dentry *cursor = d_alloc_cursor(fs.root);
    KEXPECT(cursor->d_flags & DCACHE_DENTRY_CURSOR);
    KEXPECT(cursor->d_parent == fs.root && d_count(fs.root) == 4);
    bool among_children = false;
    dentry *c;
    list_for_each_entry(c, &fs.root->d_subdirs, d_child) among_children |= c == cursor;
    KEXPECT(!among_children);
    // a cursor is not among the children, so killing it must not unlink it
    // from them, only drop its parent reference
    dput(cursor);
    dput(anon);
    dput(b);
    dput(a);
    KEXPECT(d_count(fs.root) == 1);
}

KTEST(dcache_last_dput_caches_hashed_and_kills_unhashed)
{
    fake_fs fs;
    dentry *d = fs.add(fs.root, "file", S_IFREG | 0644);
    dentry *found = lookup(fs.root, "file");
    KEXPECT(found == d && d_count(d) == 2);
    dput(found);
    dput(d);
    // kept: count 0, on the LRU, still found
    KEXPECT(d_count(d) == 0 && (d->d_flags & DCACHE_LRU_LIST) && !(d->d_flags & DCACHE_REFERENCED));
    found = lookup(fs.root, "file");
    KEXPECT(found == d);
    dput(found);
    KEXPECT(d->d_flags & DCACHE_REFERENCED);

    // negative dentries are cached too
    dentry *neg = d_alloc_name(fs.root, "missing");
    d_add(neg, nullptr);
    KEXPECT(d_is_negative(neg) && !d_unhashed(neg));
    dput(neg);
    found = lookup(fs.root, "missing");
    KEXPECT(found == neg && d_really_is_negative(found));
    dput(found);

    // an unhashed directory with an unhashed child: the child's last dput
    // kills it, then the parent, whose last reference the child held
    dentry *dir = d_alloc_name(fs.root, "dir");
    d_instantiate(dir, fs.new_inode(S_IFDIR | 0755));
    dentry *child = d_alloc_name(dir, "child");
    d_instantiate(child, fs.new_inode(S_IFREG | 0644));
    dput(dir);
    KEXPECT(d_count(dir) == 1);
    int before = nr_iput;
    dput(child);
    KEXPECT(nr_iput == before + 2);
    KEXPECT(d_count(fs.root) == 3); // "file" and "missing" hold it
}

KTEST(dcache_delete_op_keeps_nothing_cached)
{
    fake_fs fs(&nocache_dops);
    dentry *d = fs.add(fs.root, "gone", S_IFREG | 0644);
    int before = nr_iput;
    dput(d);
    KEXPECT(nr_iput == before + 1);
    KEXPECT(!lookup(fs.root, "gone"));
}

KTEST(dcache_d_delete_negative_or_unhashed)
{
    fake_fs fs;
    dentry *d = fs.add(fs.root, "only", S_IFREG | 0644);
    int before = nr_iput;
    d_delete(d); // the only reference: becomes negative, stays hashed
    KEXPECT(nr_iput == before + 1 && d_really_is_negative(d) && !d_unhashed(d));
    dput(d);

    dentry *e = fs.add(fs.root, "shared", S_IFREG | 0644);
    dentry *other = dget(e);
    d_delete(e); // two references: unhashed, inode kept
    KEXPECT(d_unhashed(e) && d_really_is_positive(e) && nr_iput == before + 1);
    dput(other);
    dput(e);
    KEXPECT(nr_iput == before + 2);
}

KTEST(dcache_move_long_name_onto_short)
{
    fake_fs fs;
    const char *longname = "a-name-of-forty-bytes-0123456789abcdefgh";
    KASSERT(strlen(longname) == 40);
    dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
    dentry *d = fs.add(fs.root, longname, S_IFREG | 0644);
    dentry *target = d_alloc_name(dir, "short");
    d_add(target, nullptr);

    name_snapshot snap;
    take_dentry_name_snapshot(&snap, d);
    d_move(d, target);
    KEXPECT(d->d_parent == dir && d->d_name.len == 5 && d->d_name.name == d->d_iname);
    KEXPECT(!strcmp((const char *)d->d_name.name, "short"));
    KEXPECT(d_unhashed(target));
    // the snapshot keeps the external name alive
    KEXPECT(snap.name.len == 40 && !strcmp((const char *)snap.name.name, longname));
    release_dentry_name_snapshot(&snap);

    dentry *found = lookup(dir, "short");
    KEXPECT(found == d);
    dput(found);
    KEXPECT(!lookup(fs.root, longname));
    KEXPECT(d_count(fs.root) == 2); // dir, and d_make_root's own
    dput(target);
    dput(d);
    dput(dir);
}

KTEST(dcache_exchange_swaps_parents_and_names)
{
    fake_fs fs;
    dentry *d1 = fs.add(fs.root, "d1", S_IFDIR | 0755);
    dentry *d2 = fs.add(fs.root, "d2", S_IFDIR | 0755);
    const char *ext = "an-external-name-longer-than-thirty-two-bytes";
    dentry *a = fs.add(d1, "a", S_IFREG | 0644);
    dentry *b = fs.add(d2, ext, S_IFREG | 0644);
    inode *ia = a->d_inode, *ib = b->d_inode;
    d_exchange(a, b);
    KEXPECT(a->d_parent == d2 && b->d_parent == d1);
    KEXPECT(!strcmp((const char *)a->d_name.name, ext) && !strcmp((const char *)b->d_name.name, "a"));
    KEXPECT(a->d_inode == ia && b->d_inode == ib);
    dentry *f = lookup(d2, ext);
    KEXPECT(f == a);
    dput(f);
    f = lookup(d1, "a");
    KEXPECT(f == b);
    dput(f);
    dput(a);
    dput(b);
    dput(d1);
    dput(d2);
}

KTEST(dcache_splice_alias_moves_directory_alias)
{
    fake_fs fs;
    dentry *p1 = fs.add(fs.root, "p1", S_IFDIR | 0755);
    dentry *p2 = fs.add(fs.root, "p2", S_IFDIR | 0755);
    dentry *x = fs.add(p1, "x", S_IFDIR | 0755);
    inode *dir_inode = x->d_inode;

    // a lookup of p2/y finds the same directory inode: x moves there
    dentry *y = d_alloc_name(p2, "y");
    atomic_inc(&dir_inode->i_count); // the lookup's reference, which the splice drops
    dentry *res = d_splice_alias(dir_inode, y);
    KEXPECT(res == x);
    KEXPECT(x->d_parent == p2 && !strcmp((const char *)x->d_name.name, "y"));
    KEXPECT(d_unhashed(y) && d_really_is_negative(y));
    dput(res);
    dput(y);

    // a non-directory gains a second alias instead
    dentry *f = fs.add(p1, "f", S_IFREG | 0644);
    dentry *g = d_alloc_name(p2, "g");
    atomic_inc(&f->d_inode->i_count); // the lookup's reference, which g keeps
    res = d_splice_alias(f->d_inode, g);
    KEXPECT(res == nullptr && g->d_inode == f->d_inode && !d_unhashed(g));
    dput(g);

    // splicing an ancestor below itself is refused
    dentry *loop = d_alloc_name(x, "loop");
    atomic_inc(&p2->d_inode->i_count); // the lookup's reference, dropped on failure
    res = d_splice_alias(p2->d_inode, loop);
    KEXPECT(res == ERR_PTR(-ELOOP));
    dput(loop);

    dput(f);
    dput(x);
    dput(p1);
    dput(p2);
}

namespace {
struct par_waiter {
    dentry *root;
    qstr q;
    dentry *got;
    completion started, done;
};
int par_waiter_fn(void *p)
{
    par_waiter *a = (par_waiter *)p;
    DECLARE_WAIT_QUEUE_HEAD(own);
    complete(&a->started);
    a->got = d_alloc_parallel(a->root, &a->q, &own);
    complete(&a->done);
    return 0;
}
} // namespace

KTEST(dcache_parallel_lookup_single_owner)
{
    fake_fs fs;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    qstr q = name_of(fs.root, "par");
    dentry *d = d_alloc_parallel(fs.root, &q, &wq);
    KASSERT(!IS_ERR(d));
    KEXPECT(d_in_lookup(d) && d_unhashed(d));

    // a second asker waits in a thread until the first one adds the name
    par_waiter w;
    w.root = fs.root;
    w.q = q;
    w.got = nullptr;
    init_completion(&w.started);
    init_completion(&w.done);
    task_struct *t = kthread_run(par_waiter_fn, &w, "dcache_par");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&w.started);
    msleep(20);
    KEXPECT(!completion_done(&w.done)); // still waiting for the lookup
    d_add(d, nullptr);
    wait_for_completion(&w.done);
    KEXPECT(w.got == d && !d_in_lookup(d) && !d_unhashed(d));
    dput(w.got);

    // a name already hashed comes back at once
    dentry *again = d_alloc_parallel(fs.root, &q, &wq);
    KEXPECT(again == d);
    dput(again);
    dput(d);
}

KTEST(dcache_set_mounted_errors)
{
    fake_fs fs;
    dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
    dentry *mp = fs.add(dir, "mp", S_IFDIR | 0755);
    KEXPECT(d_set_mounted(mp) == 0 && d_mountpoint(mp));
    KEXPECT(d_set_mounted(mp) == -EBUSY);
    dentry *mp2 = fs.add(dir, "mp2", S_IFDIR | 0755);
    d_drop(dir);
    KEXPECT(d_set_mounted(mp2) == -ENOENT);
    mp->d_flags &= ~DCACHE_MOUNTED;
    dput(mp);
    dput(mp2);
    dput(dir);
}

KTEST(dcache_path_texts)
{
    fake_fs fs;
    dentry *a = fs.add(fs.root, "a", S_IFDIR | 0755);
    dentry *b = fs.add(a, "bb", S_IFDIR | 0755);
    char buf[32];
    char *p = dentry_path_raw(b, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/a/bb"));
    // "/a/bb" and its NUL need 6 bytes; 5 is one too few
    KEXPECT(!IS_ERR(dentry_path_raw(b, buf, 6)));
    KEXPECT(dentry_path_raw(b, buf, 5) == ERR_PTR(-ENAMETOOLONG));
    KEXPECT(dentry_path_raw(b, buf, 0) == ERR_PTR(-ENAMETOOLONG));
    p = dentry_path_raw(fs.root, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/"));

    d_drop(b);
    p = dentry_path(b, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/a/bb//deleted"));

    char big[128];
    char s63[64];
    memset(s63, 'z', 63);
    s63[63] = 0;
    p = dynamic_dname(big, sizeof(big), "%s", s63);
    KEXPECT(!IS_ERR(p) && strlen(p) == 63 && p + 64 == big + sizeof(big));
    KEXPECT(dynamic_dname(big, sizeof(big), "%sz", s63) == ERR_PTR(-ENAMETOOLONG));
    p = simple_dname(a, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/a (deleted)"));
    dput(b);
    dput(a);
}

KTEST(dcache_anonymous_roots_and_aliases)
{
    fake_fs fs;
    dentry *r = d_obtain_root(fs.new_inode(S_IFDIR | 0755));
    KASSERT(!IS_ERR(r));
    KEXPECT(!d_unhashed(r) && !(r->d_flags & DCACHE_DISCONNECTED));
    dentry *a = d_obtain_alias(fs.new_inode(S_IFREG | 0644));
    KASSERT(!IS_ERR(a));
    KEXPECT(d_unhashed(a) && (a->d_flags & DCACHE_DISCONNECTED));
    KEXPECT(d_obtain_alias(nullptr) == ERR_PTR(-ESTALE));
    dentry *again = d_find_any_alias(a->d_inode);
    KEXPECT(again == a);
    dput(again);
    dput(a);
    // the extra root stays on the super block's list until unmount
    dput(r);
}

KTEST(dcache_ancestry)
{
    fake_fs fs;
    dentry *a = fs.add(fs.root, "a", S_IFDIR | 0755);
    dentry *b = fs.add(a, "b", S_IFDIR | 0755);
    KEXPECT(is_subdir(b, b) && is_subdir(b, fs.root) && is_subdir(b, a));
    KEXPECT(!is_subdir(fs.root, b) && !is_subdir(a, b));
    KEXPECT(d_ancestor(fs.root, b) == a && d_ancestor(a, b) == b && !d_ancestor(b, a));
    dput(b);
    dput(a);
}

KTEST(dcache_shrinking_frees_unused)
{
    fake_fs fs;
    dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
    for (int i = 0; i < 10; i++) {
        char n[8] = { 'f', (char)('0' + i), 0 };
        dput(fs.add(dir, n, S_IFREG | 0644));
    }
    int before = nr_iput;
    shrink_dcache_parent(dir);
    KEXPECT(nr_iput == before + 10);
    KEXPECT(list_empty(&dir->d_subdirs));
    dput(dir);
    before = nr_iput;
    KEXPECT(prune_dcache_sb(fs.sb, 100) >= 0);
    shrink_dcache_sb(fs.sb);
    KEXPECT(nr_iput == before + 1 && list_lru_count(&fs.sb->s_dentry_lru) == 0);
}

#include "ktest_user.h"

// getcwd from a user program; needs the path walk and directory calls.
KTEST(dcache_user_getcwd)
{
    int status = -1;
    KASSERT(ktest_user_run_named("dcache_getcwd", &status) == 0);
    if (ktest_wexitstatus(status) == 100)
        KSKIP("no directory calls in this image");
    if (status != 0)
        pr_err("ktest: user program dcache_getcwd: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

#include "../../fs/mount.h"
#include <ovrel/path.h>

// Path texts across mounts: a child mount on /mnt of a parent tree. The
// mounts are bare records (no namespace): enough for the walk upwards.
KTEST(dcache_path_across_mounts)
{
    fake_fs top, sub;
    dentry *mntpt = top.add(top.root, "mnt", S_IFDIR | 0755);
    dentry *dir = sub.add(sub.root, "dir", S_IFDIR | 0755);
    dentry *gone = sub.add(dir, "gone", S_IFREG | 0644);

    mount *parent = (mount *)kzalloc(sizeof(mount), GFP_KERNEL);
    mount *child = (mount *)kzalloc(sizeof(mount), GFP_KERNEL);
    KASSERT(parent && child);
    parent->mnt_parent = parent;
    parent->mnt.mnt_root = top.root;
    child->mnt_parent = parent;
    child->mnt_mountpoint = mntpt;
    child->mnt.mnt_root = sub.root;

    char buf[64];
    path root = { &parent->mnt, top.root };
    path p = { &child->mnt, dir };
    char *s = __d_path(&p, &root, buf, sizeof(buf));
    KEXPECT(!IS_ERR_OR_NULL(s) && !strcmp(s, "/mnt/dir"));
    // relative to the child's root; and not below an unrelated root
    path subroot = { &child->mnt, sub.root };
    s = __d_path(&p, &subroot, buf, sizeof(buf));
    KEXPECT(!IS_ERR_OR_NULL(s) && !strcmp(s, "/dir"));
    path elsewhere = { &child->mnt, gone };
    KEXPECT(__d_path(&p, &elsewhere, buf, sizeof(buf)) == nullptr);
    // "/mnt/dir" and its NUL need 9 bytes
    KEXPECT(!IS_ERR(__d_path(&p, &root, buf, 9)));
    KEXPECT(__d_path(&p, &root, buf, 8) == ERR_PTR(-ENAMETOOLONG));
    // the top of a tree in no namespace: not an absolute path
    KEXPECT(d_absolute_path(&p, buf, sizeof(buf)) == ERR_PTR(-EINVAL));

    // d_path marks a removed object
    path pg = { &child->mnt, gone };
    d_drop(gone);
    s = __d_path(&pg, &root, buf, sizeof(buf));
    KEXPECT(!IS_ERR_OR_NULL(s) && !strcmp(s, "/mnt/dir/gone"));
    s = d_path(&pg, buf, sizeof(buf));
    KEXPECT(!IS_ERR(s) && strlen(s) >= 10 && !strcmp(s + strlen(s) - 10, " (deleted)"));

    kfree(child);
    kfree(parent);
    dput(gone);
    dput(dir);
    dput(mntpt);
}

namespace {
// Lookups, renames and shrinking at once: readers must always find a name
// under one of the two directories (never a torn one), and when everyone is
// done every dentry must be accounted for.
struct stress {
    fake_fs *fs;
    dentry *dirs[2];
    int rounds;
    atomic_t bad; // inconsistent observations
    atomic_t running;
    completion done;
};
constexpr int stress_names = 8;

void stress_name(char *n, int i)
{
    n[0] = 'n';
    n[1] = (char)('0' + i);
    n[2] = 0;
}

void stress_finish(stress *s)
{
    if (atomic_dec_and_test(&s->running))
        complete(&s->done);
}

int stress_renamer(void *p)
{
    stress *s = (stress *)p;
    char n[4];
    for (int r = 0; r < s->rounds; r++) {
        int i = r % stress_names;
        stress_name(n, i);
        int from = 0;
        dentry *d = lookup(s->dirs[0], n);
        if (!d) {
            from = 1;
            d = lookup(s->dirs[1], n);
        }
        if (!d) {
            atomic_inc(&s->bad);
            continue;
        }
        dentry *target = d_alloc_name(s->dirs[1 - from], n);
        d_move(d, target);
        dput(target);
        dput(d);
    }
    stress_finish(s);
    return 0;
}

int stress_reader(void *p)
{
    stress *s = (stress *)p;
    char n[4];
    for (int r = 0; r < s->rounds; r++) {
        // names that do not exist: negative dentries for the shrinker,
        // looked up through the parallel-lookup protocol
        char m[4] = { 'm', (char)('a' + r % 20), 0 };
        DECLARE_WAIT_QUEUE_HEAD(wq);
        qstr q = name_of(s->dirs[r & 1], m);
        dentry *neg = d_alloc_parallel(s->dirs[r & 1], &q, &wq);
        if (IS_ERR(neg)) {
            atomic_inc(&s->bad);
        } else {
            if (d_in_lookup(neg))
                d_add(neg, nullptr);
            else if (neg->d_inode)
                atomic_inc(&s->bad);
            dput(neg);
        }

        stress_name(n, r % stress_names);
        for (dentry *dir : s->dirs) {
            dentry *d = lookup(dir, n);
            if (d) {
                // the renamer may move it on at once: either directory
                dentry *parent = READ_ONCE(d->d_parent);
                if ((parent != s->dirs[0] && parent != s->dirs[1]) || strcmp((const char *)d->d_name.name, n) ||
                    !d->d_inode)
                    atomic_inc(&s->bad);
                dput(d);
            }
        }
    }
    stress_finish(s);
    return 0;
}

int stress_shrinker(void *p)
{
    stress *s = (stress *)p;
    for (int r = 0; r < s->rounds / 8; r++) {
        (void)prune_dcache_sb(s->fs->sb, 4);
        cond_resched();
    }
    stress_finish(s);
    return 0;
}
} // namespace

KTEST(dcache_stress_lookup_rename_shrink)
{
    fake_fs fs;
    stress s;
    s.fs = &fs;
    s.dirs[0] = fs.add(fs.root, "A", S_IFDIR | 0755);
    s.dirs[1] = fs.add(fs.root, "B", S_IFDIR | 0755);
    s.rounds = 4000;
    atomic_set(&s.bad, 0);
    char n[4];
    // the files are pinned: nothing backs this cache, so a file the
    // shrinker freed would be gone
    dentry *pins[stress_names];
    for (int i = 0; i < stress_names; i++) {
        stress_name(n, i);
        pins[i] = fs.add(s.dirs[0], n, S_IFREG | 0644);
    }
    init_completion(&s.done);
    int (*const fns[])(void *) = { stress_renamer, stress_reader, stress_reader, stress_reader, stress_shrinker };
    atomic_set(&s.running, (int)(sizeof(fns) / sizeof(fns[0])));
    for (auto fn : fns)
        KASSERT(!IS_ERR(kthread_run(fn, &s, "dcache_stress")));
    wait_for_completion(&s.done);
    KEXPECT(atomic_read(&s.bad) == 0);

    int before = nr_iput;
    for (dentry *d : pins)
        dput(d);
    dput(s.dirs[0]);
    dput(s.dirs[1]);
    shrink_dcache_sb(fs.sb);
    // every file and both directories were unused: all gone
    KEXPECT(nr_iput == before + stress_names + 2);
    KEXPECT(list_empty(&fs.root->d_subdirs));
}

#include <ovrel/uaccess.h>
#include <ovrel/vmalloc.h>

// A name in the last bytes of a mapping (a vmalloc area's guard page
// follows): the word reads past its end complete with zeros instead of
// faulting, and the hash is that of the name.
KTEST(dcache_hash_reads_past_mapped_end)
{
    char *page = (char *)vmalloc(PAGE_SIZE);
    KASSERT(page);
    char probe;
    if (copy_from_kernel_nofault(&probe, page + PAGE_SIZE, 1) == 0) {
        vfree(page);
        KSKIP("the page after the area is mapped");
    }
    char *name = page + PAGE_SIZE - 3;
    memcpy(name, "ab", 3);
    const void *salt = (const void *)0x1234;
    u64 want = hashlen_create(full_name_hash(salt, "ab", 2), 2);
    KEXPECT(hashlen_string(salt, name) == want);
    KEXPECT(hash_name(salt, name) == want);
    KEXPECT(full_name_hash(salt, name, 2) == hashlen_hash(want));
    vfree(page);
}

#include <ovrel/file.h>

// An unnamed temporary file's dentry is named after its inode number.
KTEST(dcache_tmpfile_named_by_inode_number)
{
    fake_fs fs;
    dentry *d = d_alloc_name(fs.root, "tmp");
    inode *i = fs.new_inode(S_IFREG | 0600);
    i->i_ino = 1234;
    file *f = (file *)kzalloc(sizeof(file), GFP_KERNEL);
    KASSERT(f);
    f->f_path.dentry = d;
    d_tmpfile(f, i);
    KEXPECT(d->d_name.len == 5 && !strcmp((const char *)d->d_name.name, "#1234"));
    KEXPECT(d->d_inode == i && i->i_nlink == 0 && d_unhashed(d));
    kfree(f);
    int before = nr_iput;
    dput(d);
    KEXPECT(nr_iput == before + 1);
}
