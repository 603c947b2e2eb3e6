// The proc entry registry through a real proc mount: names refused and
// accepted, directory order, removal while a file is open, permanent
// entries, and a user program reading the system files.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/proc_fs.h>
#include <ovrel/seq_file.h>
#include <ovrel/string.h>
#include <ovrel/task_work.h>
#include "ktest_user.h"

namespace {

constexpr const char *KT_PROC = "/ktproc";

bool proc_mount_here()
{
    int err = init_mkdir(KT_PROC, 0755);
    if (err && err != -EEXIST)
        return false;
    return init_mount("proc", KT_PROC, "proc", 0, nullptr) == 0;
}

// The test task's closed files are put on its way back to user space, which
// it never takes: put them now.
bool proc_umount_here()
{
    task_work_run();
    flush_delayed_fput();
    return init_umount(KT_PROC, 0) == 0;
}

// Reads up to size-1 bytes of a file under the test mount; the length or an error.
long proc_slurp(const char *path, char *buf, size_t size)
{
    file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    long total = 0, n;
    while (total < (long)size - 1 && (n = kernel_read(f, buf + total, size - 1 - (size_t)total, &pos)) > 0)
        total += n;
    buf[total] = 0;
    (void)filp_close(f, nullptr); // read-only file: nothing to flush
    return total;
}

struct name_list {
    dir_context ctx;
    char names[8][24];
    int count;
};

bool collect_name(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
{
    name_list *l = container_of(ctx, name_list, ctx);
    if (l->count < 8 && len < 24) {
        memcpy(l->names[l->count], name, (size_t)len);
        l->names[l->count][len] = 0;
    }
    l->count++;
    return true;
}

int kt_show(seq_file *m, void *v)
{
    seq_puts(m, (const char *)m->private_data);
    return 0;
}

// A file that counts its releases and can hold a reader inside.
int kt_releases;
ssize_t kt_read_iter(kiocb *iocb, iov_iter *to) { return 0; }
int kt_release(inode *inode, file *f)
{
    kt_releases++;
    return 0;
}
const proc_ops kt_ops = {
    .proc_read_iter = kt_read_iter,
    .proc_release = kt_release,
};

} // namespace

// Names the registry refuses or accepts, and where the name is kept.
KTEST(proc_registry_names)
{
    static const struct {
        const char *name;
        bool made;
    } cases[] = {
        {"0", false},      {"123", false},   {"0123", true}, {"12a", true},
        {".", false},      {"..", false},    {"nodir/x", false},
    };
    for (const auto &c : cases) {
        proc_dir_entry *p = proc_create_single_data(c.name, 0, nullptr, kt_show, (void *)"x\n");
        KEXPECT((p != nullptr) == c.made);
        if (p)
            remove_proc_entry(c.name, nullptr);
    }
    proc_dir_entry *dir = proc_mkdir("ktreg", nullptr);
    KASSERT(dir);
    proc_dir_entry *a = proc_create_single_data("abcdefghijklmno", 0, dir, kt_show, (void *)"x\n");
    proc_dir_entry *b = proc_create_single_data("abcdefghijklmnop", 0, dir, kt_show, (void *)"x\n");
    KASSERT(a && b);
    KEXPECT(a->name == a->inline_name && a->name_len == 15);
    KEXPECT(b->name != b->inline_name && b->name_len == 16);
    // a second registration of one name is refused; the first stays intact
    KEXPECT(!proc_create_single_data("abcdefghijklmno", 0, dir, kt_show, (void *)"y\n"));
    static char longname[257];
    memset(longname, 'n', 256);
    longname[256] = 0;
    KEXPECT(!proc_mkdir(longname, dir));
    longname[255] = 0;
    proc_dir_entry *l = proc_mkdir(longname, dir);
    KEXPECT(l);
    // a two-component name resolves through the directory
    KEXPECT(proc_create_single_data("ktreg/sub", 0, nullptr, kt_show, (void *)"x\n"));
    KEXPECT(remove_proc_subtree("ktreg", nullptr) == 0);
    KEXPECT(remove_proc_subtree("ktreg", nullptr) == -ENOENT);
    KEXPECT(name_to_int("4294967295", 10) == ~0U && name_to_int("429496729", 9) == 429496729U);
    KEXPECT(name_to_int("", 0) == ~0U && name_to_int("01", 2) == ~0U && name_to_int("0", 1) == 0);
}

// Lookup and listing through a mount: order by length then bytes, and the
// text of a single-show file.
KTEST(proc_lookup_and_listing)
{
    KASSERT(proc_mount_here());
    proc_dir_entry *dir = proc_mkdir("ktlist", nullptr);
    KASSERT(dir);
    KASSERT(proc_create_single_data("bb", 0, dir, kt_show, (void *)"bee\n"));
    KASSERT(proc_create_single_data("a", 0, dir, kt_show, (void *)"ay\n"));
    KASSERT(proc_create_single_data("ccc", 0, dir, kt_show, (void *)"sea\n"));

    file *f = filp_open("/ktproc/ktlist", O_RDONLY | O_DIRECTORY, 0);
    KASSERT(!IS_ERR(f));
    name_list l = {};
    l.ctx.actor = collect_name;
    KEXPECT(iterate_dir(f, &l.ctx) >= 0);
    (void)filp_close(f, nullptr); // directory: nothing to flush
    KEXPECT(l.count == 5);
    KEXPECT(!strcmp(l.names[0], ".") && !strcmp(l.names[1], ".."));
    KEXPECT(!strcmp(l.names[2], "a") && !strcmp(l.names[3], "bb") && !strcmp(l.names[4], "ccc"));

    static char buf[64];
    KEXPECT(proc_slurp("/ktproc/ktlist/bb", buf, sizeof(buf)) == 4 && !strcmp(buf, "bee\n"));
    KEXPECT(proc_slurp("/ktproc/ktlist/zz", buf, sizeof(buf)) == -ENOENT);
    KEXPECT(remove_proc_subtree("ktlist", nullptr) == 0);
    KEXPECT(proc_slurp("/ktproc/ktlist/bb", buf, sizeof(buf)) == -ENOENT);
    KEXPECT(proc_umount_here());
}

// Removing an entry while a file is open: the release runs once, at removal;
// later calls fail with EIO, seeks are refused (no lseek: ESPIPE), and a new
// open finds nothing.
KTEST(proc_remove_while_open)
{
    KASSERT(proc_mount_here());
    KASSERT(proc_create("ktopen", 0444, nullptr, &kt_ops));
    kt_releases = 0;
    file *f = filp_open("/ktproc/ktopen", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    char c;
    loff_t pos = 0;
    KEXPECT(kernel_read(f, &c, 1, &pos) == 0);
    KEXPECT(vfs_llseek(f, 0, SEEK_SET) == -ESPIPE);
    remove_proc_entry("ktopen", nullptr);
    KEXPECT(kt_releases == 1);
    KEXPECT(kernel_read(f, &c, 1, &pos) == -EIO);
    (void)filp_close(f, nullptr); // nothing to flush
    KEXPECT(kt_releases == 1);
    file *g = filp_open("/ktproc/ktopen", O_RDONLY, 0);
    KEXPECT(IS_ERR(g) && PTR_ERR(g) == -ENOENT);
    if (!IS_ERR(g))
        (void)filp_close(g, nullptr); // unexpected success
    KEXPECT(proc_umount_here());
}

// Permanent entries stay: remove_proc_entry warns and keeps it,
// remove_proc_subtree answers EINVAL.
KTEST(proc_permanent_entries_stay)
{
    remove_proc_entry("meminfo", nullptr);
    KEXPECT(remove_proc_subtree("version", nullptr) == -EINVAL);
    KASSERT(proc_mount_here());
    static char buf[2048];
    KEXPECT(proc_slurp("/ktproc/meminfo", buf, sizeof(buf)) > 0 && !strncmp(buf, "MemTotal:", 9));
    KEXPECT(proc_slurp("/ktproc/version", buf, sizeof(buf)) > 0);
    KEXPECT(proc_umount_here());
}

// A user program mounts proc and reads what it serves.
KTEST(proc_user_reads_files)
{
    int err = init_mkdir("/proc", 0555);
    KASSERT(err == 0 || err == -EEXIST);
    int status;
    KEXPECT(ktest_user_run_named("proc_files", &status) == 0);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
    if (ktest_wexitstatus(status))
        printk("proc_files: check %d failed\n", ktest_wexitstatus(status));
}
