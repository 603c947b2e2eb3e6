// The path walk over a ramfs tree built with the directory operations:
// plain walks and their errors, ".." at the root and across a mount,
// symbolic-link chains and nesting, and the lock-free walk's fall-back.
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/ktest.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/sched.h>
#include <ovrel/sprintf.h>

static bool nk_have_root(void)
{
    return current->fs && current->fs->root.dentry;
}

// mkdir, create or symlink by kernel path; an existing name is fine (a
// rerun in the same boot).
static int nk_make(const char *name, umode_t mode, const char *target)
{
    struct path parent;
    struct dentry *d =
        kern_path_create(AT_FDCWD, name, &parent, S_ISDIR(mode) ? LOOKUP_DIRECTORY : 0);
    if (IS_ERR(d))
        return PTR_ERR(d) == -EEXIST ? 0 : (int)PTR_ERR(d);
    user_namespace *ns = mnt_user_ns(parent.mnt);
    inode *dir = parent.dentry->d_inode;
    int err;
    if (S_ISDIR(mode))
        err = vfs_mkdir(ns, dir, d, mode);
    else if (S_ISLNK(mode))
        err = vfs_symlink(ns, dir, d, target);
    else
        err = vfs_create(ns, dir, d, mode, true);
    done_path_create(&parent, d);
    return err;
}
#define nk_mkdir(n) nk_make(n, S_IFDIR | 0755, nullptr)
#define nk_file(n) nk_make(n, S_IFREG | 0644, nullptr)
#define nk_link(target, n) nk_make(n, S_IFLNK | 0777, target)

// Whether a and b name the same location.
static bool nk_same(const char *a, unsigned int fa, const char *b)
{
    struct path pa, pb;
    if (kern_path(a, fa, &pa))
        return false;
    if (kern_path(b, LOOKUP_FOLLOW, &pb)) {
        path_put(&pa);
        return false;
    }
    bool same = path_equal(&pa, &pb);
    path_put(&pa);
    path_put(&pb);
    return same;
}

static int nk_lookup_err(const char *name, unsigned int flags)
{
    struct path p;
    int err = kern_path(name, flags, &p);
    if (!err)
        path_put(&p);
    return err;
}

KTEST(namei_walk_errors)
{
    if (!nk_have_root())
        KSKIP("no root file system");
    KASSERT(nk_mkdir("/nk1") == 0);
    KASSERT(nk_mkdir("/nk1/a") == 0);
    KASSERT(nk_mkdir("/nk1/a/b") == 0);
    KASSERT(nk_file("/nk1/a/f") == 0);

    static const struct {
        const char *name;
        unsigned int flags;
        int err;
    } cases[] = {
        {"/nk1/a/b", 0, 0},
        {"/nk1/a/b/", 0, 0},
        {"/nk1/a//b///", 0, 0},
        {"/nk1/a/f", 0, 0},
        {"/nk1/a/f/", 0, -ENOTDIR},          // a trailing slash asks for a directory
        {"/nk1/a/f/.", 0, -ENOTDIR},
        {"/nk1/a/f/x", 0, -ENOTDIR},
        {"/nk1/a/f", LOOKUP_DIRECTORY, -ENOTDIR},
        {"/nk1/a/missing", 0, -ENOENT},
        {"/nk1/a/missing/x", 0, -ENOENT},
        {"/nk1/a/missing/", 0, -ENOENT},
        {"nk1/a/b", 0, 0},                    // relative to the working directory (the root)
    };
    for (const auto &c : cases) {
        int err = nk_lookup_err(c.name, c.flags);
        if (err != c.err)
            pr_err("ktest: walk \"%s\" flags %#x: %d, expected %d\n", c.name, c.flags, err, c.err);
        KEXPECT(err == c.err);
    }

    // dots, slashes and ".." at the root
    KEXPECT(nk_same("/nk1/a/./b/..", 0, "/nk1/a"));
    KEXPECT(nk_same("/nk1/a/b/../../a/b/.", 0, "/nk1/a/b"));
    KEXPECT(nk_same("///", 0, "/"));
    // a kernel name may be empty (user names may not): the start directory
    KEXPECT(nk_same("", 0, "/"));
    KEXPECT(nk_same("/..", 0, "/"));
    KEXPECT(nk_same("/../../nk1/..", 0, "/"));

    // a caller-given root: ".." there stays, an absolute name starts there,
    // and a scoped walk refuses to climb out
    struct path root, b;
    KASSERT(kern_path("/nk1/a", 0, &root) == 0);
    KASSERT(kern_path("/nk1/a/b", 0, &b) == 0);
    static const struct {
        const char *name;
        unsigned int flags;
        int err;
        bool at_b; // else at the root
    } under_root[] = {
        {"..", 0, 0, false},
        {"../../..", 0, 0, false},
        {"/b", LOOKUP_BENEATH, 0, true},
        {"b/..", LOOKUP_BENEATH, 0, false},
        {"b/../b", LOOKUP_BENEATH, 0, true},
        {"b/../..", LOOKUP_BENEATH, -EXDEV, false},
        {"..", LOOKUP_BENEATH, -EXDEV, false},
    };
    for (const auto &c : under_root) {
        struct path p = {nullptr, nullptr};
        int err = vfs_path_lookup(root.dentry, root.mnt, c.name, c.flags, &p);
        if (err != c.err)
            pr_err("ktest: under /nk1/a \"%s\": %d, expected %d\n", c.name, err, c.err);
        KEXPECT(err == c.err);
        if (!err) {
            KEXPECT(path_equal(&p, c.at_b ? &b : &root));
            path_put(&p);
        }
    }
    path_put(&b);
    path_put(&root);
}

KTEST(namei_symlinks)
{
    if (!nk_have_root())
        KSKIP("no root file system");
    char name[32], target[32];
    KASSERT(nk_mkdir("/nk2") == 0);
    KASSERT(nk_mkdir("/nk2/d") == 0);
    KASSERT(nk_file("/nk2/d/t") == 0);
    // l0 -> d/t, li -> l(i-1): following li crosses i + 1 links
    KASSERT(nk_link("d/t", "/nk2/l0") == 0);
    for (int i = 1; i <= LINK_LIMIT; i++) {
        snprintf(name, sizeof(name), "/nk2/l%d", i);
        snprintf(target, sizeof(target), "l%d", i - 1);
        KASSERT(nk_link(target, name) == 0);
    }
    KEXPECT(nk_same("/nk2/l39", LOOKUP_FOLLOW, "/nk2/d/t")); // 40 links
    KEXPECT(nk_lookup_err("/nk2/l40", LOOKUP_FOLLOW) == -ELOOP); // 41
    KEXPECT(nk_lookup_err("/nk2/l40/", 0) == -ELOOP); // a trailing slash follows too

    // a loop fails after the budget
    KASSERT(nk_link("loopb", "/nk2/loopa") == 0);
    KASSERT(nk_link("loopa", "/nk2/loopb") == 0);
    KEXPECT(nk_lookup_err("/nk2/loopa", LOOKUP_FOLLOW) == -ELOOP);
    KEXPECT(nk_lookup_err("/nk2/loopa/x", 0) == -ELOOP);

    // a trailing link is not followed without LOOKUP_FOLLOW
    struct path p;
    KASSERT(kern_path("/nk2/l0", 0, &p) == 0);
    KEXPECT(d_is_symlink(p.dentry));
    path_put(&p);
    KEXPECT(nk_lookup_err("/nk2/l0", LOOKUP_FOLLOW | LOOKUP_NO_SYMLINKS) == -ELOOP);

    // absolute targets, "/" alone, and links inside link bodies three deep
    // (the walk grows its saved-link array)
    KASSERT(nk_link("/", "/nk2/toroot") == 0);
    KASSERT(nk_link("///nk2/d", "/nk2/abs") == 0);
    KASSERT(nk_link("d", "/nk2/n3") == 0);
    KASSERT(nk_link("n3/../n3", "/nk2/n2") == 0);
    KASSERT(nk_link("n2/t", "/nk2/n1") == 0);
    KEXPECT(nk_same("/nk2/toroot", LOOKUP_FOLLOW, "/"));
    KEXPECT(nk_same("/nk2/toroot/nk2/abs/t", 0, "/nk2/d/t"));
    KEXPECT(nk_same("/nk2/n1", LOOKUP_FOLLOW, "/nk2/d/t"));
    KEXPECT(nk_lookup_err("/nk2/l3/..", 0) == -ENOTDIR);
}

KTEST(namei_mount_dotdot)
{
    if (!nk_have_root())
        KSKIP("no root file system");
    KASSERT(nk_mkdir("/nk3") == 0);
    KASSERT(nk_mkdir("/nk3/m") == 0);
    int err = init_mount("none", "/nk3/m", "ramfs", 0, nullptr);
    if (err)
        pr_err("ktest: mount ramfs on /nk3/m: %d\n", err);
    KASSERT(err == 0);
    KASSERT(nk_mkdir("/nk3/m/in") == 0);

    struct path top, under;
    KASSERT(kern_path("/nk3", 0, &top) == 0);
    KASSERT(kern_path("/nk3/m", 0, &under) == 0);
    KEXPECT(under.mnt != top.mnt); // the walk crossed into the mount
    KEXPECT(under.dentry == under.mnt->mnt_root);
    path_put(&under);
    path_put(&top);
    // ".." from the mount's root climbs to the mount point's parent
    KEXPECT(nk_same("/nk3/m/..", 0, "/nk3"));
    KEXPECT(nk_same("/nk3/m/in/../..", 0, "/nk3"));
    KEXPECT(nk_lookup_err("/nk3/m/in", LOOKUP_NO_XDEV) == -EXDEV);
    KEXPECT(init_umount("/nk3/m", 0) == 0);
    KEXPECT(nk_lookup_err("/nk3/m/in", 0) == -ENOENT);
}

KTEST(namei_rcu_fallback)
{
    if (!nk_have_root())
        KSKIP("no root file system");
    KASSERT(nk_mkdir("/nk4") == 0);
    KASSERT(nk_mkdir("/nk4/c") == 0);
    KASSERT(nk_link("c", "/nk4/lc") == 0);
    // everything cached: the lock-free walk completes on its own
    KEXPECT(nk_lookup_err("/nk4/c", LOOKUP_CACHED) == 0);
    // a name never looked up: the lock-free run must leave RCU mode, which a
    // cached-only walk may not, and the reference run refuses at its start
    KEXPECT(nk_lookup_err("/nk4/never_seen", LOOKUP_CACHED) == -EAGAIN);
    // the same walk without the restriction falls back and answers
    KEXPECT(nk_lookup_err("/nk4/never_seen", 0) == -ENOENT);
    // links read from the page cache in either mode
    KEXPECT(nk_same("/nk4/lc", LOOKUP_FOLLOW, "/nk4/c"));
    KEXPECT(nk_same("/nk4/lc/.", 0, "/nk4/c"));
}
