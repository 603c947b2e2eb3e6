// Locations back to text: the path of a (mount, dentry) pair from the task's
// root, a given root or the global root; a dentry's path inside its own file
// system; generated names of pseudo files; and getcwd. Texts are built
// backwards from the end of the caller's buffer without references or
// sleeping, and checked against the rename and mount sequence counts: a
// change meanwhile repeats the walk once with the corresponding lock held.
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/filename.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mount.h>
#include <ovrel/path.h>
#include <ovrel/sched.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <stdarg.h>
#include "mount.h"

namespace {

// Text grows downwards from the end of the caller's buffer; len < 0 marks
// an overflow, after which additions are ignored.
struct prepend_buffer {
    char *buf;
    int len;
};

prepend_buffer make_buffer(char *buf, int len) { return { buf + len, len }; }

// Adds what fits of str's end; false when it did not all fit.
bool prepend(prepend_buffer *p, const char *str, int n)
{
    if (p->len < 0)
        return false;
    if (n > p->len) {
        p->buf -= p->len;
        memcpy(p->buf, str + n - p->len, p->len);
        p->len = -1;
        return false;
    }
    p->len -= n;
    p->buf -= n;
    memcpy(p->buf, str, n);
    return true;
}

bool prepend_char(prepend_buffer *p, char c) { return prepend(p, &c, 1); }

// A name that a concurrent rename may change or free: copied without
// faulting; a fault leaves 'x's and stops the walk (the sequence check then
// normally forces a locked second pass).
bool prepend_name(prepend_buffer *p, const qstr *name)
{
    const char *dname = (const char *)smp_load_acquire(&name->name);
    int dlen = (int)READ_ONCE(name->len);
    if (p->len < 0)
        return false;
    int n = dlen > p->len ? p->len : dlen;
    char *dst = p->buf - n;
    bool ok = copy_from_kernel_nofault(dst, dname + dlen - n, n) == 0;
    if (!ok)
        memset(dst, 'x', n);
    p->buf = dst;
    if (n < dlen) {
        p->len = -1;
        return false;
    }
    p->len -= n;
    return ok && prepend_char(p, '/');
}

// 0: reached root; 1: reached the top of a mount tree in a namespace; 2: the
// top of a detached tree or an anonymous namespace; 3: escaped its tree.
int __prepend_path(const dentry *d, const mount *mnt, const path *root, prepend_buffer *p)
{
    while (d != root->dentry || &mnt->mnt != root->mnt) {
        const dentry *parent = READ_ONCE(d->d_parent);
        if (d == mnt->mnt.mnt_root) {
            const mount *m = READ_ONCE(mnt->mnt_parent);
            if (m != mnt) {
                // across the mount point into the parent mount
                d = READ_ONCE(mnt->mnt_mountpoint);
                mnt = m;
                continue;
            }
            const mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
            if (!IS_ERR_OR_NULL(ns) && !is_anon_ns(ns))
                return 1;
            return 2;
        }
        if (unlikely(d == parent))
            return 3;
        if (!prepend_name(p, &d->d_name))
            break;
        d = parent;
    }
    return 0;
}

int prepend_path(const path *pth, const path *root, prepend_buffer *p) __no_thread_safety_analysis // locks only on the second pass
{
    prepend_buffer b;
    int error;
    bool mnt_locked = false;
    unsigned int m_seq = 0;

    rcu_read_lock();
restart_mnt:
    if (mnt_locked)
        read_seqlock_mount();
    else
        m_seq = read_mount_seq();
    {
        unsigned int seq = 0;
    restart:
        b = *p;
        read_seqbegin_or_lock(&rename_lock, &seq);
        error = __prepend_path(pth->dentry, real_mount(pth->mnt), root, &b);
        if (need_seqretry(&rename_lock, seq)) {
            seq = 1;
            goto restart;
        }
        done_seqretry(&rename_lock, seq);
    }
    if (mnt_locked) {
        read_sequnlock_mount();
    } else if (mount_seq_retry(m_seq)) {
        mnt_locked = true;
        goto restart_mnt;
    }
    rcu_read_unlock();

    if (unlikely(error == 3))
        b = *p;
    if (b.len == p->len)
        prepend_char(&b, '/');
    *p = b;
    return error;
}

char *extract_string(prepend_buffer *p)
{
    if (likely(p->len >= 0))
        return p->buf;
    return (char *)ERR_PTR(-ENAMETOOLONG);
}

// The task's root (and working directory), read consistently without locks.
void get_fs_root_rcu(fs_struct *fs, path *root) __no_thread_safety_analysis // read under the fs sequence count
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
    } while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(fs_struct *fs, path *root, path *pwd) __no_thread_safety_analysis // as above
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
        *pwd = fs->pwd;
    } while (read_seqcount_retry(&fs->seq, seq));
}

} // namespace

char *__d_path(const path *p, const path *root, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    if (unlikely(prepend_path(p, root, &b) > 0))
        return nullptr;
    return extract_string(&b);
}

char *d_absolute_path(const path *p, char *buf, int buflen)
{
    path root = {};
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    if (unlikely(prepend_path(p, &root, &b) > 1))
        return (char *)ERR_PTR(-EINVAL);
    return extract_string(&b);
}

char *d_path(const path *p, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    path root;

    // pseudo file systems generate the names of their files, except for the
    // root of a mounted one
    if (p->dentry->d_op && p->dentry->d_op->d_dname &&
        (!IS_ROOT(p->dentry) || p->dentry != p->mnt->mnt_root))
        return p->dentry->d_op->d_dname(p->dentry, buf, buflen);

    rcu_read_lock();
    get_fs_root_rcu(current->fs, &root);
    if (unlikely(d_unlinked(p->dentry)))
        prepend(&b, " (deleted)", 11);
    else
        prepend_char(&b, 0);
    // a path outside the root is given from the top of its own tree
    (void)prepend_path(p, &root, &b);
    rcu_read_unlock();
    return extract_string(&b);
}

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
    va_list args;
    char temp[64];
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buffer += buflen - sz;
    return (char *)memcpy(buffer, temp, sz);
}

char *simple_dname(dentry *d, char *buffer, int buflen)
{
    prepend_buffer b = make_buffer(buffer, buflen);
    // these dentries never change their names: no locks needed
    prepend(&b, " (deleted)", 11);
    prepend(&b, (const char *)d->d_name.name, (int)d->d_name.len);
    prepend_char(&b, '/');
    return extract_string(&b);
}

static char *__dentry_path(const dentry *d, prepend_buffer *p)
{
    prepend_buffer b;
    unsigned int seq = 0;

    rcu_read_lock();
restart:
    b = *p;
    read_seqbegin_or_lock(&rename_lock, &seq);
    for (const dentry *cur = d; !IS_ROOT(cur);) {
        const dentry *parent = cur->d_parent;
        if (!prepend_name(&b, &cur->d_name))
            break;
        cur = parent;
    }
    if (need_seqretry(&rename_lock, seq)) {
        seq = 1;
        goto restart;
    }
    done_seqretry(&rename_lock, seq);
    rcu_read_unlock();
    if (b.len == p->len)
        prepend_char(&b, '/');
    return extract_string(&b);
}

char *dentry_path_raw(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, 0);
    return __dentry_path(d, &b);
}

char *dentry_path(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    if (unlikely(d_unlinked(d)))
        prepend(&b, "//deleted", 10);
    else
        prepend_char(&b, 0);
    return __dentry_path(d, &b);
}

SYSCALL_DEFINE2(getcwd, char __user *, buf, unsigned long, size)
{
    long error;
    path pwd, root;
    char *page = __getname();
    if (!page)
        return -ENOMEM;

    rcu_read_lock();
    get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

    if (unlikely(d_unlinked(pwd.dentry))) {
        rcu_read_unlock();
        error = -ENOENT;
    } else {
        prepend_buffer b = make_buffer(page, PATH_MAX);
        prepend_char(&b, 0);
        if (unlikely(prepend_path(&pwd, &root, &b) > 0))
            prepend(&b, "(unreachable)", 13);
        rcu_read_unlock();

        unsigned long len = PATH_MAX - b.len;
        if (unlikely(len > PATH_MAX))
            error = -ENAMETOOLONG;
        else if (len > size)
            error = -ERANGE;
        else if (copy_to_user(buf, b.buf, len))
            error = -EFAULT;
        else
            error = (long)len;
    }
    __putname(page);
    return error;
}
