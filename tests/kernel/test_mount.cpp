// Mounts in the running kernel: the boot-time tree, bind mounts, read-only
// mounts, busy and lazy unmounts, propagation between peers and to slaves,
// copying a namespace, and the initial RAM file system checked against the
// manifest its archive carries.
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/initrd.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mount.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/kstrtox.h>
#include <ovrel/stat.h>
#include <ovrel/uidgid.h>
#include <ovrel/sched/task.h>
#include "../../fs/mount.h"
#include "ktest_user.h"
#include <ovrel/anon_inodes.h>
#include <ovrel/poll.h>
#include <ovrel/sprintf.h>

static bool exists(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return false;
    path_put(&p);
    return true;
}

// The mount whose root a name resolves to (the walk crosses mount points),
// or null when the name is an ordinary entry of its parent's mount (not
// counted).
static mount *mount_on(const char *name)
{
    path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return nullptr;
    mount *m = real_mount(p.mnt);
    bool root = p.dentry == p.mnt->mnt_root && mnt_has_parent(m);
    path_put(&p);
    return root ? m : nullptr;
}

// The mount a name resolves into (crossing mounts), not counted.
static mount *mount_of(const char *name)
{
    path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return nullptr;
    mount *m = real_mount(p.mnt);
    path_put(&p);
    return m;
}

KTEST(mount_boot_tree)
{
    mnt_namespace *ns = init_task.nsproxy->mnt_ns;
    KASSERT(ns != nullptr);
    KEXPECT(current->nsproxy->mnt_ns == ns);
    KASSERT(ns->root != nullptr);
    KEXPECT(ns->mounts >= 1);
    KEXPECT(ns->seq >= 2);
    mount *root = ns->root;
    // the initial root may not be unmounted from its namespace
    KEXPECT(root->mnt.mnt_flags & MNT_LOCKED);
    KEXPECT(!mnt_has_parent(root));
    KEXPECT(root->mnt_ns == ns);
    KEXPECT(strcmp(root->mnt.mnt_sb->s_type->name, "rootfs") == 0);
    KEXPECT(strcmp(root->mnt_devname, "rootfs") == 0);

    path r;
    get_fs_root(current->fs, &r);
    KEXPECT(r.mnt == &root->mnt);
    KEXPECT(r.dentry == root->mnt.mnt_root);
    path_put(&r);
}

KTEST(mount_bind_and_umount)
{
    KASSERT(init_mkdir("/kt_bind_a", 0755) == 0);
    KASSERT(init_mkdir("/kt_bind_b", 0755) == 0);
    KASSERT(init_mkdir("/kt_bind_a/inner", 0700) == 0);

    KEXPECT(init_mount("/kt_bind_a", "/kt_bind_b", nullptr, MS_BIND, nullptr) == 0);
    KEXPECT(exists("/kt_bind_b/inner"));
    mount *m = mount_on("/kt_bind_b");
    KASSERT(m != nullptr);
    // a bind shares the super block and roots itself at the source dentry
    KEXPECT(m->mnt.mnt_sb == mount_of("/kt_bind_a")->mnt.mnt_sb);
    KEXPECT(m->mnt_ns == current->nsproxy->mnt_ns);

    // a file cannot be bound onto a directory
    KEXPECT(init_mknod("/kt_bind_fifo", S_IFIFO | 0600, 0) == 0);
    KEXPECT(init_mount("/kt_bind_fifo", "/kt_bind_a", nullptr, MS_BIND, nullptr) == -ENOTDIR);

    // the mount point is not removable while mounted on
    KEXPECT(init_rmdir("/kt_bind_b") != 0);

    KEXPECT(init_umount("/kt_bind_b", 0) == 0);
    KEXPECT(!exists("/kt_bind_b/inner"));
    KEXPECT(mount_on("/kt_bind_b") == nullptr);
    // unmounting what is not a mount root fails
    KEXPECT(init_umount("/kt_bind_a/inner", 0) == -EINVAL);

    KEXPECT(init_unlink("/kt_bind_fifo") == 0);
    KEXPECT(init_rmdir("/kt_bind_a/inner") == 0);
    KEXPECT(init_rmdir("/kt_bind_a") == 0);
    KEXPECT(init_rmdir("/kt_bind_b") == 0);
}

KTEST(mount_readonly_refuses_writes)
{
    // read-only through the super block
    KASSERT(init_mkdir("/kt_ro", 0755) == 0);
    KASSERT(init_mount("kt_ro_src", "/kt_ro", "ramfs", MS_RDONLY, nullptr) == 0);
    path p;
    KASSERT(kern_path("/kt_ro", LOOKUP_FOLLOW, &p) == 0);
    KEXPECT(__mnt_is_readonly(p.mnt));
    KEXPECT(sb_rdonly(p.mnt->mnt_sb));
    KEXPECT(mnt_want_write(p.mnt) == -EROFS);
    KEXPECT(init_mkdir("/kt_ro/d", 0755) == -EROFS);
    path_put(&p);
    KEXPECT(init_umount("/kt_ro", 0) == 0);

    // read-only through the mount alone
    KASSERT(init_mount("kt_ro_src2", "/kt_ro", "ramfs", 0, nullptr) == 0);
    KASSERT(kern_path("/kt_ro", LOOKUP_FOLLOW, &p) == 0);
    int w = mnt_want_write(p.mnt);
    KEXPECT(w == 0);
    if (!w) {
        // a writer blocks the switch to read-only
        KEXPECT(init_mount(nullptr, "/kt_ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                -EBUSY);
        KEXPECT(!(p.mnt->mnt_flags & (MNT_READONLY | MNT_WRITE_HOLD)));
        mnt_drop_write(p.mnt);
    }
    KEXPECT(init_mount(nullptr, "/kt_ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
    KEXPECT(p.mnt->mnt_flags & MNT_READONLY);
    KEXPECT(!sb_rdonly(p.mnt->mnt_sb));
    KEXPECT(mnt_want_write(p.mnt) == -EROFS);
    KEXPECT(init_mkdir("/kt_ro/d", 0755) == -EROFS);
    // and writable again
    KEXPECT(init_mount(nullptr, "/kt_ro", nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0);
    KEXPECT(init_mkdir("/kt_ro/d", 0755) == 0);
    path_put(&p);

    KEXPECT(init_umount("/kt_ro", 0) == 0);
    KEXPECT(init_rmdir("/kt_ro") == 0);
}

KTEST(mount_umount_busy_and_detach)
{
    KASSERT(init_mkdir("/kt_busy", 0755) == 0);
    KASSERT(init_mount("kt_busy_src", "/kt_busy", "ramfs", 0, nullptr) == 0);
    KASSERT(init_mkdir("/kt_busy/keep", 0755) == 0);

    // a held reference makes it busy
    path held;
    KASSERT(kern_path("/kt_busy/keep", 0, &held) == 0);
    KEXPECT(init_umount("/kt_busy", 0) == -EBUSY);
    KEXPECT(exists("/kt_busy/keep"));
    // the expire mode marks first, and refuses while held
    KEXPECT(init_umount("/kt_busy", MNT_EXPIRE | MNT_DETACH) == -EINVAL);

    // a lazy unmount detaches at once; the holder keeps its view
    KEXPECT(init_umount("/kt_busy", MNT_DETACH) == 0);
    KEXPECT(!exists("/kt_busy/keep"));
    KEXPECT(real_mount(held.mnt)->mnt_ns == nullptr);
    KEXPECT(d_inode(held.dentry) != nullptr);
    path_put(&held);

    // expiry: the first call marks, the second unmounts
    KASSERT(init_mount("kt_busy_src2", "/kt_busy", "ramfs", 0, nullptr) == 0);
    KEXPECT(init_umount("/kt_busy", MNT_EXPIRE) == -EAGAIN);
    KEXPECT(init_umount("/kt_busy", MNT_EXPIRE) == 0);
    KEXPECT(mount_on("/kt_busy") == nullptr);
    KEXPECT(init_rmdir("/kt_busy") == 0);
}

KTEST(mount_stacked_on_same_point)
{
    KASSERT(init_mkdir("/kt_stack", 0755) == 0);
    KASSERT(init_mount("kt_s1", "/kt_stack", "ramfs", 0, nullptr) == 0);
    KASSERT(init_mkdir("/kt_stack/first", 0755) == 0);
    KASSERT(init_mount("kt_s2", "/kt_stack", "ramfs", 0, nullptr) == 0);
    // the newer mount covers the older one
    KEXPECT(!exists("/kt_stack/first"));
    KEXPECT(strcmp(mount_of("/kt_stack")->mnt_devname, "kt_s2") == 0);
    KEXPECT(init_umount("/kt_stack", 0) == 0);
    KEXPECT(exists("/kt_stack/first"));
    KEXPECT(init_rmdir("/kt_stack/first") == 0);
    KEXPECT(init_umount("/kt_stack", 0) == 0);
    KEXPECT(init_rmdir("/kt_stack") == 0);
}

KTEST(mount_propagation_shared_and_slave)
{
    KASSERT(init_mkdir("/kt_pa", 0755) == 0);
    KASSERT(init_mkdir("/kt_pb", 0755) == 0);
    KASSERT(init_mkdir("/kt_pc", 0755) == 0);
    KASSERT(init_mount("kt_prop", "/kt_pa", "ramfs", 0, nullptr) == 0);
    KASSERT(init_mkdir("/kt_pa/sub", 0755) == 0);
    KASSERT(init_mkdir("/kt_pa/sub2", 0755) == 0);
    KASSERT(init_mount(nullptr, "/kt_pa", nullptr, MS_SHARED, nullptr) == 0);
    mount *a = mount_of("/kt_pa");
    KASSERT(a && IS_MNT_SHARED(a) && a->mnt_group_id > 0);

    // a bind of a shared mount is its peer
    KASSERT(init_mount("/kt_pa", "/kt_pb", nullptr, MS_BIND, nullptr) == 0);
    mount *b = mount_of("/kt_pb");
    KEXPECT(b != a && b->mnt_group_id == a->mnt_group_id);

    // a third copy, made a slave of the group
    KASSERT(init_mount("/kt_pa", "/kt_pc", nullptr, MS_BIND, nullptr) == 0);
    KASSERT(init_mount(nullptr, "/kt_pc", nullptr, MS_SLAVE, nullptr) == 0);
    mount *c = mount_of("/kt_pc");
    KEXPECT(c->mnt_master != nullptr && !IS_MNT_SHARED(c));

    // a mount on one peer appears on the other peer and on the slave
    KASSERT(init_mount("kt_prop_sub", "/kt_pa/sub", "ramfs", 0, nullptr) == 0);
    mount *on_a = mount_on("/kt_pa/sub");
    mount *on_b = mount_on("/kt_pb/sub");
    mount *on_c = mount_on("/kt_pc/sub");
    KASSERT(on_a && on_b && on_c);
    KEXPECT(on_a != on_b && on_b != on_c);
    KEXPECT(on_a->mnt.mnt_sb == on_b->mnt.mnt_sb && on_b->mnt.mnt_sb == on_c->mnt.mnt_sb);
    // the copies of the peers are peers; the slave's copy is a slave
    KEXPECT(on_a->mnt_group_id && on_a->mnt_group_id == on_b->mnt_group_id);
    KEXPECT(on_c->mnt_master != nullptr);

    // the slave sends nothing back
    KASSERT(init_mount("kt_prop_sub2", "/kt_pc/sub2", "ramfs", 0, nullptr) == 0);
    KEXPECT(mount_on("/kt_pc/sub2") != nullptr);
    KEXPECT(mount_on("/kt_pa/sub2") == nullptr);
    KEXPECT(mount_on("/kt_pb/sub2") == nullptr);

    // an unmount propagates the same way
    KEXPECT(init_umount("/kt_pa/sub", 0) == 0);
    KEXPECT(mount_on("/kt_pb/sub") == nullptr);
    KEXPECT(mount_on("/kt_pc/sub") == nullptr);

    // more than one propagation type at once is refused
    KEXPECT(init_mount(nullptr, "/kt_pa", nullptr, MS_SHARED | MS_PRIVATE, nullptr) == -EINVAL);
    // a private mount keeps no group id
    KEXPECT(init_mount(nullptr, "/kt_pb", nullptr, MS_PRIVATE, nullptr) == 0);
    KEXPECT(mount_of("/kt_pb")->mnt_group_id == 0);

    KEXPECT(init_umount("/kt_pc/sub2", 0) == 0);
    KEXPECT(init_umount("/kt_pc", 0) == 0);
    KEXPECT(init_umount("/kt_pb", 0) == 0);
    KEXPECT(init_umount("/kt_pa", 0) == 0);
    KEXPECT(init_rmdir("/kt_pa") == 0);
    KEXPECT(init_rmdir("/kt_pb") == 0);
    KEXPECT(init_rmdir("/kt_pc") == 0);
}

KTEST(mount_copy_namespace)
{
    KASSERT(init_mkdir("/kt_ns", 0755) == 0);
    KASSERT(init_mount("kt_ns_src", "/kt_ns", "ramfs", 0, nullptr) == 0);

    mnt_namespace *ns = current->nsproxy->mnt_ns;
    mnt_namespace *copy = copy_mnt_ns(CLONE_NEW_MOUNT, ns, &init_user_ns, nullptr);
    KASSERT(!IS_ERR(copy));
    KEXPECT(copy != ns);
    KEXPECT(copy->mounts == ns->mounts);
    KEXPECT(copy->seq > ns->seq);
    // every mount of the copy belongs to it and mirrors one of the original
    mount *p = ns->root, *q = copy->root;
    int n = 0;
    while (p && q) {
        KEXPECT(q != p && q->mnt_ns == copy);
        KEXPECT(q->mnt.mnt_root == p->mnt.mnt_root && q->mnt.mnt_sb == p->mnt.mnt_sb);
        p = next_mnt(p, ns->root);
        q = next_mnt(q, copy->root);
        n++;
    }
    KEXPECT(p == nullptr && q == nullptr);
    KEXPECT(n == (int)ns->mounts);
    put_mnt_ns(copy);

    // without the flag the same namespace comes back with a reference
    mnt_namespace *same = copy_mnt_ns(0, ns, &init_user_ns, nullptr);
    KEXPECT(same == ns);
    put_mnt_ns(same);

    KEXPECT(init_umount("/kt_ns", 0) == 0);
    KEXPECT(init_rmdir("/kt_ns") == 0);
}

KTEST(mount_init_calls)
{
    // a FIFO ignores the device number; a regular file is refused
    KEXPECT(init_mknod("/kt_fifo", S_IFIFO | 0644, new_encode_dev(MKDEV(4, 5))) == 0);
    kstat st;
    KASSERT(init_stat("/kt_fifo", &st, 0) == 0);
    KEXPECT(S_ISFIFO(st.mode) && st.rdev == 0);
    KEXPECT(init_mknod("/kt_reg", S_IFREG | 0644, 0) == -EINVAL);
    // device numbers arrive in the old encoding
    KEXPECT(init_mknod("/kt_chr", S_IFCHR | 0600, new_encode_dev(MKDEV(300, 70000))) == 0);
    KASSERT(init_stat("/kt_chr", &st, 0) == 0);
    KEXPECT(S_ISCHR(st.mode) && MAJOR(st.rdev) == 300 && MINOR(st.rdev) == 70000);

    // links across mounts are refused
    KASSERT(init_mkdir("/kt_xdev", 0755) == 0);
    KASSERT(init_mount("kt_xdev_src", "/kt_xdev", "ramfs", 0, nullptr) == 0);
    KEXPECT(init_link("/kt_fifo", "/kt_xdev/link") == -EXDEV);
    KEXPECT(init_link("/kt_fifo", "/kt_fifo2") == 0);
    KASSERT(init_stat("/kt_fifo2", &st, 0) == 0);
    KEXPECT(st.nlink == 2);
    KEXPECT(init_umount("/kt_xdev", 0) == 0);

    KEXPECT(init_unlink("/kt_fifo") == 0);
    KEXPECT(init_unlink("/kt_fifo2") == 0);
    KEXPECT(init_unlink("/kt_chr") == 0);
    KEXPECT(init_rmdir("/kt_xdev") == 0);
}

// ---- the initial RAM file system against its manifest ----

// Lines of /ktest_manifest, written by tests/boot/mkinitrd.py, fields
// separated by tabs (names may hold spaces):
//   <type> <path> <mode octal> <uid> <gid> <mtime> [<extra>]
// type f (extra: size), d, l (extra: target), c and b (extra: major:minor),
// p, h (a hard link; extra: the other name of the inode).
static char *next_field(char **s)
{
    char *p = *s;
    char *start = p;
    while (*p && *p != '\t')
        p++;
    if (*p)
        *p++ = 0;
    *s = p;
    return start;
}

// Owner ids of a stat answer as plain numbers (kernel ids of the initial
// namespace).
[[maybe_unused]] static unsigned long id_val(unsigned int v) { return v; }
[[maybe_unused]] static unsigned long id_val(kuid_t v) { return __kuid_val(v); }
[[maybe_unused]] static unsigned long id_val(kgid_t v) { return __kgid_val(v); }

static void check_manifest_line(ktest_state *__kt, char *line)
{
    char *s = line;
    char *type = next_field(&s);
    char *name = next_field(&s);
    unsigned long mode = 0, uid = 0, gid = 0, mtime = 0;
    KASSERT(kstrtoul(next_field(&s), 8, &mode) == 0);
    KASSERT(kstrtoul(next_field(&s), 10, &uid) == 0);
    KASSERT(kstrtoul(next_field(&s), 10, &gid) == 0);
    KASSERT(kstrtoul(next_field(&s), 10, &mtime) == 0);
    char *extra = next_field(&s);

    kstat st;
    int err = init_stat(name, &st, AT_SYMLINK_NOFOLLOW);
    if (err) {
        pr_err("ktest: %s: stat %d\n", name, err);
        KEXPECT(err == 0);
        return;
    }
    bool ok = st.mode == mode && id_val(st.uid) == uid && id_val(st.gid) == gid &&
              (unsigned long)st.mtime.tv_sec == mtime;
    if (!ok)
        pr_err("ktest: %s: mode %o uid %u gid %u mtime %lld, manifest %lo %lu %lu %lu\n", name,
               st.mode, (unsigned)id_val(st.uid), (unsigned)id_val(st.gid), (long long)st.mtime.tv_sec, mode, uid,
               gid, mtime);
    KEXPECT(ok);

    switch (type[0]) {
    case 'f': {
        unsigned long size = 0;
        KEXPECT(kstrtoul(extra, 10, &size) == 0 && (unsigned long)st.size == size);
        break;
    }
    case 'l': {
        // the link leads to its target, and is as long as the target's text
        KEXPECT((size_t)st.size == strlen(extra));
        break;
    }
    case 'c':
    case 'b': {
        char *colon = strchr(extra, ':');
        KASSERT(colon != nullptr);
        *colon = 0;
        unsigned long major = 0, minor = 0;
        KEXPECT(kstrtoul(extra, 10, &major) == 0 && kstrtoul(colon + 1, 10, &minor) == 0);
        KEXPECT(MAJOR(st.rdev) == major && MINOR(st.rdev) == minor);
        break;
    }
    case 'h': {
        kstat other;
        KASSERT(init_stat(extra, &other, AT_SYMLINK_NOFOLLOW) == 0);
        KEXPECT(other.ino == st.ino && st.nlink >= 2);
        break;
    }
    default:
        break;
    }
}

KTEST(mount_initramfs_manifest)
{
    wait_for_initramfs();
    file *f = filp_open("/ktest_manifest", O_RDONLY, 0);
    if (IS_ERR(f))
        KSKIP("no manifest in the initial RAM file system");

    const size_t max = 64 * 1024;
    char *buf = (char *)kzalloc(max + 1, GFP_KERNEL);
    KASSERT(buf != nullptr);
    loff_t pos = 0;
    ssize_t total = 0;
    while ((size_t)total < max) {
        ssize_t n = kernel_read(f, buf + total, max - total, &pos);
        if (n <= 0)
            break;
        total += n;
    }
    fput(f);
    KEXPECT(total > 0);

    int lines = 0;
    for (char *line = buf, *next; line && *line; line = next) {
        next = strchr(line, '\n');
        if (next)
            *next++ = 0;
        if (!*line)
            continue;
        check_manifest_line(__kt, line);
        lines++;
    }
    pr_info("ktest: initramfs manifest: %d entries checked\n", lines);
    KEXPECT(lines > 0);
    kfree(buf);
}

// ---- user programs ----

static void mount_user_expect_pass(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status,
               ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

KTEST(mount_user_basic) { mount_user_expect_pass(__kt, "mount_basic"); }

KTEST(mount_user_newapi) { mount_user_expect_pass(__kt, "mount_newapi"); }

// ---- the /proc mount tables, read through an open file of their own ----


// Opens a mount table the way proc will; null when the file cannot be made.
static file *open_table(const file_operations *fops)
{
    file *f = anon_inode_getfile("[mounts]", fops, nullptr, O_RDONLY);
    if (IS_ERR(f))
        return nullptr;
    if (fops->open(file_inode(f), f)) {
        fput(f);
        return nullptr;
    }
    return f;
}

static ssize_t read_table(file *f, char *buf, size_t size)
{
    loff_t pos = 0;
    ssize_t total = 0, n;
    while ((size_t)total < size - 1 && (n = kernel_read(f, buf + total, size - 1 - total, &pos)) > 0)
        total += n;
    buf[total > 0 ? total : 0] = 0;
    return total;
}

// The table's release runs with the final put.
static void close_table(file *f) { fput(f); }

KTEST(mount_proc_tables)
{
    KASSERT(init_mkdir("/kt_tab", 0755) == 0);
    KASSERT(init_mkdir("/kt_tab/sp ace", 0755) == 0);
    KASSERT(init_mount("kt tab src", "/kt_tab/sp ace", "ramfs", MS_NOSUID | MS_NODEV, nullptr) == 0);

    file *f = open_table(&proc_mounts_operations);
    if (!f)
        KSKIP("no anonymous files to carry a mount table");
    char *buf = (char *)kzalloc(8192, GFP_KERNEL);
    KASSERT(buf != nullptr);
    KEXPECT(read_table(f, buf, 8192) > 0);
    // source and mount point escaped, the type, rw and the options
    KEXPECT(strstr(buf, "rootfs / rootfs rw") != nullptr);
    if (!strstr(buf, "kt\\040tab\\040src /kt_tab/sp\\040ace ramfs rw,nosuid,nodev,relatime 0 0\n"))
        pr_err("ktest: mounts table:\n%s", buf);
    KEXPECT(strstr(buf, "kt\\040tab\\040src /kt_tab/sp\\040ace ramfs rw,nosuid,nodev,relatime 0 0\n") != nullptr);
    close_table(f);

    f = open_table(&proc_mountinfo_operations);
    KASSERT(f != nullptr);
    // nothing changed since the open: readable only
    KEXPECT(f->f_op->poll(f, nullptr) == (EPOLLIN | EPOLLRDNORM));
    KEXPECT(read_table(f, buf, 8192) > 0);
    mount *m = mount_of("/kt_tab/sp ace");
    char want[96];
    snprintf(want, sizeof(want), "%d %d ", m->mnt_id, m->mnt_parent->mnt_id);
    KEXPECT(strstr(buf, want) != nullptr);
    KEXPECT(strstr(buf, " / /kt_tab/sp\\040ace rw,nosuid,nodev,relatime - ramfs kt\\040tab\\040src rw") != nullptr);
    // a mount event is reported once
    KEXPECT(init_mount(nullptr, "/kt_tab/sp ace", nullptr, MS_SHARED, nullptr) == 0);
    KEXPECT(f->f_op->poll(f, nullptr) == (EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
    KEXPECT(f->f_op->poll(f, nullptr) == (EPOLLIN | EPOLLRDNORM));
    close_table(f);

    f = open_table(&proc_mountstats_operations);
    KASSERT(f != nullptr);
    KEXPECT(read_table(f, buf, 8192) > 0);
    KEXPECT(strstr(buf, "device kt\\040tab\\040src mounted on /kt_tab/sp\\040ace with fstype ramfs\n") != nullptr);
    close_table(f);
    kfree(buf);

    KEXPECT(init_umount("/kt_tab/sp ace", 0) == 0);
    KEXPECT(init_rmdir("/kt_tab/sp ace") == 0);
    KEXPECT(init_rmdir("/kt_tab") == 0);
}
