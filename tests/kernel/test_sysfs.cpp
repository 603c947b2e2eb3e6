// kernfs trees built directly (lookups, ids, paths, renames, activation,
// removal while files are open and while callbacks run) and sysfs objects
// seen through a mount of "sysfs": attribute groups with visibility,
// binary attributes, reads in small chunks, writes reaching store, links,
// renames and moves, and listings.
#include <ovrel/ktest.h>
#include <ovrel/kernfs.h>
#include <ovrel/sysfs.h>
#include <ovrel/kobject.h>
#include <ovrel/fs.h>
#include <ovrel/dcache.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/file.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/statfs.h>
#include <ovrel/stat.h>
#include <uapi/ovrel/stat.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/task_work.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/kthread.h>
#include <ovrel/poll.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/xattr.h>
#include <ovrel/user_namespace.h>
#include <ovrel/slab.h>
#include <uapi/ovrel/fcntl.h>
#include "ktest_user.h"
#include "../../fs/kernfs/kernfs-internal.h"

namespace {

// Builds kernfs and sysfs trees inside the kernel and checks them through return codes, node
// fields and file access under a mount point. Some cases work on nodes directly; others go through
// the sysfs mount that mount_sysfs makes once and leaves in place. Callbacks record what reached
// them in file-scope counters and buffers, which the cases compare after reading or writing a
// file. Several cases share ktest_obj and its attributes, so a case has to remove the directory
// before another can create it again. Cases that start threads hand them static structures and
// wait on completions before reading the results.
constexpr const char *MNT = "/ktest_sysfs";

// The last fput only queues the real release, either as task work or on the delayed list. Running
// both queues here makes the release finish before the caller checks counters, removes nodes or
// unmounts.
void release_now(void)
{
    task_work_run();
    flush_delayed_fput();
}

// Mounts sysfs at MNT once for all cases.
bool mount_sysfs(void)
{
    // Kept across cases, so later callers return at once. It is set only after the mount
    // succeeded, so a failed attempt is tried again by the next case.
    static bool mounted;
    if (mounted)
        return true;
    int err = init_mkdir(MNT, 0755);
    // The directory may be left from an earlier attempt, so -EEXIST counts as success.
    if (err && err != -EEXIST)
        return false;
    if (init_mount("sysfs", MNT, "sysfs", 0, nullptr))
        return false;
    mounted = true;
    return true;
}

// Reads a whole file in chunks of `chunk` bytes; the length or an error.
ssize_t read_file(const char *name, char *buf, size_t size, size_t chunk)
{
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t total = 0;
    for (;;) {
        // One byte of buf is held back for the terminator. With size 256 and chunk 64 the requests
        // are 64, 64, 64 and 63 if the file keeps filling them; then want is 0 and the loop ends.
        // size must be at least 1, or the subtraction wraps.
        size_t want = chunk < size - 1 - (size_t)total ? chunk : size - 1 - (size_t)total;
        if (!want)
            break;
        ssize_t n = kernel_read(f, buf + total, want, &pos);
        // kernel_read advances pos, so the next round continues where this one stopped.
        if (n < 0) {
            // An error replaces the bytes counted so far, and buf is then left without a
            // terminator.
            total = n;
            break;
        }
        if (!n)
            break;
        total += n;
    }
    if (total >= 0)
        buf[total] = 0;
    fput(f);
    release_now();
    return total;
}

// Makes a single kernel_write at pos and returns its result unchanged, so a caller sees a short
// count or an error from the file. An error from opening comes back through the same return value.
ssize_t write_file(const char *name, const char *text, size_t len, loff_t pos)
{
    file *f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = kernel_write(f, text, len, &pos);
    fput(f);
    release_now();
    return n;
}

// Looks the name up without following a link in the last component, so a symbolic link counts as
// existing by itself, whatever its target.
bool exists(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return false;
    path_put(&p);
    return true;
}

// Returns type and permission bits together; callers mask with S_IFMT or 07777. A failed lookup
// gives 0, which matches none of the modes the cases expect.
umode_t mode_of(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return 0;
    kstat st = {};
    int err = vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
    path_put(&p);
    return err ? 0 : (umode_t)st.mode;
}

// The body of a symbolic link, into buf.
int link_body(const char *name, char *buf, size_t size)
{
    path p;
    int err = kern_path(name, 0, &p);
    if (err)
        return err;
    // The inode is borrowed from the dentry, so the path reference has to be held until the body
    // has been copied.
    inode *inode = d_inode(p.dentry);
    // get_link may leave a cleanup in done that frees the body. It therefore runs after strscpy,
    // and the error branch has nothing to run.
    delayed_call done = {};
    const char *body = inode->i_op->get_link ? inode->i_op->get_link(p.dentry, inode, &done)
                                             : (const char *)ERR_PTR(-EINVAL);
    if (IS_ERR(body)) {
        path_put(&p);
        return (int)PTR_ERR(body);
    }
    strscpy(buf, body, size);
    do_delayed_call(&done);
    path_put(&p);
    return 0;
}

// The names of a directory, in listing order, separated by spaces.
struct list_ctx {
    // iterate_dir passes this member to the actor, which gets back to the surrounding list_ctx
    // with container_of.
    dir_context ctx;
    char *out;
    size_t size;
};
// Appends one name to out; returning true asks for the next entry. The end of the text is found
// with strlen, so out must hold a terminated string before the first call. Once out is full,
// further names are cut off without an error.
bool list_actor(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
{
    list_ctx *l = container_of(ctx, list_ctx, ctx);
    size_t used = strlen(l->out);
    if (len == 1 && name[0] == '.')
        return true;
    if (len == 2 && name[0] == '.' && name[1] == '.')
        return true;
    // The name comes with a length and need not be terminated, hence the precision. The space is
    // put before a name, so the list neither starts nor ends with one, which contains_word relies
    // on.
    scnprintf(l->out + used, l->size - used, "%s%.*s", used ? " " : "", len, name);
    return true;
}
int list_dir(const char *name, char *out, size_t size)
{
    file *f = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    // Gives the actor an empty string to append to, and leaves a valid empty list if the iteration
    // fails.
    out[0] = 0;
    list_ctx l = {{list_actor, 0}, out, size};
    int err = iterate_dir(f, &l.ctx);
    fput(f);
    release_now();
    return err;
}

// Accepts a hit only when it is bounded by spaces or the ends of the list. In "to_child child",
// the word "child" is first found at index 3 after an underscore and rejected, then at index 9
// after a space and accepted. word must not be empty, since the search steps forward by its
// length.
bool contains_word(const char *list, const char *word)
{
    size_t n = strlen(word);
    for (const char *p = list; (p = strstr(p, word)); p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0))
            return true;
    return false;
}

} // namespace

// ---- kernfs trees built directly ------------------------------------------------------------

KTEST(sysfs_kernfs_tree)
{
    kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
    KASSERT(!IS_ERR(root));
    kernfs_node *top = kernfs_root_to_node(root);
    kernfs_node *a = kernfs_create_dir(top, "a", 0755, nullptr);
    kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
    kernfs_node *c = kernfs_create_dir(top, "c", 0755, nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    // Static, because the file node keeps using the operations after its creation. An empty table
    // is enough here, as the file is never opened.
    static const kernfs_ops no_ops = {};
    kernfs_node *f = __kernfs_create_file(b, "f", 0644, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 4096, &no_ops,
                                          nullptr, nullptr);
    KASSERT(!IS_ERR(f));
    kernfs_node *l = kernfs_create_link(c, "to_f", f);
    KASSERT(!IS_ERR(l));
    // Only directories count: top holds a and c, and a holds b. The link inside c is left out, as
    // the count of 1 for c after the move below shows.
    KEXPECT(top->dir.subdirs == 2 && a->dir.subdirs == 1);

    // duplicates, lookups and walks
    kernfs_node *dup = kernfs_create_dir(top, "a", 0755, nullptr);
    KEXPECT(PTR_ERR(dup) == -EEXIST);
    // The leading slash and the doubled one are skipped. A successful walk returns a reference,
    // which the kernfs_put below gives back; a failed one returns null and leaves nothing to put.
    kernfs_node *w = kernfs_walk_and_get(top, "/a//b/f");
    KEXPECT(w == f);
    kernfs_put(w);
    KEXPECT(kernfs_walk_and_get(top, "a/x") == nullptr);
    w = kernfs_find_and_get(a, "b");
    KEXPECT(w == b);
    kernfs_put(w);

    // ids: unique, found while active
    KEXPECT(a->id != b->id && b->id != f->id);
    w = kernfs_find_and_get_node_by_id(root, f->id);
    KEXPECT(w == f);
    kernfs_put(w);
    // Adding 1 << 32 keeps the low half of the id and changes the high half. The lookup must
    // compare the full 64 bits, or it would return f for an id that is not its own.
    KEXPECT(kernfs_find_and_get_node_by_id(root, f->id + (1ULL << 32)) == nullptr);

    // paths
    char buf[64];
    KEXPECT(kernfs_path(f, buf, sizeof(buf)) == 6 && strcmp(buf, "/a/b/f") == 0);
    // Going from b at /a/b to c takes two steps up to the top and one down, giving the eight
    // characters of "/../../c".
    KEXPECT(kernfs_path_from_node(c, b, buf, sizeof(buf)) == 8 && strcmp(buf, "/../../c") == 0);
    // Short buffers end in two ways. Here five bytes cannot hold the upward part "/../..", which
    // is an error; in the next check four bytes cut a purely downward path to "/a/" and the
    // shortened length 3 is returned.
    KEXPECT(kernfs_path_from_node(c, b, buf, 5) == -E2BIG);
    KEXPECT(kernfs_path_from_node(f, nullptr, buf, 4) == 3 && strcmp(buf, "/a/") == 0);
    KEXPECT(kernfs_name(top, buf, sizeof(buf)) == 1 && strcmp(buf, "/") == 0);
    KEXPECT(kernfs_name(nullptr, buf, sizeof(buf)) == 6 && strcmp(buf, "(null)") == 0);

    // renames and moves
    KEXPECT(kernfs_rename(b, c, "moved") == 0);
    // The node b keeps its identity through the move, so the path of its child f changes although
    // f itself was not touched.
    KEXPECT(kernfs_path(f, buf, sizeof(buf)) == 10 && strcmp(buf, "/c/moved/f") == 0);
    // The count moves with the directory: a loses one, c gains one, and top still has a and c.
    KEXPECT(top->dir.subdirs == 2 && a->dir.subdirs == 0 && c->dir.subdirs == 1);
    KEXPECT(kernfs_rename(b, top, "a") == -EEXIST);
    // Renaming to the parent and name the node already has succeeds and changes nothing, rather
    // than colliding with itself.
    KEXPECT(kernfs_rename(b, c, "moved") == 0);
    // The root of a hierarchy has no parent to leave, so it cannot be moved.
    KEXPECT(kernfs_rename(top, a, "x") == -EINVAL);

    // namespaced directories: the same name under two tags
    kernfs_node *nsd = kernfs_create_dir(top, "ns", 0755, nullptr);
    KASSERT(!IS_ERR(nsd));
    // Tagging is switched on while the directory is still empty, so its children are all created
    // with a tag.
    kernfs_enable_ns(nsd);
    // Only the addresses serve as tags; the integers are not read. Two objects guarantee two
    // different tags.
    static int tag1, tag2;
    kernfs_node *n1 = kernfs_create_dir_ns(nsd, "eth0", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, &tag1);
    kernfs_node *n2 = kernfs_create_dir_ns(nsd, "eth0", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, &tag2);
    KEXPECT(!IS_ERR(n1) && !IS_ERR(n2) && n1 != n2);
    KEXPECT(PTR_ERR(kernfs_create_dir_ns(nsd, "eth0", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr,
                                         &tag1)) == -EEXIST);
    w = kernfs_find_and_get_ns(nsd, "eth0", &tag2);
    KEXPECT(w == n2);
    kernfs_put(w);

    // removal takes the subtree; the link keeps its target alive
    kernfs_get(f);
    kernfs_remove(b);
    KEXPECT(kernfs_find_and_get(c, "moved") == nullptr);
    // Exactly the bias means that the node is deactivated and that no active reference is left on
    // top of it.
    KEXPECT(atomic_read(&f->active) == KN_DEACTIVATED_BIAS);
    KEXPECT(kernfs_find_and_get_node_by_id(root, f->id) == nullptr);
    kernfs_remove(b); // a second removal does nothing
    KEXPECT(kernfs_remove_by_name(c, "to_f") == 0);
    KEXPECT(kernfs_remove_by_name(c, "to_f") == -ENOENT);
    kernfs_put(f);
    kernfs_destroy_root(root);
}

// Extended attributes live in the node's attribute record, made on the
// first change only.
KTEST(sysfs_kernfs_xattrs)
{
    kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
    KASSERT(!IS_ERR(root));
    kernfs_node *d = kernfs_create_dir(kernfs_root_to_node(root), "d", 0755, nullptr);
    KASSERT(!IS_ERR(d));
    char buf[16];
    // Reading a missing attribute must not create the record, which the null iattr on the next
    // line confirms.
    KEXPECT(kernfs_xattr_get(d, "trusted.x", buf, sizeof(buf)) == -ENODATA);
    KEXPECT(d->iattr == nullptr);
    // The value is two bytes without a terminator, so it is compared by length and memcmp.
    KEXPECT(kernfs_xattr_set(d, "trusted.x", "v1", 2, 0) == 0);
    KEXPECT(kernfs_xattr_get(d, "trusted.x", buf, sizeof(buf)) == 2 && memcmp(buf, "v1", 2) == 0);
    // A null value removes the attribute; it does not store an empty one, as the following
    // -ENODATA shows.
    KEXPECT(kernfs_xattr_set(d, "trusted.x", nullptr, 0, 0) == 0);
    KEXPECT(kernfs_xattr_get(d, "trusted.x", buf, sizeof(buf)) == -ENODATA);
    kernfs_destroy_root(root);
}

// Follows nodes from creation to use under a root that starts them inactive. Lookup by name finds
// an inactive node, while taking an active reference or looking it up by id fails until
// kernfs_activate has run.
KTEST(sysfs_kernfs_deactivated_root)
{
    kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
    KASSERT(!IS_ERR(root));
    kernfs_node *top = kernfs_root_to_node(root);
    KEXPECT(atomic_read(&top->active) == KN_DEACTIVATED_BIAS);
    kernfs_node *d = kernfs_create_dir(top, "d", 0755, nullptr);
    KASSERT(!IS_ERR(d));
    kernfs_node *w = kernfs_find_and_get(top, "d");
    KEXPECT(w == d); // found by name while inactive
    kernfs_put(w);
    KEXPECT(kernfs_get_active(d) == nullptr);
    KEXPECT(kernfs_find_and_get_node_by_id(root, d->id) == nullptr);
    // Activating the top reaches the directory below it too, so d needs no call of its own. It
    // does not cover nodes created later, which is why f is activated separately.
    kernfs_activate(top);
    KEXPECT(atomic_read(&d->active) == 0);
    w = kernfs_find_and_get_node_by_id(root, d->id);
    KEXPECT(w == d);
    kernfs_put(w);
    // hiding a directory is refused; a file hides and shows again
    static const kernfs_ops no_ops = {};
    kernfs_node *f = __kernfs_create_file(d, "f", 0444, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0, &no_ops,
                                          nullptr, nullptr);
    KASSERT(!IS_ERR(f));
    KEXPECT(atomic_read(&f->active) == KN_DEACTIVATED_BIAS); // waits for activation too
    kernfs_activate(f);
    kernfs_show(f, false);
    // A hidden node refuses active references although it was activated before; showing it lifts
    // that again.
    KEXPECT(kernfs_get_active(f) == nullptr);
    kernfs_show(f, true);
    KEXPECT(kernfs_get_active(f) == f);
    // Removal waits for active references to drain, so keeping this one would stop
    // kernfs_destroy_root from finishing.
    kernfs_put_active(f);
    kernfs_destroy_root(root);
}

namespace {

int ktest_release_calls;
int ktest_write_calls;
char ktest_written[64];
// Handshake with a blocked write: the callback completes the first to say that it is running and
// then waits for the second before it returns.
completion ktest_write_entered, ktest_write_go;
// While this is set, a write through ktest_file_ops stops inside the callback. The draining case
// has to clear it again, or a later write would wait for a completion nobody sends.
bool ktest_write_blocks;

int ktest_seq_show(seq_file *sf, void *v)
{
    seq_puts(sf, "hello from kernfs\n");
    return 0;
}
void ktest_release(kernfs_open_file *of) { ktest_release_calls++; }
ssize_t ktest_write(kernfs_open_file *of, char *buf, size_t len, loff_t off)
{
    ktest_write_calls++;
    // The data is copied as a string, so this relies on kernfs placing a terminator after the len
    // bytes. The case that writes "abc" with length 3 depends on it when it compares with strcmp.
    strscpy(ktest_written, buf, sizeof(ktest_written));
    if (ktest_write_blocks) {
        complete(&ktest_write_entered);
        wait_for_completion(&ktest_write_go);
    }
    return (ssize_t)len;
}
// With seq_show and no read callback, reads of these files go through seq_file.
const kernfs_ops ktest_file_ops = {
    .release = ktest_release,
    .seq_show = ktest_seq_show,
    .write = ktest_write,
};

} // namespace

// A file removed while open: its release runs once, at the removal, and
// every later read or write fails with ENODEV.
KTEST(sysfs_kernfs_remove_while_open)
{
    KASSERT(mount_sysfs());
    // Placed below the root node of sysfs itself, so the file can be opened through the mount
    // without a kobject.
    kernfs_node *dir = kernfs_create_dir(sysfs_root_kn, "ktest_open", 0755, nullptr);
    KASSERT(!IS_ERR(dir));
    kernfs_node *kn = __kernfs_create_file(dir, "file", 0644, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 4096,
                                           &ktest_file_ops, nullptr, nullptr);
    KASSERT(!IS_ERR(kn));
    ktest_release_calls = 0;
    ktest_write_calls = 0;
    file *f = filp_open("/ktest_sysfs/ktest_open/file", O_RDWR, 0);
    KASSERT(!IS_ERR(f));
    char buf[64] = {};
    loff_t pos = 0;
    // The text is 18 bytes long. One byte of the zeroed buffer is left unread and serves as the
    // terminator for strcmp.
    KEXPECT(kernel_read(f, buf, sizeof(buf) - 1, &pos) == 18);
    KEXPECT(strcmp(buf, "hello from kernfs\n") == 0);
    pos = 0;
    KEXPECT(kernel_write(f, "abc", 3, &pos) == 3);
    KEXPECT(ktest_write_calls == 1 && strcmp(ktest_written, "abc") == 0);

    // The directory is removed, not the file, so the open file is reached as part of the subtree.
    kernfs_remove(dir);
    // Checked before fput, which shows that the removal itself ran the release callback.
    KEXPECT(ktest_release_calls == 1);
    KEXPECT(!exists("/ktest_sysfs/ktest_open/file"));
    pos = 0;
    KEXPECT(kernel_read(f, buf, sizeof(buf) - 1, &pos) == -ENODEV);
    pos = 0;
    KEXPECT(kernel_write(f, "abc", 3, &pos) == -ENODEV);
    // The count has not moved, so the failed write was turned away before reaching the callback.
    KEXPECT(ktest_write_calls == 1);
    fput(f);
    release_now();
    // Closing the file afterwards must not run the release a second time.
    KEXPECT(ktest_release_calls == 1);
}

namespace {

// The flag done is separate from the completion so that the case can test whether the removal has
// returned without waiting for it.
struct remover {
    kernfs_node *kn;
    bool done;
    completion finished;
};
int ktest_remover(void *arg)
{
    remover *r = (remover *)arg;
    kernfs_remove(r->kn);
    // Pairs with the acquire loads in the case: a reader that sees true knows kernfs_remove has
    // returned.
    __atomic_store_n(&r->done, true, __ATOMIC_RELEASE);
    complete(&r->finished);
    return 0;
}
struct writer {
    file *f;
    ssize_t ret;
    completion finished;
};
int ktest_writer(void *arg)
{
    writer *w = (writer *)arg;
    loff_t pos = 0;
    // ret is stored before the completion, so it may be read once finished has been waited for.
    w->ret = kernel_write(w->f, "slow", 4, &pos);
    complete(&w->finished);
    return 0;
}

} // namespace

// Removal waits for a callback that is still running on the node.
KTEST(sysfs_kernfs_removal_drains_active)
{
    KASSERT(mount_sysfs());
    kernfs_node *kn = __kernfs_create_file(sysfs_root_kn, "ktest_drain", 0644, GLOBAL_ROOT_UID,
                                           GLOBAL_ROOT_GID, 4096, &ktest_file_ops, nullptr, nullptr);
    KASSERT(!IS_ERR(kn));
    file *f = filp_open("/ktest_sysfs/ktest_drain", O_WRONLY, 0);
    KASSERT(!IS_ERR(f));
    // Both completions and the blocking flag are set up before the writer starts, since its
    // callback uses them as soon as it runs.
    init_completion(&ktest_write_entered);
    init_completion(&ktest_write_go);
    ktest_write_blocks = true;
    // Static storage stays valid for the threads independently of this function's stack frame.
    static writer w;
    static remover r;
    w.f = f;
    init_completion(&w.finished);
    r.kn = kn;
    r.done = false;
    init_completion(&r.finished);
    KASSERT(!IS_ERR(kthread_run(ktest_writer, &w, "ktest_kfw")));
    // Once this returns, the writer is inside the callback and holds the node active. Starting the
    // remover earlier could let it win, and the write would fail instead of blocking the removal.
    wait_for_completion(&ktest_write_entered);
    KASSERT(!IS_ERR(kthread_run(ktest_remover, &r, "ktest_kfr")));
    // Gives the remover time to deactivate the node and begin waiting; the two checks below look
    // at that state.
    msleep(50);
    KEXPECT(!__atomic_load_n(&r.done, __ATOMIC_ACQUIRE)); // still draining
    KEXPECT(kernfs_get_active(kn) == nullptr);            // no new callbacks
    // Lets the callback return, which drops its active reference and allows the removal to finish.
    // The removal cannot be waited for before this point.
    complete(&ktest_write_go);
    wait_for_completion(&w.finished);
    wait_for_completion(&r.finished);
    ktest_write_blocks = false;
    // The write had already begun when the node was deactivated, so it still completes and reports
    // its four bytes.
    KEXPECT(w.ret == 4);
    KEXPECT(__atomic_load_n(&r.done, __ATOMIC_ACQUIRE));
    fput(f);
    release_now();
}

// ---- sysfs objects through a mount ------------------------------------------------------------

namespace {

// The attribute is embedded so that show and store can recover this structure with container_of.
// value is the text a read returns and a store overwrites; stores counts calls, with a special sum
// for attr_self.
struct ktest_attr {
    attribute attr;
    char value[64];
    int stores;
};
ktest_attr attr_value = {{"value", 0644}, "42\n", 0};
ktest_attr attr_hidden = {{"hidden", 0444}, "peekaboo\n", 0};
ktest_attr attr_wide = {{"wide", 0777}, "wide\n", 0};
// The preallocation flag travels in the mode next to the permission bits.
ktest_attr attr_pre = {{"pre", SYSFS_PREALLOC | 0644}, "preallocated text\n", 0};
ktest_attr attr_named = {{"inner", 0444}, "inner\n", 0};
bool show_hidden;

ssize_t ktest_show(kobject *kobj, attribute *attr, char *buf)
{
    ktest_attr *a = container_of(attr, ktest_attr, attr);
    return sysfs_emit(buf, "%s", a->value);
}
ktest_attr attr_self = {{"remove_me", 0200}, "", 0};
// Two stores of this file meet before either removes it.
ktest_attr attr_self2 = {{"remove_both", 0200}, "", 0};
// Written by two threads at once, so the store callback changes them atomically. The case reads
// them plainly, after both writers have finished.
int self2_entered, self2_won, self2_lost;
ssize_t ktest_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    ktest_attr *a = container_of(attr, ktest_attr, attr);
    if (a == &attr_self2) {
        __atomic_add_fetch(&self2_entered, 1, __ATOMIC_SEQ_CST);
        // Waits until both stores are inside the callback, so that neither file handle is cut off
        // before its write starts. The wait ends after 200 rounds of 5 ms, about a second, so a
        // missing partner leads to a failed check and not to a hang.
        for (int i = 0; i < 200 && __atomic_load_n(&self2_entered, __ATOMIC_SEQ_CST) < 2; i++)
            msleep(5);
        bool won = sysfs_remove_file_self(kobj, attr);
        __atomic_add_fetch(won ? &self2_won : &self2_lost, 1, __ATOMIC_SEQ_CST);
        return (ssize_t)count;
    }
    // a file that removes itself from inside its own store
    if (a == &attr_self)
        a->stores += sysfs_remove_file_self(kobj, attr) ? 1 : 100;
    // For attr_self this comes on top of the 1 or 100 added above: a successful removal ends at 2,
    // a failed one at 101. Other attributes simply count one per call.
    a->stores++;
    strscpy(a->value, buf, sizeof(a->value));
    return (ssize_t)count;
}
const sysfs_ops ktest_sysfs_ops = {ktest_show, ktest_store};
// The kobjects using this type are static, so there is no memory to free.
void ktest_kobj_release(kobject *kobj) {}
const kobj_type ktest_ktype = {ktest_kobj_release, &ktest_sysfs_ops, nullptr};

// Returning 0 keeps the file from being created; another value is used as its mode. The attribute
// is recognised by address, and show_hidden is consulted again when the group is updated.
umode_t ktest_is_visible(kobject *kobj, attribute *attr, int n)
{
    if (attr == &attr_hidden.attr && !show_hidden)
        return 0;
    return attr->mode;
}

// The count and position of the latest binary callback, so that a case can see what was passed on
// after sysfs limited the request.
size_t bin_last_count;
loff_t bin_last_pos;
ssize_t ktest_bin_read(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count)
{
    bin_last_count = count;
    bin_last_pos = pos;
    // The byte depends on the file position alone, not on how a read is split: position 90 gives
    // 90 % 26 = 12, the letter m.
    for (size_t i = 0; i < count; i++)
        buf[i] = (char)('a' + (pos + (loff_t)i) % 26);
    return (ssize_t)count;
}
// Accepts the full count it is given and keeps no data, so a shorter result seen by the writer
// comes from the limit applied before this call.
ssize_t ktest_bin_write(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count)
{
    bin_last_count = count;
    bin_last_pos = pos;
    return (ssize_t)count;
}
bin_attribute bin_blob = {
    .attr = {"blob", 0644}, .size = 100, .read = ktest_bin_read, .write = ktest_bin_write};

attribute *plain_attrs[] = {&attr_value.attr, &attr_hidden.attr, &attr_wide.attr, &attr_pre.attr, nullptr};
bin_attribute *bin_attrs[] = {&bin_blob, nullptr};
// Having no name, the group puts its files straight into the object's directory, while named_group
// below gets a subdirectory "grp".
const attribute_group plain_group = {
    .is_visible = ktest_is_visible, .attrs = plain_attrs, .bin_attrs = bin_attrs};
attribute *named_attrs[] = {&attr_named.attr, nullptr};
const attribute_group named_group = {.name = "grp", .attrs = named_attrs};

// Without a parent, the directory is created directly under the sysfs root.
kobject ktest_obj = {.name = "ktest_obj", .ktype = &ktest_ktype};
kobject ktest_other = {.name = "ktest_other", .ktype = &ktest_ktype};

} // namespace

// Takes one object through the life of its groups: creation, reads and writes, a visibility
// change, refused requests, a mode change and removal. The order matters, as later steps read
// values that earlier ones stored.
KTEST(sysfs_groups_and_attributes)
{
    KASSERT(mount_sysfs());
    KASSERT(sysfs_create_dir_ns(&ktest_obj, nullptr) == 0);
    // The case calls sysfs directly and bypasses the kobject code that normally maintains this
    // flag, so it sets and clears it by hand.
    ktest_obj.state_in_sysfs = 1;
    show_hidden = false;
    KASSERT(sysfs_create_group(&ktest_obj, &plain_group) == 0);
    KASSERT(sysfs_create_group(&ktest_obj, &named_group) == 0);
    char buf[256];

    KEXPECT(exists("/ktest_sysfs/ktest_obj/value"));
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/hidden"));
    // The attribute asks for 0777, and the group code keeps only the bits of 0664: execute
    // permission and write access for others are dropped.
    KEXPECT((mode_of("/ktest_sysfs/ktest_obj/wide") & 07777) == 0664);
    KEXPECT((mode_of("/ktest_sysfs/ktest_obj/value") & S_IFMT) == S_IFREG);
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/grp/inner", buf, sizeof(buf), 64) == 6);

    // reads in small chunks, through seq_file and through the preallocated buffer
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/value", buf, sizeof(buf), 1) == 3 && strcmp(buf, "42\n") == 0);
    // The 18 bytes arrive as four reads of 4 and one of 2, after which a read of 0 ends the loop.
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/pre", buf, sizeof(buf), 4) == 18 &&
            strcmp(buf, "preallocated text\n") == 0);

    // writes reach store; an empty write does not
    attr_value.stores = 0;
    KEXPECT(write_file("/ktest_sysfs/ktest_obj/value", "17\n", 3, 0) == 3);
    KEXPECT(attr_value.stores == 1);
    // The file is opened and the call returns 0, but the count stays at 1 because store is not
    // called without data.
    KEXPECT(write_file("/ktest_sysfs/ktest_obj/value", "", 0, 0) == 0);
    KEXPECT(attr_value.stores == 1);
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/value", buf, sizeof(buf), 64) == 3 && strcmp(buf, "17\n") == 0);
    KEXPECT(write_file("/ktest_sysfs/ktest_obj/pre", "new\n", 4, 0) == 4);
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/pre", buf, sizeof(buf), 2) == 4 && strcmp(buf, "new\n") == 0);
    // a read-only file refuses writers at open
    KEXPECT(write_file("/ktest_sysfs/ktest_obj/grp/inner", "x", 1, 0) == -EACCES);

    // binary attributes are bounded by their size
    {
        file *f = filp_open("/ktest_sysfs/ktest_obj/blob", O_RDWR, 0);
        KASSERT(!IS_ERR(f));
        KEXPECT(file_inode(f)->i_size == 100);
        loff_t pos = 90;
        // Asking for 50 bytes at position 90 of a 100-byte attribute leaves 10. The callback
        // already sees the reduced count, and pos ends at 100.
        KEXPECT(kernel_read(f, buf, 50, &pos) == 10);
        KEXPECT(bin_last_count == 10 && bin_last_pos == 90 && pos == 100);
        // At the end a read returns 0, whereas a write at the same position fails with -EFBIG.
        KEXPECT(kernel_read(f, buf, 50, &pos) == 0);
        pos = 100;
        KEXPECT(kernel_write(f, "x", 1, &pos) == -EFBIG);
        pos = 98;
        // Only positions 98 and 99 remain, so two of the three bytes are passed on and reported.
        KEXPECT(kernel_write(f, "xyz", 3, &pos) == 2 && bin_last_count == 2);
        fput(f);
        release_now();
    }

    // an update follows the visibility callback
    show_hidden = true;
    KEXPECT(sysfs_update_group(&ktest_obj, &plain_group) == 0);
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/hidden", buf, sizeof(buf), 64) == 9);
    show_hidden = false;
    // The update also works in the other direction: a file whose callback now answers 0 is taken
    // away again.
    KEXPECT(sysfs_update_group(&ktest_obj, &plain_group) == 0);
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/hidden"));

    // a duplicate group directory and files of a missing group
    KEXPECT(sysfs_create_group(&ktest_obj, &named_group) == -EEXIST);
    KEXPECT(sysfs_add_file_to_group(&ktest_obj, &attr_hidden.attr, "nogroup") == -ENOENT);
    KEXPECT(sysfs_chmod_file(&ktest_obj, &attr_value.attr, 0600) == 0);
    // The mode was already looked up through the mount earlier, so this shows that the change
    // reaches an inode in use.
    KEXPECT((mode_of("/ktest_sysfs/ktest_obj/value") & 07777) == 0600);

    sysfs_remove_group(&ktest_obj, &named_group);
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/grp"));
    // An unnamed group owns no directory, so this removes its files and leaves the object's
    // directory for sysfs_remove_dir.
    sysfs_remove_group(&ktest_obj, &plain_group);
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/value") && !exists("/ktest_sysfs/ktest_obj/blob"));
    sysfs_remove_dir(&ktest_obj);
    ktest_obj.state_in_sysfs = 0;
    KEXPECT(!exists("/ktest_sysfs/ktest_obj"));
}

// A fresh opening polls as changed until it reads; a notification makes it
// changed again; a removed file polls as changed for good.
KTEST(sysfs_notify_poll)
{
    KASSERT(mount_sysfs());
    KASSERT(sysfs_create_dir_ns(&ktest_obj, nullptr) == 0);
    ktest_obj.state_in_sysfs = 1;
    KASSERT(sysfs_create_file(&ktest_obj, &attr_named.attr) == 0);
    file *f = filp_open("/ktest_sysfs/ktest_obj/inner", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    const __poll_t quiet = EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM; // 0x145
    const __poll_t changed = quiet | EPOLLERR | EPOLLPRI;                  // 0x14f
    // With a null poll table the call reports the current state and registers no waiter.
    KEXPECT(vfs_poll(f, nullptr) == changed);
    char buf[16];
    loff_t pos = 0;
    // Reading records the latest event for this open file, which is what turns the next poll
    // quiet.
    KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 6);
    KEXPECT(vfs_poll(f, nullptr) == quiet);
    // The null directory name means that the attribute lies directly in the object's directory.
    sysfs_notify(&ktest_obj, nullptr, "inner");
    KEXPECT(vfs_poll(f, nullptr) == changed);
    // The position is set back so that the attribute is read afresh, which acknowledges the
    // notification.
    pos = 0;
    KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 6);
    KEXPECT(vfs_poll(f, nullptr) == quiet);
    sysfs_remove_dir(&ktest_obj);
    ktest_obj.state_in_sysfs = 0;
    KEXPECT(vfs_poll(f, nullptr) == changed);
    fput(f);
    release_now();
}

// A store holds its own node active, so an ordinary removal from inside it would wait for itself.
// sysfs_remove_file_self avoids that, and the write still returns its byte count although the file
// is gone.
KTEST(sysfs_remove_file_self)
{
    KASSERT(mount_sysfs());
    KASSERT(sysfs_create_dir_ns(&ktest_obj, nullptr) == 0);
    ktest_obj.state_in_sysfs = 1;
    KASSERT(sysfs_create_file(&ktest_obj, &attr_self.attr) == 0);
    // The expected sum of 2 is only right when counting starts from 0.
    attr_self.stores = 0;
    KEXPECT(write_file("/ktest_sysfs/ktest_obj/remove_me", "1", 1, 0) == 1);
    KEXPECT(attr_self.stores == 2); // removed by this store, once
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/remove_me"));
    sysfs_remove_dir(&ktest_obj);
    ktest_obj.state_in_sysfs = 0;
}

namespace {

struct self_writer {
    file *f;
    ssize_t ret;
    completion finished;
};
int ktest_self_writer(void *arg)
{
    self_writer *w = (self_writer *)arg;
    loff_t pos = 0;
    w->ret = kernel_write(w->f, "1", 1, &pos);
    complete(&w->finished);
    return 0;
}

} // namespace

// Two stores removing their own file at once: exactly one removes it, the
// other returns once the removal has finished.
KTEST(sysfs_remove_file_self_twice)
{
    KASSERT(mount_sysfs());
    KASSERT(sysfs_create_dir_ns(&ktest_obj, nullptr) == 0);
    ktest_obj.state_in_sysfs = 1;
    KASSERT(sysfs_create_file(&ktest_obj, &attr_self2.attr) == 0);
    self2_entered = self2_won = self2_lost = 0;
    static self_writer w[2];
    // Both files are opened before either thread starts, because once one store has removed the
    // attribute a second open would fail.
    for (auto &one : w) {
        one.f = filp_open("/ktest_sysfs/ktest_obj/remove_both", O_WRONLY, 0);
        KASSERT(!IS_ERR(one.f));
        init_completion(&one.finished);
    }
    for (auto &one : w)
        KASSERT(!IS_ERR(kthread_run(ktest_self_writer, &one, "ktest_self")));
    for (auto &one : w)
        wait_for_completion(&one.finished);
    KEXPECT(self2_entered == 2);
    KEXPECT(self2_won == 1 && self2_lost == 1);
    // Losing the race is not an error for the writer: store returns count either way.
    KEXPECT(w[0].ret == 1 && w[1].ret == 1);
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/remove_both"));
    for (auto &one : w)
        fput(one.f);
    release_now();
    sysfs_remove_dir(&ktest_obj);
    ktest_obj.state_in_sysfs = 0;
}

// Follows one child directory through a rename and a move while a link points at it. The bodies of
// links are read after each change to see that they are worked out from the current tree and not
// fixed at creation.
KTEST(sysfs_links_renames_listing)
{
    KASSERT(mount_sysfs());
    KASSERT(sysfs_create_dir_ns(&ktest_obj, nullptr) == 0);
    KASSERT(sysfs_create_dir_ns(&ktest_other, nullptr) == 0);
    ktest_obj.state_in_sysfs = ktest_other.state_in_sysfs = 1;
    // The parent decides where sysfs_create_dir_ns puts the directory, so ktest_other must already
    // have its own.
    static kobject child = {.name = "child", .parent = &ktest_other, .ktype = &ktest_ktype};
    KASSERT(sysfs_create_dir_ns(&child, nullptr) == 0);
    KEXPECT(sysfs_create_file(&child, &attr_named.attr) == 0);
    char buf[256];

    // links read back relative to their directory
    KEXPECT(sysfs_create_link(&ktest_obj, &child, "to_child") == 0);
    KEXPECT(link_body("/ktest_sysfs/ktest_obj/to_child", buf, sizeof(buf)) == 0);
    // Relative to ktest_obj, which holds the link: one step up to the root and then down. The link
    // inside child below lies one level deeper and therefore needs two steps up.
    KEXPECT(strcmp(buf, "../ktest_other/child") == 0);
    KEXPECT(sysfs_create_link(&child, &ktest_obj, "up") == 0);
    KEXPECT(link_body("/ktest_sysfs/ktest_other/child/up", buf, sizeof(buf)) == 0);
    KEXPECT(strcmp(buf, "../../ktest_obj") == 0);
    // The link is a middle component here, so it is followed, and the read ends in the child's own
    // file.
    KEXPECT(read_file("/ktest_sysfs/ktest_obj/to_child/inner", buf, sizeof(buf), 64) == 6);
    KEXPECT(sysfs_create_link_nowarn(&ktest_obj, &child, "to_child") == -EEXIST);

    // listings show every entry once
    KEXPECT(sysfs_create_file(&ktest_obj, &attr_value.attr) == 0);
    KEXPECT(list_dir("/ktest_sysfs/ktest_obj", buf, sizeof(buf)) == 0);
    KEXPECT(contains_word(buf, "to_child") && contains_word(buf, "value"));
    KEXPECT(list_dir("/ktest_sysfs", buf, sizeof(buf)) == 0);
    KEXPECT(contains_word(buf, "ktest_obj") && contains_word(buf, "ktest_other"));

    // a renamed directory is found under its new name only; links follow it
    KEXPECT(exists("/ktest_sysfs/ktest_other/child"));
    KEXPECT(sysfs_rename_dir_ns(&child, "kid", nullptr) == 0);
    // The rename changes the sysfs directory; the case updates the object's name itself so that
    // the two agree.
    child.name = "kid";
    KEXPECT(!exists("/ktest_sysfs/ktest_other/child"));
    KEXPECT(exists("/ktest_sysfs/ktest_other/kid/inner"));
    KEXPECT(link_body("/ktest_sysfs/ktest_obj/to_child", buf, sizeof(buf)) == 0);
    KEXPECT(strcmp(buf, "../ktest_other/kid") == 0);
    // and a moved one under its new parent
    KEXPECT(sysfs_move_dir_ns(&child, &ktest_obj, nullptr) == 0);
    KEXPECT(!exists("/ktest_sysfs/ktest_other/kid"));
    KEXPECT(exists("/ktest_sysfs/ktest_obj/kid/inner"));
    KEXPECT(link_body("/ktest_sysfs/ktest_obj/to_child", buf, sizeof(buf)) == 0);
    // After the move the link and its target share a directory, so the body shrinks to the bare
    // name.
    KEXPECT(strcmp(buf, "kid") == 0);
    KEXPECT(sysfs_rename_link_ns(&ktest_obj, &child, "to_child", "to_kid", nullptr) == 0);
    KEXPECT(exists("/ktest_sysfs/ktest_obj/to_kid") && !exists("/ktest_sysfs/ktest_obj/to_child"));

    // a name looked up before it exists is found once it is made
    KEXPECT(!exists("/ktest_sysfs/ktest_other/late"));
    // Static, since the file refers to the attribute for as long as it exists.
    static ktest_attr attr_late = {{"late", 0444}, "late\n", 0};
    KEXPECT(sysfs_create_file(&ktest_other, &attr_late.attr) == 0);
    // The failed lookup just before must not be remembered as an answer once the file has been
    // created.
    KEXPECT(exists("/ktest_sysfs/ktest_other/late"));
    // a directory's link count follows its subdirectories
    {
        path p;
        kstat st = {};
        KASSERT(kern_path("/ktest_sysfs/ktest_obj", 0, &p) == 0);
        // A directory starts at 2 and gains one for each subdirectory, here kid. The file "value"
        // and the link to_kid add nothing.
        KEXPECT(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0) == 0 && st.nlink == 3); // kid
        path_put(&p);
    }

    // statfs names the file system
    {
        path p;
        KASSERT(kern_path(MNT, 0, &p) == 0);
        // The magic number is read straight from the super block behind the mount.
        KEXPECT(p.dentry->d_sb->s_magic == SYSFS_MAGIC);
        path_put(&p);
    }

    sysfs_remove_link(&ktest_obj, "to_kid");
    KEXPECT(!exists("/ktest_sysfs/ktest_obj/to_kid"));
    sysfs_remove_dir(&ktest_obj); // takes the moved child with it
    sysfs_remove_dir(&ktest_other);
    // The child's node went away with the ktest_obj subtree and not through a call on child
    // itself, so its pointer is cleared here to avoid leaving a stale one in a static object.
    child.sd = nullptr;
    ktest_obj.state_in_sysfs = ktest_other.state_in_sysfs = 0;
    KEXPECT(!exists("/ktest_sysfs/ktest_obj") && !exists("/ktest_sysfs/ktest_other"));
}

// ---- a user program walks a mount ---------------------------------------------------------------

namespace {

// Separate from attr_value, whose text and count are changed by an earlier case; this one still
// holds "42\n" and a count of 0 when the walk starts.
ktest_attr walk_value = {{"value", 0644}, "42\n", 0};
attribute *walk_attrs[] = {&walk_value.attr, nullptr};
const attribute_group walk_group = {.attrs = walk_attrs};
// Uses the same attribute array as named_group, as one attribute can back files in several
// directories.
const attribute_group walk_named = {.name = "grp", .attrs = named_attrs};
kobject walk_obj = {.name = "ktest_walk", .ktype = &ktest_ktype};
kobject walk_peer = {.name = "ktest_peer", .ktype = &ktest_ktype};

} // namespace

// Prepares two objects, one linking to the other, and lets a user program examine them. The kernel
// side then checks the program's exit status and the one value it is expected to have stored.
KTEST(sysfs_user_walk)
{
    KASSERT(sysfs_create_dir_ns(&walk_obj, nullptr) == 0);
    KASSERT(sysfs_create_dir_ns(&walk_peer, nullptr) == 0);
    walk_obj.state_in_sysfs = walk_peer.state_in_sysfs = 1;
    KEXPECT(sysfs_create_group(&walk_obj, &walk_group) == 0);
    KEXPECT(sysfs_create_group(&walk_obj, &walk_named) == 0);
    KEXPECT(sysfs_create_group(&walk_peer, &walk_group) == 0);
    KEXPECT(sysfs_create_link(&walk_obj, &walk_peer, "peer") == 0);
    // Starts as a failure, so the check below cannot pass if no status was delivered.
    int status = -1;
    KEXPECT(ktest_user_run_named("sysfs_walk", &status) == 0);
    if (status != 0)
        pr_err("ktest: user program sysfs_walk: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
    // Exactly one store must have arrived from the program, leaving "7\n" as the value.
    KEXPECT(walk_value.stores == 1 && strcmp(walk_value.value, "7\n") == 0);
    // Removing the directory takes the files, the group directory and the link with it.
    sysfs_remove_dir(&walk_obj);
    sysfs_remove_dir(&walk_peer);
    walk_obj.state_in_sysfs = walk_peer.state_in_sysfs = 0;
}

// ---- a second kernfs hierarchy with user extended attributes ----------------------------------

namespace {

// Handed to mounts through this variable, because the init callback is given nothing that names
// the hierarchy. It must be set before mounting.
kernfs_root *xroot;

int ktest_kfs_get_tree(fs_context *fc) { return kernfs_get_tree(fc); }
void ktest_kfs_free(fs_context *fc)
{
    // kernfs reaches its context through fs_private, so this call has to come before that memory
    // is freed.
    kernfs_free_fs_context(fc);
    kfree(fc->fs_private);
}
const fs_context_operations ktest_kfs_ops = {.free = ktest_kfs_free, .get_tree = ktest_kfs_get_tree};
int ktest_kfs_init_fs_context(fs_context *fc)
{
    kernfs_fs_context *kfc = (kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
    if (!kfc)
        return -ENOMEM;
    kfc->root = xroot;
    kfc->magic = 0x6b746b66;
    // From here on the context owns kfc, and ktest_kfs_free releases it.
    fc->fs_private = kfc;
    fc->ops = &ktest_kfs_ops;
    return 0;
}
file_system_type ktest_kfs_type = {
    .name = "ktest_kernfs",
    .init_fs_context = ktest_kfs_init_fs_context,
    .kill_sb = kernfs_kill_sb,
};

} // namespace

// "user." attributes are counted per node: at most 128 of them and 128 KiB
// of values; two mounts of one hierarchy share one super block.
KTEST(sysfs_kernfs_user_xattrs)
{
    // The flag allows "user." attributes on nodes of this hierarchy.
    xroot = kernfs_create_root(nullptr, KERNFS_ROOT_SUPPORT_USER_XATTR, nullptr);
    KASSERT(!IS_ERR(xroot));
    kernfs_node *d = kernfs_create_dir(kernfs_root_to_node(xroot), "d", 0755, nullptr);
    KASSERT(!IS_ERR(d));
    KASSERT(register_filesystem(&ktest_kfs_type) == 0);
    int err = init_mkdir("/ktest_kfs1", 0755);
    KEXPECT(err == 0 || err == -EEXIST);
    err = init_mkdir("/ktest_kfs2", 0755);
    KEXPECT(err == 0 || err == -EEXIST);
    KASSERT(init_mount("x", "/ktest_kfs1", "ktest_kernfs", 0, nullptr) == 0);
    KASSERT(init_mount("x", "/ktest_kfs2", "ktest_kernfs", 0, nullptr) == 0);
    path p1, p2;
    KASSERT(kern_path("/ktest_kfs1/d", 0, &p1) == 0);
    KASSERT(kern_path("/ktest_kfs2/d", 0, &p2) == 0);
    KEXPECT(p1.dentry->d_sb == p2.dentry->d_sb);
    KEXPECT(p1.dentry->d_sb->s_magic == 0x6b746b66);
    // Only needed to compare the super blocks. A path reference that is still held would keep the
    // mount busy when it is unmounted.
    path_put(&p2);

    static char big[1024];
    char name[32];
    // 128 values of 100 bytes make 12800 bytes, far below the size limit, so the refusal that
    // follows comes from the number of attributes.
    for (int i = 0; i < 128; i++) {
        snprintf(name, sizeof(name), "user.a%d", i);
        KEXPECT(vfs_setxattr(&init_user_ns, p1.dentry, name, big, 100, 0) == 0);
    }
    KEXPECT(vfs_setxattr(&init_user_ns, p1.dentry, "user.one_more", big, 1, 0) == -ENOSPC);
    // The refused attribute has left no trace: both counters are as they were after the loop.
    KEXPECT(atomic_read(&d->iattr->nr_user_xattrs) == 128);
    KEXPECT(atomic_read(&d->iattr->user_xattr_size) == 12800);
    // a full node refuses even a replacement (the count is raised first)
    KEXPECT(vfs_setxattr(&init_user_ns, p1.dentry, "user.a0", big, 1000, 0) == -ENOSPC);
    // removing frees a slot; a replacement counts the new size only
    KEXPECT(vfs_removexattr(&init_user_ns, p1.dentry, "user.a1") == 0);
    KEXPECT(atomic_read(&d->iattr->nr_user_xattrs) == 127);
    KEXPECT(vfs_setxattr(&init_user_ns, p1.dentry, "user.a0", big, 1000, 0) == 0);
    // Replacing a value raises the count to 128 for a moment and then takes it back, so it passes
    // now that one slot is free.
    KEXPECT(atomic_read(&d->iattr->nr_user_xattrs) == 127);
    // One 100 is the removed a1 and the other the old value of a0; with the new 1000 bytes the
    // total is 13600.
    KEXPECT(atomic_read(&d->iattr->user_xattr_size) == 12800 - 200 + 1000);
    // trusted attributes are not counted
    KEXPECT(vfs_setxattr(&init_user_ns, p1.dentry, "trusted.t", big, 10, 0) == 0);
    KEXPECT(atomic_read(&d->iattr->nr_user_xattrs) == 127);
    char out[8];
    // The stored value has 100 bytes and does not fit into 8, so the call fails and does not
    // return a shortened value.
    KEXPECT(vfs_getxattr(&init_user_ns, p1.dentry, "user.a2", out, sizeof(out)) == -ERANGE);
    path_put(&p1);

    KEXPECT(init_umount("/ktest_kfs1", 0) == 0);
    KEXPECT(init_umount("/ktest_kfs2", 0) == 0);
    KEXPECT(unregister_filesystem(&ktest_kfs_type) == 0);
    // The hierarchy goes last, after both mounts and the file system type, because the super block
    // is built on its nodes.
    kernfs_destroy_root(xroot);
}
