// The sysctl tree in the image: table checks, directories made and removed
// with their tables, duplicates, permanently empty directories, the links of
// a per-namespace set, unregistration waiting for a running handler, and the
// /proc/sys files as a user program sees them.
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_super.h>
#include <ovrel/mount.h>
#include <ovrel/path.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>

#include "../../fs/proc/internal.h"
#include "ktest_user.h"
#include <uapi/ovrel/fcntl.h>

namespace {

int kt_value = 3;
int kt_other = 4;

// The entry at a "/"-separated path of the main tree, its header put back
// at once (only existence and the entry's fields are looked at).
ctl_table *kt_find(const char *path, ctl_table_header **phead = nullptr)
{
    ctl_dir *dir = &sysctl_table_root.default_set.dir;
    ctl_table *entry = nullptr;
    while (*path) {
        const char *end = strchr(path, '/');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        ctl_table_header *head = nullptr;
        entry = lookup_entry(&head, dir, path, len);
        if (!entry)
            return nullptr;
        sysctl_head_finish(head);
        if (phead)
            *phead = head;
        if (!end)
            break;
        if (!S_ISDIR(entry->mode))
            return nullptr;
        dir = container_of(head, ctl_dir, header);
        path = end + 1;
    }
    return entry;
}

} // namespace

// A bad mode or a missing size refuses the whole table and creates nothing.
KTEST(sysctl_table_checks_refuse)
{
    static ctl_table bad_mode[] = {
        {.procname = "kt_mode", .data = &kt_value, .maxlen = sizeof(int), .mode = 0744, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table no_maxlen[] = {
        {.procname = "kt_ok", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "kt_len", .data = &kt_value, .maxlen = 0, .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table no_handler[] = {
        {.procname = "kt_nohandler", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644},
        {},
    };
    static ctl_table uint_array[] = {
        {.procname = "kt_array", .data = &kt_value, .maxlen = 8, .mode = 0644, .proc_handler = proc_douintvec},
        {},
    };
    KEXPECT(register_sysctl("ktest_sysctl_chk", bad_mode) == nullptr);
    KEXPECT(register_sysctl("ktest_sysctl_chk", no_maxlen) == nullptr);
    KEXPECT(register_sysctl("ktest_sysctl_chk", no_handler) == nullptr);
    KEXPECT(register_sysctl("ktest_sysctl_chk", uint_array) == nullptr);
    KEXPECT(kt_find("ktest_sysctl_chk") == nullptr);
}

// Directories appear with a table below them and go with its unregistration;
// a second table with a name already there is refused.
KTEST(sysctl_directories_and_duplicates)
{
    static ctl_table one[] = {
        {.procname = "value", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table clash[] = {
        {.procname = "other", .data = &kt_other, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "value", .data = &kt_other, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table beside[] = {
        {.procname = "other", .data = &kt_other, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    ctl_table_header *h = register_sysctl("ktest_sc/a//b/c", one);
    KASSERT(h != nullptr);
    ctl_table *dir = kt_find("ktest_sc/a/b");
    KEXPECT(dir && dir->mode == (S_IFDIR | 0555));
    ctl_table *e = kt_find("ktest_sc/a/b/c/value");
    KEXPECT(e && e->data == &kt_value);

    // the clash fails as a whole: "other" is not left behind
    KEXPECT(register_sysctl("ktest_sc/a/b/c", clash) == nullptr);
    KEXPECT(kt_find("ktest_sc/a/b/c/other") == nullptr);
    KEXPECT(kt_find("ktest_sc/a/b/c/value") != nullptr);

    ctl_table_header *h2 = register_sysctl("ktest_sc/a", beside);
    KEXPECT(h2 != nullptr);
    unregister_sysctl_table(h);
    KEXPECT(kt_find("ktest_sc/a/b") == nullptr);
    KEXPECT(kt_find("ktest_sc/a/other") != nullptr);
    unregister_sysctl_table(h2);
    KEXPECT(kt_find("ktest_sc") == nullptr);
    unregister_sysctl_table(nullptr);
}

// A permanently empty directory takes nothing below it.
KTEST(sysctl_mount_point_stays_empty)
{
    static ctl_table one[] = {
        {.procname = "value", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    ctl_table_header *mp = register_sysctl_mount_point("ktest_sc_empty");
    KASSERT(mp != nullptr);
    KEXPECT(kt_find("ktest_sc_empty") != nullptr);
    KEXPECT(register_sysctl("ktest_sc_empty", one) == nullptr);
    KEXPECT(register_sysctl("ktest_sc_empty/deeper", one) == nullptr);
    unregister_sysctl_table(mp);
    KEXPECT(kt_find("ktest_sc_empty") == nullptr);
}

namespace {
ctl_table_root kt_root;
ctl_table_set kt_set;
ctl_table_set *kt_lookup(ctl_table_root *) { return &kt_set; }
} // namespace

// A table of another set shows in the main tree as links to its root: a
// file where the main tree has the directory, the directory itself where it
// has not. Links go with the last table; a link resolves to the set's entry.
KTEST(sysctl_namespace_set_links)
{
    static ctl_table ns_table[] = {
        {.procname = "nsval", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table empty[] = {{}};
    kt_root.lookup = kt_lookup;
    setup_sysctl_set(&kt_root.default_set, &kt_root, nullptr);
    setup_sysctl_set(&kt_set, &kt_root, nullptr);

    // no such directory in the main tree: the directory is the link
    ctl_table_header *h = __register_sysctl_table(&kt_set, "ktest_ns/sub", ns_table);
    KASSERT(h != nullptr);
    ctl_table *dirlink = kt_find("ktest_ns");
    KASSERT(dirlink != nullptr);
    KEXPECT(dirlink->mode == (S_IFLNK | S_IRWXUGO));
    KEXPECT(dirlink->data == &kt_root);
    unregister_sysctl_table(h);
    KEXPECT(kt_find("ktest_ns") == nullptr);

    // with the directory in the main tree, each file is a link
    ctl_table_header *main_dir = register_sysctl("ktest_ns", empty);
    KASSERT(main_dir != nullptr);
    h = __register_sysctl_table(&kt_set, "ktest_ns", ns_table);
    KASSERT(h != nullptr);
    ctl_table_header *link_head = nullptr;
    ctl_table *link = kt_find("ktest_ns/nsval", &link_head);
    KASSERT(link != nullptr);
    KEXPECT(link->mode == (S_IFLNK | S_IRWXUGO));
    KEXPECT(link->data == &kt_root);

    ctl_table_header *head = sysctl_head_grab(link_head);
    KASSERT(!IS_ERR(head));
    KEXPECT(sysctl_follow_link(&head, &link) == 0);
    KEXPECT(link == &ns_table[0]);
    KEXPECT(head == h);
    sysctl_head_finish(head);

    unregister_sysctl_table(h);
    KEXPECT(kt_find("ktest_ns/nsval") == nullptr);
    KEXPECT(kt_find("ktest_ns") != nullptr);
    unregister_sysctl_table(main_dir);
    KEXPECT(kt_find("ktest_ns") == nullptr);
    retire_sysctl_set(&kt_set);
}

namespace {
struct kt_unreg {
    ctl_table_header *h;
    completion done;
};
int kt_unregister_fn(void *arg)
{
    kt_unreg *u = (kt_unreg *)arg;
    unregister_sysctl_table(u->h);
    complete(&u->done);
    return 0;
}
} // namespace

// Unregistration waits while a user is inside the table; no new user gets in.
KTEST(sysctl_unregister_waits_for_users)
{
    static ctl_table one[] = {
        {.procname = "busy", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static kt_unreg u;
    u.h = register_sysctl("ktest_sc_busy", one);
    KASSERT(u.h != nullptr);
    init_completion(&u.done);
    ctl_table_header *in = sysctl_head_grab(u.h);
    KASSERT(in == u.h);
    task_struct *t = kthread_run(kt_unregister_fn, &u, "ktest-sysctl-unreg");
    KASSERT(!IS_ERR_OR_NULL(t));
    msleep(50);
    KEXPECT(!try_wait_for_completion(&u.done));
    // unregistering has started: new users are refused
    KEXPECT(IS_ERR(sysctl_head_grab(u.h)));
    sysctl_head_finish(in);
    wait_for_completion(&u.done);
    KEXPECT(kt_find("ktest_sc_busy") == nullptr);
}

// The older tree-shaped tables: files and subdirectories mixed.
KTEST(sysctl_tree_shaped_registration)
{
    static ctl_table leaf[] = {
        {.procname = "deep", .data = &kt_other, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table mid[] = {
        {.procname = "file", .data = &kt_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "sub", .mode = 0555, .child = leaf},
        {},
    };
    static ctl_table top[] = {
        {.procname = "ktest_tree", .mode = 0555, .child = mid},
        {},
    };
    ctl_table_header *h = register_sysctl_table(top);
    KASSERT(h != nullptr);
    KEXPECT(kt_find("ktest_tree/file") != nullptr);
    KEXPECT(kt_find("ktest_tree/sub/deep") != nullptr);
    unregister_sysctl_table(h);
    KEXPECT(kt_find("ktest_tree") == nullptr);
}

namespace {
// Reads a /proc/sys file below a private proc mount into buf (terminated).
long kt_read(vfsmount *mnt, const char *name, char *buf, size_t size)
{
    path root = {mnt, mnt->mnt_root};
    file *f = file_open_root(&root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    (void)filp_close(f, nullptr);
    if (n >= 0)
        buf[n] = 0;
    return n;
}
} // namespace

// A cached name of an unregistered table stops working at once, and a new
// table of the same name is found in its place.
KTEST(sysctl_dentry_follows_registration)
{
    static int first = 11, second = 22;
    static ctl_table t1[] = {
        {.procname = "value", .data = &first, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table t2[] = {
        {.procname = "value", .data = &second, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    file_system_type *type = get_fs_type("proc");
    KASSERT(type != nullptr);
    vfsmount *mnt = kern_mount(type);
    put_filesystem(type);
    KASSERT(!IS_ERR(mnt));
    char buf[32];

    ctl_table_header *h = register_sysctl("ktest_reval", t1);
    KASSERT(h != nullptr);
    KEXPECT(kt_read(mnt, "sys/ktest_reval/value", buf, sizeof(buf)) == 3 && !strcmp(buf, "11\n"));
    unregister_sysctl_table(h);
    KEXPECT(kt_read(mnt, "sys/ktest_reval/value", buf, sizeof(buf)) == -ENOENT);
    h = register_sysctl("ktest_reval", t2);
    KASSERT(h != nullptr);
    KEXPECT(kt_read(mnt, "sys/ktest_reval/value", buf, sizeof(buf)) == 3 && !strcmp(buf, "22\n"));
    unregister_sysctl_table(h);
    kern_unmount(mnt);
}

// /proc/sys from user space: values, bounds, permissions, listing, poll.
KTEST(sysctl_user_files)
{
    int status = -1;
    KASSERT(ktest_user_run_named("sysctl_files", &status) == 0);
    if (status != 0)
        pr_err("ktest: sysctl_files ended with status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}
