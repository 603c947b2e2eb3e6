// Open files and descriptor tables: table growth, duplication and closing
// rules, the character-device registry and lookup, and sequential files
// read in small pieces.
#include <ovrel/ktest.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/cdev.h>
#include <ovrel/stat.h>
#include <ovrel/seq_file.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/uio.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kthread.h>
#include <ovrel/completion.h>

namespace {

// Runs the test on a private copy of the caller's table, so that the
// descriptors it opens never mix with the caller's.
struct private_files {
    files_struct *saved = nullptr, *mine = nullptr;
    bool ok() const { return mine != nullptr; }
    private_files()
    {
        if (!current->files)
            return;
        files_struct *f = dup_fd(current->files, 1, 0);
        if (IS_ERR(f))
            return;
        mine = f;
        task_lock(current);
        saved = current->files;
        current->files = mine;
        task_unlock(current);
        // the copy holds the caller's descriptors: start from an empty table
        (void)__close_range(0, ~0U, 0); // closing a whole table cannot fail
    }
    ~private_files()
    {
        if (!mine)
            return;
        task_lock(current);
        current->files = saved;
        task_unlock(current);
        put_files_struct(mine);
    }
};

// A file that was never opened: enough for the table rules, and released
// without any file-system method.
struct file *blank_file(void) { return alloc_empty_file(O_RDONLY, current_cred()); }

// Installs a blank file at the lowest free number (limit: nofile).
int install_blank(unsigned long nofile = 4096)
{
    struct file *f = blank_file();
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int fd = __get_unused_fd_flags(0, nofile);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned int)fd, f);
    return fd;
}

} // namespace

KTEST(files_alloc_put)
{
    struct file *f = blank_file();
    KASSERT(!IS_ERR(f));
    KEXPECT(file_count(f) == 1);
    KEXPECT((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ);
    get_file(f);
    fput(f);
    KEXPECT(file_count(f) == 1);
    // the last put of a kernel thread goes through the delayed list
    fput(f);
    flush_delayed_fput();
    // access bits from the open flags: O_WRONLY writes, O_RDWR both
    struct file *w = alloc_empty_file(O_WRONLY, current_cred());
    struct file *rw = alloc_empty_file(O_RDWR, current_cred());
    KASSERT(!IS_ERR(w) && !IS_ERR(rw));
    KEXPECT((w->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_WRITE);
    KEXPECT((rw->f_mode & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE));
    fput(w);
    fput(rw);
    flush_delayed_fput();
}

namespace {
int releases;
int count_release(struct inode *, struct file *)
{
    releases++;
    return 0;
}
const file_operations release_fops = {.release = count_release};

// An opened file on a bare inode: release is the only method it has.
struct file *opened_file(struct inode *inode)
{
    struct file *f = blank_file();
    if (IS_ERR(f))
        return nullptr;
    f->f_inode = inode;
    f->f_op = &release_fops;
    f->f_mode |= FMODE_OPENED;
    return f;
}

completion sync_put_done;
int sync_put_thread(void *data)
{
    // a kernel thread may release at once
    __fput_sync((struct file *)data);
    complete(&sync_put_done);
    return 0;
}
} // namespace

KTEST(files_release_paths)
{
    struct inode *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(inode);
    inode->i_mode = S_IFREG | 0600;
    releases = 0;
    struct file *f = opened_file(inode);
    KASSERT(f);
    // not a kernel thread: the release waits for the delayed list
    fput(f);
    KEXPECT(releases == 0);
    flush_delayed_fput();
    KEXPECT(releases == 1);
    // a file that never opened is freed without its release
    struct file *never = blank_file();
    KASSERT(!IS_ERR(never));
    never->f_op = &release_fops;
    fput(never);
    flush_delayed_fput();
    KEXPECT(releases == 1);
    // a kernel thread's synchronous put releases before it returns
    f = opened_file(inode);
    KASSERT(f);
    init_completion(&sync_put_done);
    task_struct *t = kthread_run(sync_put_thread, f, "kt_fput");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&sync_put_done);
    KEXPECT(releases == 2);
    kfree(inode);
}

KTEST(files_table_grows)
{
    private_files pf;
    KASSERT(pf.ok());
    files_struct *files = current->files;
    KEXPECT(files_fdtable(files)->max_fds == NR_OPEN_DEFAULT);
    int fd = -1;
    for (int i = 0; i < 64; i++)
        fd = install_blank();
    KEXPECT(fd == 63);
    KEXPECT(files_fdtable(files)->max_fds == 64);
    fd = install_blank();
    KEXPECT(fd == 64);
    KEXPECT(files_fdtable(files)->max_fds == 128);
    while (fd < 1024 && fd >= 0)
        fd = install_blank();
    KEXPECT(fd == 1024);
    KEXPECT(files_fdtable(files)->max_fds == 2048);
    // the lowest free number is reused first
    KEXPECT(close_fd(7) == 0);
    KEXPECT(close_fd(7) == -EBADF);
    KEXPECT(install_blank() == 7);
    // the limit passed in bounds the numbers handed out
    KEXPECT(__get_unused_fd_flags(0, 1025) == -EMFILE);
    struct file *f = fget(1000);
    KEXPECT(f != nullptr);
    if (f)
        fput(f);
    KEXPECT(fget(5000) == nullptr);
    KEXPECT(__close_range(0, ~0U, 0) == 0);
    KEXPECT(fget(1000) == nullptr);
    flush_delayed_fput();
}

KTEST(files_dup_rules)
{
    private_files pf;
    KASSERT(pf.ok());
    int a = install_blank();
    KASSERT(a == 0);
    struct file *fa = fget((unsigned int)a);
    KASSERT(fa);
    // dup3 onto itself is refused; onto a free number it installs the file
    KEXPECT(ksys_dup3(0, 0, 0) == -EINVAL);
    KEXPECT(ksys_dup3(0, 5, O_CLOEXEC) == 5);
    KEXPECT(get_close_on_exec(5));
    KEXPECT(ksys_dup3(0, 6, 0) == 6);
    KEXPECT(!get_close_on_exec(6));
    KEXPECT(ksys_dup3(9, 6, 0) == -EBADF);
    KEXPECT(ksys_dup3(0, 6, 0x1) == -EINVAL);
    // f_dupfd takes the lowest free number at or above the start
    KEXPECT(f_dupfd(3, fa, 0) == 3);
    KEXPECT(f_dupfd(3, fa, 0) == 4);
    KEXPECT(f_dupfd(5, fa, O_CLOEXEC) == 7);
    KEXPECT(get_close_on_exec(7));
    // a number reserved by an open in progress cannot be a dup target
    int reserved = get_unused_fd_flags(0);
    KASSERT(reserved == 1);
    KEXPECT(ksys_dup3(0, (unsigned int)reserved, 0) == -EBUSY);
    // a copy of the table does not carry the reservation
    files_struct *copy = dup_fd(current->files, 1, 0);
    KASSERT(!IS_ERR(copy));
    KEXPECT(!test_bit(1, files_fdtable(copy)->open_fds));
    KEXPECT(test_bit(0, files_fdtable(copy)->open_fds));
    KEXPECT(files_lookup_fd_raw(copy, 5) == fa);
    put_files_struct(copy);
    put_unused_fd((unsigned int)reserved);
    KEXPECT(file_count(fa) == 1 + 6); // ours, fd 0, 3, 4, 5, 6, 7
    fput(fa);
    KEXPECT(__close_range(0, ~0U, 0) == 0);
    flush_delayed_fput();
}

KTEST(files_close_range)
{
    private_files pf;
    KASSERT(pf.ok());
    for (int i = 0; i < 12; i++)
        KASSERT(install_blank() == i);
    KEXPECT(__close_range(5, 4, 0) == -EINVAL);
    KEXPECT(__close_range(0, 1, 0x1) == -EINVAL);
    KEXPECT(__close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0);
    KEXPECT(!get_close_on_exec(2));
    KEXPECT(get_close_on_exec(3) && get_close_on_exec(11));
    // the marked ones close at exec, the others stay
    do_close_on_exec(current->files);
    KEXPECT(files_lookup_fd_raw(current->files, 2) != nullptr);
    KEXPECT(files_lookup_fd_raw(current->files, 3) == nullptr);
    KEXPECT(files_lookup_fd_raw(current->files, 11) == nullptr);
    KEXPECT(__close_range(1, 1, 0) == 0);
    KEXPECT(files_lookup_fd_raw(current->files, 1) == nullptr);
    KEXPECT(files_lookup_fd_raw(current->files, 0) != nullptr);
    // unsharing: a shared table is copied without the range
    atomic_inc(&current->files->count);
    files_struct *shared = current->files;
    KEXPECT(__close_range(0, 0, CLOSE_RANGE_UNSHARE) == 0);
    KEXPECT(current->files != shared);
    KEXPECT(files_lookup_fd_raw(current->files, 0) == nullptr);
    KEXPECT(files_lookup_fd_raw(current->files, 2) != nullptr);
    KEXPECT(files_lookup_fd_raw(shared, 0) != nullptr);
    // the copy is ours now: the private table goes with the guard
    files_struct *copy = current->files;
    task_lock(current);
    current->files = shared;
    task_unlock(current);
    put_files_struct(copy);
    KEXPECT(__close_range(0, ~0U, 0) == 0);
    flush_delayed_fput();
}

// ---- character devices ----


namespace {
int chr_opens;
int chr_open(struct inode *inode, struct file *f)
{
    chr_opens++;
    return 0;
}
const file_operations chr_fops = {.open = chr_open};
} // namespace

KTEST(files_chrdev_registry)
{
    const unsigned int major = 200;
    KEXPECT(register_chrdev_region(MKDEV(major, 0), 10, "kt_a") == 0);
    KEXPECT(register_chrdev_region(MKDEV(major, 10), 10, "kt_b") == 0);
    KEXPECT(register_chrdev_region(MKDEV(major, 5), 10, "kt_c") == -EBUSY);
    // one major holds at most 2^20 minors
    dev_t big;
    KEXPECT(alloc_chrdev_region(&big, 0, 0x100001, "kt_big") == -EINVAL);
    KEXPECT(__register_chrdev(major + 1, 1, 0x100000, "kt_big", &chr_fops) == -EINVAL);
    // /proc/devices lists a major once per range
    seq_file m = {};
    char text[256];
    m.buf = text;
    m.size = sizeof(text);
    chrdev_show(&m, major);
    text[m.count] = 0;
    KEXPECT(strcmp(text, "200 kt_a\n200 kt_b\n") == 0);
    unregister_chrdev_region(MKDEV(major, 0), 10);
    unregister_chrdev_region(MKDEV(major, 10), 10);
    m.count = 0;
    chrdev_show(&m, major);
    KEXPECT(m.count == 0);

    // dynamic majors come from the top of the band down
    dev_t d1 = 0, d2 = 0;
    KASSERT(alloc_chrdev_region(&d1, 0, 1, "kt_dyn1") == 0);
    KASSERT(alloc_chrdev_region(&d2, 0, 1, "kt_dyn2") == 0);
    KEXPECT(MAJOR(d1) <= 254 && MAJOR(d1) >= 234);
    KEXPECT(MAJOR(d2) < MAJOR(d1));
    unregister_chrdev_region(d1, 1);
    unregister_chrdev_region(d2, 1);
}

KTEST(files_chrdev_open)
{
    int major = __register_chrdev(0, 0, 4, "kt_chr", &chr_fops);
    KASSERT(major > 0);
    struct inode *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(inode);
    inode->i_mode = S_IFCHR | 0600;
    inode->i_rdev = MKDEV((unsigned int)major, 2);
    INIT_LIST_HEAD(&inode->i_devices);
    inode->i_mapping = &inode->i_data;
    struct file *f = blank_file();
    KASSERT(!IS_ERR(f));
    f->f_op = &def_chr_fops;
    chr_opens = 0;
    KEXPECT(chrdev_open(inode, f) == 0);
    KEXPECT(f->f_op == &chr_fops);
    KEXPECT(chr_opens == 1);
    KEXPECT(inode->i_cdev != nullptr);
    // the second open finds the cdev cached in the inode
    struct file *g = blank_file();
    KASSERT(!IS_ERR(g));
    g->f_op = &def_chr_fops;
    KEXPECT(chrdev_open(inode, g) == 0);
    KEXPECT(chr_opens == 2);
    cdev_put(inode->i_cdev);
    cdev_put(inode->i_cdev);
    // a number nobody serves
    inode->i_rdev = MKDEV((unsigned int)major, 9);
    cd_forget(inode);
    struct file *h = blank_file();
    KASSERT(!IS_ERR(h));
    h->f_op = &def_chr_fops;
    KEXPECT(chrdev_open(inode, h) == -ENXIO);
    __unregister_chrdev((unsigned int)major, 0, 4, "kt_chr");
    f->f_op = g->f_op = h->f_op = nullptr;
    fput(f);
    fput(g);
    fput(h);
    flush_delayed_fput();
    kfree(inode);
}

// ---- sequential files ----

namespace {
// Records "line N: ..." for N below the private count; record 3 is 5000
// bytes long, so the first buffer overflows on it.
void *gen_start(seq_file *m, loff_t *pos) { return *pos < (loff_t)(uintptr_t)m->private_data ? (void *)(uintptr_t)(*pos + 1) : nullptr; }
void *gen_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return gen_start(m, pos);
}
void gen_stop(seq_file *m, void *v) {}
int gen_show(seq_file *m, void *v)
{
    long n = (long)(uintptr_t)v - 1;
    seq_printf(m, "line %ld:", n);
    if (n == 3) {
        for (int i = 0; i < 500; i++)
            seq_puts(m, "0123456789");
    }
    seq_putc(m, '\n');
    return 0;
}
const seq_operations gen_ops = {.start = gen_start, .stop = gen_stop, .next = gen_next, .show = gen_show};

// Reads the whole file in chunks of chunk bytes from position pos.
size_t read_all(struct file *f, char *out, size_t cap, size_t chunk, loff_t pos = 0)
{
    size_t total = 0;
    while (total < cap) {
        kvec v = {out + total, min(chunk, cap - total)};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, v.iov_len);
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_pos = pos;
        ssize_t n = seq_read_iter(&k, &it);
        if (n <= 0)
            break;
        pos = k.ki_pos;
        total += (size_t)n;
    }
    return total;
}
} // namespace

KTEST(files_seq_read)
{
    struct file *f = blank_file();
    KASSERT(!IS_ERR(f));
    KASSERT(seq_open(f, &gen_ops) == 0);
    seq_file *m = (seq_file *)f->private_data;
    m->private_data = (void *)(uintptr_t)6;
    const size_t cap = 8192;
    char *whole = (char *)kmalloc(cap, GFP_KERNEL), *bytes = (char *)kmalloc(cap, GFP_KERNEL);
    KASSERT(whole && bytes);
    size_t n = read_all(f, whole, cap, cap);
    // 6 records, one of them 5000 bytes long, read intact
    KEXPECT(n == 5 * 8 + 8 + 5000);
    KEXPECT(m->size == 8192);
    KEXPECT(memcmp(whole, "line 0:\nline 1:\n", 16) == 0);
    // one byte at a time gives the same text
    size_t n1 = read_all(f, bytes, cap, 1);
    KEXPECT(n1 == n && memcmp(whole, bytes, n) == 0);
    // small odd chunks as well
    size_t n7 = read_all(f, bytes, cap, 7);
    KEXPECT(n7 == n && memcmp(whole, bytes, n) == 0);
    // a read in the middle of a record replays the iterator to it
    size_t mid = read_all(f, bytes, cap, cap, 20);
    KEXPECT(mid == n - 20 && memcmp(whole + 20, bytes, mid) == 0);
    // seeking: SEEK_END is refused, SEEK_SET replays
    KEXPECT(seq_lseek(f, 0, SEEK_END) == -EINVAL);
    KEXPECT(seq_lseek(f, 33, SEEK_SET) == 33);
    KEXPECT(f->f_pos == 33);
    KEXPECT(seq_lseek(f, -40, SEEK_CUR) == -EINVAL);
    kfree(whole);
    kfree(bytes);
    seq_release(nullptr, f);
    f->private_data = nullptr;
    fput(f);
    flush_delayed_fput();
}

KTEST(files_seq_output)
{
    char text[64];
    seq_file m = {};
    m.buf = text;
    m.size = sizeof(text);
    struct {
        void (*put)(seq_file *);
        const char *want;
    } cases[] = {
        {[](seq_file *s) { seq_put_decimal_ull_width(s, "", 42, 5); }, "   42"},
        {[](seq_file *s) { seq_put_hex_ll(s, nullptr, 0x1f, 4); }, "001f"},
        {[](seq_file *s) { seq_put_hex_ll(s, nullptr, 0, 0); }, "0"},
        {[](seq_file *s) { seq_put_decimal_ll(s, " ", -17); }, " -17"},
        {[](seq_file *s) { seq_put_decimal_ull(s, ", ", 0); }, ", 0"},
        {[](seq_file *s) {
             seq_setwidth(s, 6);
             seq_puts(s, "ab");
             seq_pad(s, '|');
         },
         "ab    |"},
    };
    for (auto &c : cases) {
        m.count = 0;
        c.put(&m);
        text[m.count] = 0;
        KEXPECT(strcmp(text, c.want) == 0);
    }
    // a full buffer marks the overflow instead of writing part
    m.count = 0;
    for (int i = 0; i < 10; i++)
        seq_puts(&m, "0123456789");
    KEXPECT(seq_has_overflowed(&m));
    m.count = 0;
    KEXPECT(seq_write(&m, text, 64) == -1);
    // mangle_path writes escaped characters as octal
    char p[32] = "\0\0\0\0\0\0\0\0a b";
    char *end = mangle_path(p, p + 8, " \t\n\\");
    KASSERT(end);
    *end = 0;
    KEXPECT(strcmp(p, "a\\040b") == 0);
}
