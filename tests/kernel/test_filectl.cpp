// File status, attribute, fcntl, poll and extended-attribute tests in the
// kernel: vfs_getattr on the root file system, the extended-attribute rules
// over an in-memory handler, the poll engine and notification lists over a
// file of the test's own, and the user programs of these calls.
#include <ovrel/ktest.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/mount.h>
#include <ovrel/stat.h>
#include <ovrel/poll.h>
#include <ovrel/fasync.h>
#include <ovrel/xattr.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/stat.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/signal.h>
#include "ktest_user.h"

static void filectl_expect_program(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

KTEST(filectl_user_stat) { filectl_expect_program(__kt, "filectl_stat"); }
KTEST(filectl_user_attr) { filectl_expect_program(__kt, "filectl_attr"); }
KTEST(filectl_user_fcntl) { filectl_expect_program(__kt, "filectl_fcntl"); }
KTEST(filectl_user_poll) { filectl_expect_program(__kt, "filectl_poll"); }

// The root of the root file system, and a file written through the kernel.
KTEST(filectl_getattr_ramfs)
{
    struct path root;
    KASSERT(kern_path("/", LOOKUP_FOLLOW, &root) == 0);
    struct kstat st;
    memset(&st, 0xa5, sizeof(st));
    KEXPECT(vfs_getattr(&root, &st, STATX_BASIC_STATS, 0) == 0);
    KEXPECT(S_ISDIR(st.mode));
    KEXPECT((st.result_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS);
    KEXPECT(st.nlink >= 2);
    KEXPECT(st.attributes_mask & STATX_ATTR_AUTOMOUNT);
    KEXPECT(st.btime.tv_sec == 0 && st.mnt_id == 0); // cleared, not left over
    KEXPECT(st.dev == root.mnt->mnt_sb->s_dev);
    path_put(&root);

    struct file *f = filp_open("/filectl_getattr", O_CREAT | O_RDWR | O_TRUNC, 0600);
    KASSERT(!IS_ERR(f));
    loff_t pos = 0;
    KEXPECT(kernel_write(f, "0123456789", 10, &pos) == 10);
    KEXPECT(vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, 0) == 0);
    KEXPECT(S_ISREG(st.mode) && (st.mode & 07777) == 0600);
    KEXPECT(st.size == 10);
    KEXPECT(uid_eq(st.uid, GLOBAL_ROOT_UID));
    KEXPECT(st.ino == file_inode(f)->i_ino);

    // the allocated-byte count of a real inode
    struct inode *inode = file_inode(f);
    loff_t before = inode_get_bytes(inode);
    inode_add_bytes(inode, 700);
    KEXPECT(inode_get_bytes(inode) == before + 700);
    inode_sub_bytes(inode, 700);
    KEXPECT(inode_get_bytes(inode) == before);
    fput(f);
    struct path parent;
    struct dentry *d = kern_path_locked("/filectl_getattr", &parent);
    if (!IS_ERR(d)) {
        (void)vfs_unlink(&init_user_ns, d_inode(parent.dentry), d, nullptr); // best-effort clean-up
        inode_unlock(d_inode(parent.dentry));
        dput(d);
        path_put(&parent);
    }
}

// ---- extended attributes over an in-memory handler ----

static simple_xattr_store filectl_store;

static int filectl_xattr_get(const xattr_handler *handler, dentry *dentry, inode *inode,
                             const char *name, void *buffer, size_t size)
{
    return simple_xattr_get(&filectl_store, xattr_full_name(handler, name), buffer, size);
}

static int filectl_xattr_set(const xattr_handler *handler, user_namespace *mnt_userns,
                             dentry *dentry, inode *inode, const char *name, const void *value,
                             size_t size, int flags)
{
    return simple_xattr_set(&filectl_store, xattr_full_name(handler, name), value, size, flags, nullptr);
}

static const xattr_handler filectl_user_handler = {
    .prefix = XATTR_USER_PREFIX, .get = filectl_xattr_get, .set = filectl_xattr_set};
static const xattr_handler filectl_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX, .get = filectl_xattr_get, .set = filectl_xattr_set};
static const xattr_handler *const filectl_handlers[] = {&filectl_user_handler,
                                                         &filectl_trusted_handler, nullptr};

static ssize_t filectl_listxattr(dentry *dentry, char *list, size_t size)
{
    return simple_xattr_list(d_inode(dentry), &filectl_store, list, size);
}
static const inode_operations filectl_xattr_iops = {.listxattr = filectl_listxattr};

// The credentials of user 1000 without capabilities, for the unprivileged checks.
static const cred *filectl_plain_user(void)
{
    cred *c = prepare_creds();
    if (!c)
        return nullptr;
    c->fsuid = KUIDT_INIT(1000);
    c->fsgid = KGIDT_INIT(1000);
    c->euid = c->uid = c->suid = KUIDT_INIT(1000);
    c->cap_effective = CAP_EMPTY_SET;
    const cred *old = override_creds(c);
    put_cred(c);
    return old;
}

KTEST(filectl_xattr_rules)
{
    static super_block sb;
    memset(&sb, 0, sizeof(sb));
    sb.s_xattr = filectl_handlers;
    sb.s_user_ns = &init_user_ns;
    sb.s_blocksize_bits = 12;
    auto *ino = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
    auto *den = (dentry *)kzalloc(sizeof(dentry), GFP_KERNEL);
    KASSERT(ino && den);
    inode_init_once(ino);
    KASSERT(inode_init_always(&sb, ino) == 0);
    KEXPECT(ino->i_opflags & IOP_XATTR);
    ino->i_op = &filectl_xattr_iops;
    ino->i_mode = S_IFREG | 0644;
    den->d_inode = ino;
    den->d_sb = &sb;
    simple_xattrs_init(&filectl_store);
    user_namespace *ns = &init_user_ns;
    char buf[64];

    // create, replace, read, list (newest first), remove
    KEXPECT(vfs_setxattr(ns, den, "user.a", "1", 1, XATTR_REPLACE) == -ENODATA);
    KEXPECT(vfs_setxattr(ns, den, "user.a", "1", 1, XATTR_CREATE) == 0);
    KEXPECT(vfs_setxattr(ns, den, "user.a", "2", 1, XATTR_CREATE) == -EEXIST);
    KEXPECT(vfs_setxattr(ns, den, "user.a", "22", 2, XATTR_REPLACE) == 0);
    KEXPECT(vfs_getxattr(ns, den, "user.a", nullptr, 0) == 2);
    KEXPECT(vfs_getxattr(ns, den, "user.a", buf, 1) == -ERANGE);
    KEXPECT(vfs_getxattr(ns, den, "user.a", buf, sizeof(buf)) == 2 && buf[0] == '2');
    KEXPECT(vfs_setxattr(ns, den, "user.empty", "", 0, 0) == 0);
    KEXPECT(vfs_getxattr(ns, den, "user.empty", buf, sizeof(buf)) == 0);
    KEXPECT(vfs_setxattr(ns, den, "trusted.t", "x", 1, 0) == 0);
    KEXPECT(vfs_listxattr(den, nullptr, 0) == (ssize_t)sizeof("trusted.t\0user.empty\0user.a"));
    KEXPECT(vfs_listxattr(den, buf, sizeof(buf)) == 28 && !strcmp(buf, "trusted.t"));
    // names the handlers do not serve
    KEXPECT(vfs_setxattr(ns, den, "user.", "x", 1, 0) == -EINVAL);
    KEXPECT(vfs_setxattr(ns, den, "security.x", "x", 1, 0) == -EOPNOTSUPP);
    KEXPECT(vfs_getxattr(ns, den, "other.x", buf, sizeof(buf)) == -EOPNOTSUPP);

    // an unprivileged caller: no trusted names, user names by mode bits
    const cred *old = filectl_plain_user();
    KASSERT(old);
    KEXPECT(vfs_getxattr(ns, den, "trusted.t", buf, sizeof(buf)) == -ENODATA);
    KEXPECT(vfs_setxattr(ns, den, "trusted.u", "x", 1, 0) == -EPERM);
    KEXPECT(vfs_getxattr(ns, den, "user.a", buf, sizeof(buf)) == 2);
    KEXPECT(vfs_setxattr(ns, den, "user.b", "x", 1, 0) == -EACCES);
    KEXPECT(vfs_removexattr(ns, den, "user.a") == -EACCES);
    revert_creds(old);

    // user names only on regular files and directories
    ino->i_mode = S_IFLNK | 0777;
    KEXPECT(vfs_setxattr(ns, den, "user.c", "x", 1, 0) == -EPERM);
    KEXPECT(vfs_getxattr(ns, den, "user.a", buf, sizeof(buf)) == -ENODATA);
    ino->i_mode = S_IFREG | 0644;
    // nothing is written to immutable or append-only inodes
    ino->i_flags |= S_IMMUTABLE;
    KEXPECT(vfs_setxattr(ns, den, "user.c", "x", 1, 0) == -EPERM);
    ino->i_flags &= ~S_IMMUTABLE;

    KEXPECT(vfs_removexattr(ns, den, "user.a") == 0);
    KEXPECT(vfs_removexattr(ns, den, "user.a") == -ENODATA);
    KEXPECT(xattr_supported_namespace(ino, "user.") == 0);
    KEXPECT(xattr_supported_namespace(ino, "security.") == -EOPNOTSUPP);
    simple_xattrs_free(&filectl_store);
    kfree(den);
    kfree(ino);
}

// ---- the poll engine over a file of the test's own ----

static DECLARE_WAIT_QUEUE_HEAD(filectl_wq);
static __poll_t filectl_ready;

static __poll_t filectl_poll(struct file *file, poll_table *pt)
{
    poll_wait(file, &filectl_wq, pt);
    return READ_ONCE(filectl_ready);
}
static const file_operations filectl_poll_fops = {.poll = filectl_poll};
static const file_operations filectl_no_poll_fops = {};

KTEST(filectl_poll_ready)
{
    auto *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
    KASSERT(f);
    f->f_count.counter = 1;
    f->f_op = &filectl_no_poll_fops;
    // a file without a poll method is always ready
    KEXPECT(vfs_poll(f, nullptr) == DEFAULT_POLLMASK);

    f->f_op = &filectl_poll_fops;
    filectl_ready = 0;
    struct poll_wqueues table;
    poll_initwait(&table);
    table.pt._key = EPOLLIN;
    KEXPECT(vfs_poll(f, &table.pt) == 0);
    KEXPECT(table.inline_index == 1);
    KEXPECT(waitqueue_active(&filectl_wq));
    KEXPECT(file_count(f) == 2); // the registration holds the file

    // a wake-up for other events does not trigger
    wake_up_poll(&filectl_wq, EPOLLOUT);
    KEXPECT(READ_ONCE(table.triggered) == 0);
    // one for the asked events does, and the sleep then does not wait
    filectl_ready = EPOLLIN;
    wake_up_poll(&filectl_wq, EPOLLIN);
    KEXPECT(READ_ONCE(table.triggered) == 1);
    ktime_t forever_ago = 0;
    KEXPECT(poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, &forever_ago, 0) == -EINTR);
    KEXPECT(table.triggered == 0);
    // a second pass without a table answers without registering
    KEXPECT(vfs_poll(f, nullptr) == EPOLLIN);
    poll_freewait(&table);
    KEXPECT(!waitqueue_active(&filectl_wq));
    KEXPECT(file_count(f) == 1);
    kfree(f);
}

KTEST(filectl_fasync_lists)
{
    auto *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
    KASSERT(f);
    f->f_count.counter = 1;
    spin_lock_init(&f->f_lock);
    rwlock_init(&f->f_owner.lock);
    struct fasync_struct *list = nullptr;
    KEXPECT(fasync_helper(3, f, 1, &list) == 1);
    KEXPECT(f->f_flags & FASYNC);
    // enabling again keeps one entry and takes the new descriptor
    KEXPECT(fasync_helper(5, f, 1, &list) == 0);
    KASSERT(list && !list->fa_next);
    KEXPECT(list->fa_fd == 5 && list->fa_file == f && list->magic == FASYNC_MAGIC);
    // a file without an owner gets no signal, and nothing breaks
    kill_fasync(&list, SIGIO, POLL_IN);
    KEXPECT(fasync_helper(5, f, 0, &list) == 1);
    KEXPECT(!list && !(f->f_flags & FASYNC));
    KEXPECT(fasync_helper(5, f, 0, &list) == 0);
    kill_fasync(&list, SIGIO, POLL_IN);
    // the removed entry is freed after a grace period
    rcu_barrier();
    kfree(f);
}
